#pragma once
// A read tool's answer written straight to its compact JSON text, within what one JSON-RPC
// line may hold. The answer goes out twice on its line (escaped as the text item and as
// the structured content), so every piece is weighed at what it costs the line: its bytes,
// plus its bytes again escaped. An answer that fits is the same text a tree of it would
// give. One that does not keeps its lists' leading items in their order, cut at an item's
// end, and says so in a "truncated" member and a "note" sentence after its own members; a
// long text member is cut at a character boundary the same way.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/js/json_view.hpp"

namespace zelto::agent {

/// What `piece`, a run of compact JSON text, costs the line that carries it as both the
/// text item and the structured content.
std::size_t line_cost(std::string_view piece);

/// The size of `text` quoted and escaped as `js_quote_string` writes it.
std::size_t quoted_size(std::string_view text);
/// Writes `text` quoted and escaped as `js_quote_string` does at `at`, which has room for
/// its `quoted_size` and lies outside `text`; answers the end of what it wrote. A large
/// text is quoted in slices through a small buffer, so no whole quoted copy is made.
char* write_quoted(char* at, std::string_view text);

/// An answer object under construction. Members are written in the order they are added.
class BoundedAnswer {
 public:
  /// Appends the compact text of item `index` of a list.
  using ItemWriter = std::function<void(std::size_t index, std::string& out)>;

  /// A member whose value is written as it stands.
  void add_value(std::string_view key, ovik_kl::js::ValueView value);
  /// A list member of `count` items.
  void add_list(std::string_view key, std::size_t count, ItemWriter item);
  /// A text member that may be cut at a character boundary when the answer cannot fit
  /// otherwise.
  void add_text(std::string_view key, std::string_view text);

  /// The order in which lists are cut, by key (every list key, once); defaults to the
  /// order they were added. `note` is the sentence said when anything was cut.
  void cut_lists_in(std::vector<std::string_view> keys);
  void set_note(std::string note);

  /// The compact text of the answer within `room` (in `line_cost` terms). With one
  /// cuttable member the "truncated" record stands on its own; with several it is filed
  /// under each cut member's key. An answer that passes `room` even with every list and
  /// text cut to nothing comes out so, past `room`: the line writer refuses it.
  /// The items are written once, in their place in the text; a large answer's text comes
  /// in a block with room for its whole line beside it (`room` and `kLineEnvelopeRoom`),
  /// so that the line writer turns it into its line in place.
  std::string write(std::size_t room) const;

  /// What a line holds beside its answer's cost: the envelope and the request id.
  static constexpr std::size_t kLineEnvelopeRoom = 4096;

 private:
  struct Member {
    enum class Kind { value, list, text } kind;
    std::string key;
    ovik_kl::js::ValueView value;
    std::size_t count = 0;
    ItemWriter item;
    std::string_view text;
  };
  std::vector<Member> members_;
  std::vector<std::string_view> cut_order_;
  std::string note_;
};

}  // namespace zelto::agent
