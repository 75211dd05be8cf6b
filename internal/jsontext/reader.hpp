// Reading JSON objects member by member.
//
// The service reads two kinds of objects from outside: status report lines from the task and run
// requests from clients. For both, a key names a field also when it differs only in letter case,
// members are taken in document order (a later member overwrites an earlier one), and the values
// of unknown members do not matter. readObject gives exactly that: each member's key and its
// parsed value, in order.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "result/result.hpp"

namespace jsontext {

/// Whether a member with this key is of interest.
using KeyFilter = std::function<bool(std::string_view key)>;

/// Takes one member; a failure stops reading.
using MemberFunction =
    std::function<result::Result<void>(std::string_view key, nlohmann::json value)>;

/// Deepest nesting of arrays and objects that readObject accepts, the top object counting as one
/// level. Deeper text is refused before anything of it is built: the library copies and compares
/// values by recursion, one call per level, on a thread's stack. The interpreter reads no deeper
/// JSON either: Python's recursion limit stops it short of that.
inline constexpr int kMaxDepth = 1000;

/// Reads text as one JSON object and hands each member whose key is wanted to onMember, in
/// document order; the values of other members are checked for syntax but never built, so a large
/// document costs little. Nesting deeper than kMaxDepth is an error. Bytes of invalid UTF-8 read
/// as U+FFFD. An integer literal too big for 64 bits keeps its digits (integerLiteral in
/// writer.hpp); other numbers are 64-bit integers or doubles. With wholeText, only white space may
/// follow the object; otherwise whatever follows it is ignored. Fails when the text is not JSON,
/// not an object or too deep, or with what onMember failed with.
result::Result<void> readObject(std::string_view text, bool wholeText, const KeyFilter& wanted,
                                const MemberFunction& onMember);

/// Whether a member key names the field name: equal apart from ASCII letter case.
bool keyMatches(std::string_view key, std::string_view name);

}  // namespace jsontext
