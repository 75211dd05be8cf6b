/*
 * Maps the dotted id path of a block to the names of the blocks along it. build reads rootBlock
 * from the document and add walks the tree, storing blocks in one vector whose child maps hold
 * positions in that vector. path walks down those maps, one block a step, and navigations lists
 * the stored paths. Matching works only while idText writes an id just as the interpreter does,
 * which is why floats and truth values follow Python.
 */
#include "events/block_index.hpp"

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "jsontext/reader.hpp"
#include "jsontext/writer.hpp"

namespace events {
namespace {

/// Python's repr() of a float (what str() gives too): the shortest digits that read back, in
/// fixed notation when the decimal point falls within 16 digits of the first one (with ".0" for
/// whole numbers), otherwise as "d.ddde+XX".
std::string pythonFloat(double value) {
  char buffer[64];
  // Scientific form without a precision gives the shortest digits that read back to the same
  // double; 64 bytes are more than any double needs.
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (!text.empty() && text.front() == '-') {
    sign = "-";
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  // 1234.5 is written as 1.2345e+03, so digits is "12345", exponent 3 and point 4, and the result
  // is "1234.5".
  int point = exponent + 1;  // digits before the decimal point
  int count = static_cast<int>(digits.size());
  // 0.0001 has point -3 and stays fixed, while 0.00001 has point -4 and becomes "1e-05". At the
  // other end 1e15 has point 16 and stays fixed, and 1e16 becomes "1e+16".
  if (point <= -4 || point > 16) {
    std::string out = sign + digits.substr(0, 1);
    if (count > 1) out += "." + digits.substr(1);
    char exp[16];
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp;
  }
  // 0.05 has digits "5" and point -1, so one zero goes between "0." and the digits.
  if (point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  if (point < count) {
    return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  // 100.0 has digits "1" and point 3: two zeros are added, then ".0". Zero has digits "0" and
  // point 1 and gives "0.0".
  return sign + digits + std::string(static_cast<std::size_t>(point - count), '0') + ".0";
}

/// Python's truth value of a JSON value, as the interpreter tests "disabled".
bool truthy(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return false;
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return value.get<double>() != 0.0;
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      // Only emptiness counts, so the texts "false" and "0" are true and do disable a block.
      return !value.empty();
    default:
      return true;  // an integer literal beyond 64 bits is never zero
  }
}

}  // namespace

std::optional<std::string> BlockIndex::idText(const nlohmann::json& id) {
  switch (id.type()) {
    case nlohmann::json::value_t::string:
      return id.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return id.get<bool>() ? "True" : "False";
    case nlohmann::json::value_t::null:
      return "None";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(id.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(id.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return pythonFloat(id.get<double>());
    case nlohmann::json::value_t::binary:
      // An integer too large for 64 bits is kept as a binary value with its literal as the bytes.
      // Copying them keeps each digit, where a double would round.
      if (jsontext::isIntegerLiteral(id)) {
        const auto& bytes = id.get_binary();
        return std::string(bytes.begin(), bytes.end());
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

result::Result<BlockIndex> BlockIndex::build(std::string_view document) {
  nlohmann::json root;
  bool found = false;
  auto read = jsontext::readObject(
      document, true, [](std::string_view key) { return key == "rootBlock"; },
      [&](std::string_view, nlohmann::json value) -> result::Result<void> {
        root = std::move(value);  // a later member wins, as when the interpreter loads it
        found = true;
        return {};
      });
  if (!read) return result::fail("task document: " + read.error());
  if (!found || !root.is_object()) {
    return result::fail("task document: \"rootBlock\" is missing or not an object");
  }
  BlockIndex index;
  auto id = root.find("id");
  // A top block without a usable id is no error: the index stays empty, navigations gives nothing
  // and path gives only nulls.
  if (id != root.end()) index.rootId_ = idText(*id);
  if (index.rootId_) index.add(root, *index.rootId_);
  return index;
}

/// Appends block and then its subtree to blocks_, each block before its children.
void BlockIndex::add(const nlohmann::json& block, std::string navigation) {
  // The block is held by position, not by reference, because the recursive add grows blocks_ and
  // may move its elements.
  std::size_t self = blocks_.size();
  blocks_.emplace_back();
  blocks_[self].navigation = std::move(navigation);
  auto name = block.find("name");
  if (name != block.end() && name->is_string()) blocks_[self].name = name->get<std::string>();
  auto children = block.find("children");
  if (children == block.end() || !children->is_object()) return;
  for (const auto& [label, list] : children->items()) {
    if (!list.is_array()) continue;
    for (const auto& child : list) {
      if (!child.is_object()) continue;
      auto disabled = child.find("disabled");
      if (disabled != child.end() && truthy(*disabled)) continue;
      auto id = child.find("id");
      if (id == child.end()) continue;
      auto text = idText(*id);
      // Ids are compared as text, so siblings with ids 1 and "1" clash. The later one is skipped
      // with its whole subtree.
      if (!text || blocks_[self].children.count(*text)) continue;
      // This is the position the recursive add will take, so nothing may be appended to blocks_
      // between here and that call.
      std::size_t next = blocks_.size();
      std::string below = blocks_[self].navigation + "." + *text;
      blocks_[self].children.emplace(std::move(*text), next);
      add(child, std::move(below));
    }
  }
}

BlockPath BlockIndex::path(std::string_view navigation) const {
  BlockPath names;
  if (navigation.empty()) return names;
  std::string_view rest = navigation;
  // The block whose children the next step names; none before the top block is matched.
  std::optional<std::size_t> at;
  // An index without a top block skips the loop, and the whole navigation is answered with nulls
  // below.
  while (rootId_) {
    std::optional<std::size_t> next;
    std::size_t length = 0;
    // Shortest run of parts that names the block of this step.
    for (std::size_t dot = rest.find('.');; dot = rest.find('.', dot + 1)) {
      // If block "0" has a child "2.3" but none "2", then for "0.2.3" the second step tries "2",
      // misses, and takes "2.3". With dot at npos the candidate is all that is left, the last one
      // tried.
      std::string_view candidate = rest.substr(0, dot);
      if (!at) {
        if (candidate == *rootId_) next = 0;
      } else if (auto child = blocks_[*at].children.find(candidate);
                 child != blocks_[*at].children.end()) {
        next = child->second;
      }
      if (next) {
        length = candidate.size();
        break;
      }
      if (dot == std::string_view::npos) break;
    }
    if (!next) break;
    names.push_back(blocks_[*next].name);
    at = next;
    if (length == rest.size()) return names;
    // Since the match did not use up rest, the character after it is a ".", which the + 1 removes.
    rest.remove_prefix(length + 1);
  }
  // Unresolved: one null per remaining part.
  for (std::size_t dot;; rest.remove_prefix(dot + 1)) {
    // For "0.9.4" where block 0 has no child 9, rest is "9.4" here, and the result is block 0's
    // name and two nulls.
    names.push_back(std::nullopt);
    dot = rest.find('.');
    if (dot == std::string_view::npos) break;
  }
  return names;
}

// add appends each block before its children, so the vector's own order is already the document
// order promised.
std::vector<std::string> BlockIndex::navigations() const {
  std::vector<std::string> all;
  all.reserve(blocks_.size());
  for (const Block& block : blocks_) all.push_back(block.navigation);
  return all;
}

}  // namespace events
