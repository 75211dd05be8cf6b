#include "jsontext/writer.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "jsontext/utf8.hpp"

namespace jsontext {
namespace {

/// Binary subtype that marks an integer literal; JSON text never holds binary values otherwise.
constexpr std::uint8_t kIntegerLiteralSubtype = 'I';

void writeEscape(std::string& out, unsigned code) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

template <typename Integer>
void writeInteger(std::string& out, Integer value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

/// Appends a value that is neither an array nor an object.
void writeScalar(std::string& out, const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
      out += "null";
      break;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Type::number_integer:
      writeInteger(out, value.get<std::int64_t>());
      break;
    case Type::number_unsigned:
      writeInteger(out, value.get<std::uint64_t>());
      break;
    case Type::number_float: {
      double number = value.get<double>();
      if (std::isfinite(number)) {
        writeNumber(out, number);
      } else {
        out += "null";
      }
      break;
    }
    case Type::string:
      writeString(out, value.get_ref<const std::string&>());
      break;
    case Type::binary: {
      const auto& bytes = value.get_binary();
      if (isIntegerLiteral(value)) {
        out.append(bytes.begin(), bytes.end());
      } else {
        out += "null";
      }
      break;
    }
    case Type::array:
    case Type::object:
      break;  // writeValue's own
  }
}

}  // namespace

void writeString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          writeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            writeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++pos;
      continue;
    }
    std::size_t n = utf8SequenceLength(text, pos);
    if (n == 0) {
      out += "\\ufffd";
      ++pos;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && text[pos + 1] == '\x80' &&
        (text[pos + 2] == '\xA8' || text[pos + 2] == '\xA9')) {
      writeEscape(out, text[pos + 2] == '\xA8' ? 0x2028 : 0x2029);
    } else {
      out.append(text, pos, n);
    }
    pos += n;
  }
  out += '"';
}

void writeNumber(std::string& out, double value) {
  double magnitude = std::fabs(value);
  bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                              exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // A negative exponent loses its leading zero: 1e-07 becomes 1e-7.
  std::size_t n = text.size();
  if (exponent && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    out.append(text.substr(0, n - 2));
    out += text[n - 1];
  } else {
    out.append(text);
  }
}

void writeValue(std::string& out, const nlohmann::json& value) {
  // Containers nest as deeply as a client sends them (the args of a run request), so they are
  // walked with a stack of our own rather than by recursion, which would overflow the thread's
  // stack: each entry is an open container and the position of its next element.
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  const nlohmann::json* current = &value;
  for (;;) {
    if (current != nullptr) {
      if (current->is_array() || current->is_object()) {
        out += current->is_array() ? '[' : '{';
        open.push_back({current, current->cbegin()});
      } else {
        writeScalar(out, *current);
      }
    }
    if (open.empty()) return;
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_array() ? ']' : '}';
      open.pop_back();
      current = nullptr;
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    // An object's map keeps its keys in ascending byte order.
    if (top.container->is_object()) {
      writeString(out, top.next.key());
      out += ':';
    }
    current = &*top.next;
    ++top.next;
  }
}

std::string toJson(const nlohmann::json& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

nlohmann::json integerLiteral(std::string_view digits) {
  return nlohmann::json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()),
                                kIntegerLiteralSubtype);
}

bool isIntegerLiteral(const nlohmann::json& value) {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kIntegerLiteralSubtype;
}

}  // namespace jsontext
