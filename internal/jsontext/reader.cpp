#include "jsontext/reader.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "jsontext/utf8.hpp"
#include "jsontext/writer.hpp"

namespace jsontext {
namespace {

using nlohmann::json;

/// SAX handler that builds the value of each wanted member of the top object and hands it on when
/// complete.
class MemberReader {
 public:
  MemberReader(const KeyFilter& wanted, const MemberFunction& onMember)
      : wanted_(wanted), onMember_(onMember) {}

  bool null() { return value(json(nullptr)); }
  bool boolean(bool b) { return value(json(b)); }
  bool number_integer(json::number_integer_t n) { return value(json(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return value(json(n)); }
  bool number_float(json::number_float_t x, const std::string& literal) {
    // The parser falls back to a double for integers beyond 64 bits; keep their digits instead.
    if (literal.find_first_of(".eE") == std::string::npos) return value(integerLiteral(literal));
    return value(json(x));
  }
  bool string(std::string& s) { return value(json(std::move(s))); }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) { return deeper() && open(json::object()); }
  bool start_array(std::size_t) { return deeper() && open(json::array()); }
  bool end_object() {
    --depth_;
    return close();
  }
  bool end_array() {
    --depth_;
    return close();
  }
  bool key(std::string& k) {
    if (skipDepth_ > 0) return true;
    if (open_.empty()) {
      skipping_ = !wanted_(k);
      key_ = std::move(k);
    } else {
      slot_ = &(*open_.back())[k];  // a map node stays put while its siblings are added
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto end = what.find("] "); !what.empty() && what[0] == '[' && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return fail(std::string(what));
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
    return false;
  }

  bool deeper() {
    if (++depth_ <= kMaxDepth) return true;
    return fail("nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  bool value(json v) {
    if (!started_) return fail("not a JSON object");
    if (skipping_) return true;
    if (open_.empty()) return deliver(std::move(v));
    place(std::move(v));
    return true;
  }

  /// Puts v into the innermost open container; returns where it now lives.
  json* place(json v) {
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool open(json container) {
    if (!started_) {
      if (!container.is_object()) return fail("not a JSON object");
      started_ = true;
      return true;
    }
    if (skipping_) {
      ++skipDepth_;
      return true;
    }
    if (open_.empty()) {
      member_ = std::move(container);
      open_.push_back(&member_);
    } else {
      open_.push_back(place(std::move(container)));
    }
    return true;
  }

  bool close() {
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    if (open_.empty()) return true;  // the end of the top object
    open_.pop_back();
    return open_.empty() ? deliver(std::move(member_)) : true;
  }

  bool deliver(json v) {
    result::Result<void> taken = onMember_(key_, std::move(v));
    return taken.ok() || fail(taken.error());
  }

  const KeyFilter& wanted_;
  const MemberFunction& onMember_;
  bool started_ = false;     ///< The top object has begun.
  bool skipping_ = false;    ///< The member being read is not wanted.
  int skipDepth_ = 0;        ///< Containers of the unwanted member not yet closed.
  int depth_ = 0;            ///< Containers open, the top object included.
  std::string key_;          ///< Key of the member being read.
  json member_;              ///< Value of the member being read, while it is a container.
  std::vector<json*> open_;  ///< Containers of member_ not yet closed, outermost first.
  json* slot_ = nullptr;     ///< Where the next value goes when the innermost one is an object.
  std::string error_;
};

}  // namespace

result::Result<void> readObject(std::string_view text, bool wholeText, const KeyFilter& wanted,
                                const MemberFunction& onMember) {
  std::string repaired;
  if (!isValidUtf8(text)) {
    repaired = toValidUtf8(text);
    text = repaired;
  }
  MemberReader reader(wanted, onMember);
  bool ok =
      json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, wholeText);
  if (ok) return {};
  return result::fail(reader.error().empty() ? "invalid JSON" : reader.error());
}

bool keyMatches(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace jsontext
