// The service's JSON writer.
//
// Everything the service writes as JSON (replies, the run configuration) follows one set of rules:
// compact (no blanks), object members in ascending byte order of their keys, <, > and & escaped as
// \u003c, \u003e and \u0026 so that a reply is safe inside HTML, U+2028 and U+2029 escaped for
// JavaScript, each byte of invalid UTF-8 written as \ufffd, and numbers in the shortest form that
// reads back to the same value. The library's own serializer differs on escapes and floats, so
// this one is ours.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace jsontext {

/// Appends text as a JSON string, quotes included.
void writeString(std::string& out, std::string_view text);

/// Appends a floating-point number: the shortest digits that read back to value, in plain
/// decimal notation unless its magnitude is below 1e-6 or at least 1e21, then with an exponent
/// ("1e+21", "1e-7"). value must be finite.
void writeNumber(std::string& out, double value);

/// Appends value compactly, object members sorted by key.
void writeValue(std::string& out, const nlohmann::json& value);

/// value as compact JSON text.
std::string toJson(const nlohmann::json& value);

/// A value that the writer writes as exactly these digits: an integer literal read from JSON text
/// that does not fit 64 bits (reader.hpp), so that it is passed on without rounding.
nlohmann::json integerLiteral(std::string_view digits);

/// Whether value was made by integerLiteral.
bool isIntegerLiteral(const nlohmann::json& value);

}  // namespace jsontext
