// Block names for blockNavigation: an index of a task document's block tree.
//
// A status report names the reporting block by the ids of the blocks from the top down, joined by
// "." ("0.2.3"); clients want names. The document is read once per task into an index, so that
// each report costs a few map lookups, however large the document is.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event.hpp"
#include "result/result.hpp"

namespace events {

class BlockIndex {
 public:
  /// The empty index: it resolves no step.
  BlockIndex() = default;

  /// Indexes the block tree under "rootBlock" of a task document (JSON text). Blocks are matched
  /// as the interpreter builds them: by the text form of their "id" as it writes it into
  /// blockNavigation (idText), children taken from each label's array in document order, blocks
  /// marked "disabled" left out; where siblings share an id the first one counts. Fails when the
  /// text is not a JSON object or has no object "rootBlock".
  static result::Result<BlockIndex> build(std::string_view document);

  /// The names along blockNavigation, top block first. A step that names no block (an unknown id,
  /// or any step below one) is null, and so is the name of a block whose "name" is not text. An
  /// id may itself contain "."; at each step the shortest run of "."-separated parts that names a
  /// child is taken, and parts after an unresolved step count one block each.
  BlockPath path(std::string_view blockNavigation) const;

  /// The text the interpreter writes for a block id: Python's str() of the JSON value (text as
  /// it is, integers in decimal, floats as Python prints them, true/false/null as True/False/None).
  /// Nothing for arrays and objects, which are not matched.
  static std::optional<std::string> idText(const nlohmann::json& id);

  /// The blockNavigation of every block indexed, in document order, each block before its
  /// children.
  std::vector<std::string> navigations() const;

 private:
  struct Block {
    std::optional<std::string> name;
    /// The block's blockNavigation.
    std::string navigation;
    /// Child block index by id text.
    std::map<std::string, std::size_t, std::less<>> children;
  };

  void add(const nlohmann::json& block, std::string navigation);

  /// The top block's id text; nothing when it has none that can match.
  std::optional<std::string> rootId_;
  /// blocks_[0] is the top block, when rootId_ is set.
  std::vector<Block> blocks_;
};

}  // namespace events
