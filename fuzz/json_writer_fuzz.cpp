// The service's own JSON writer (replies, the run configuration). For any value, made here from
// the input bytes, what it writes must be valid UTF-8 that is safe inside HTML and JavaScript, and
// must parse back through the JSON library to the same value: texts with their invalid UTF-8
// bytes as U+FFFD, non-finite numbers as null, integer literals as the numbers they spell.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "jsontext/utf8.hpp"
#include "jsontext/writer.hpp"

namespace {

using nlohmann::json;

/// Hands out the input's bytes; zeros once they run out.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

  template <typename T>
  T number() {
    std::uint8_t raw[sizeof(T)];
    for (auto& byte : raw) byte = next();
    T value;
    std::memcpy(&value, raw, sizeof value);
    return value;
  }

  std::string text() {
    std::string out(next() % 24, '\0');
    for (char& c : out) c = static_cast<char>(next());
    return out;
  }

  bool empty() const { return pos_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

json makeValue(Bytes& in, int depth) {
  switch (in.next() % (depth < 8 ? 9 : 7)) {
    case 0:
      return nullptr;
    case 1:
      return in.next() % 2 == 0;
    case 2:
      return in.number<std::int64_t>();
    case 3:
      return in.number<std::uint64_t>();
    case 4:
      return in.number<double>();
    case 5:
      return in.text();
    case 6: {
      // An integer literal beyond 64 bits, as the reader keeps one.
      std::string digits = in.next() % 2 ? "-" : "";
      digits += static_cast<char>('1' + in.next() % 9);
      for (int n = 19 + in.next() % 20; n > 0; --n)
        digits += static_cast<char>('0' + in.next() % 10);
      return jsontext::integerLiteral(digits);
    }
    case 7: {
      json array = json::array();
      for (int n = in.next() % 6; n > 0 && !in.empty(); --n)
        array.push_back(makeValue(in, depth + 1));
      return array;
    }
    default: {
      json object = json::object();
      for (int n = in.next() % 6; n > 0 && !in.empty(); --n) {
        std::string key = in.text();
        object[key] = makeValue(in, depth + 1);
      }
      return object;
    }
  }
}

/// value as it reads back from what the writer writes.
json expected(const json& value) {
  if (jsontext::isIntegerLiteral(value)) {
    const auto& digits = value.get_binary();
    return json::parse(digits.begin(), digits.end());
  }
  switch (value.type()) {
    case json::value_t::number_float:
      return std::isfinite(value.get<double>()) ? value : json(nullptr);
    case json::value_t::string:
      return jsontext::toValidUtf8(value.get_ref<const std::string&>());
    case json::value_t::array: {
      json out = json::array();
      for (const auto& element : value) out.push_back(expected(element));
      return out;
    }
    case json::value_t::object: {
      // Keys in the writer's order: of two keys that repair to the same text, the later wins.
      json out = json::object();
      for (const auto& [key, member] : value.items())
        out[jsontext::toValidUtf8(key)] = expected(member);
      return out;
    }
    default:
      return value;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  json value = makeValue(in, 0);
  std::string text = jsontext::toJson(value);

  FUZZ_CHECK(jsontext::isValidUtf8(text));
  FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos &&
             text.find("\xE2\x80\xA9") == std::string::npos);
  for (char c : text) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  auto parsed = json::parse(text, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded());
  FUZZ_CHECK(parsed == expected(value));
  return 0;
}
