#include "kl/d2/text/value_text.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "kl/js/stringify.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

// Objects hold a handful of members; up to this many are sorted on the stack.
constexpr std::size_t kInlineMembers = 16;

// The text is written through one of two outputs: straight into a string, or into a
// buffer that hands each piece of about `kPiece` bytes on and then starts again, so that
// a value holding a long text (a whole mail) is never held as text whole.
struct StringOut {
  std::string& out;
  void put(char c) { out.push_back(c); }
  void quote(std::string_view text) { js::js_quote_string(out, text); }
  void scalar(js::ValueView value) { js::js_stringify_value(out, value); }
};

constexpr std::size_t kPiece = 64 * 1024;

// The buffer a thread's last pieces left, empty, for its next value: every mail's key is
// written through one, and a buffer made afresh would grow by doubling, a copy and a new
// block at each step, to the size of the mail.
std::string& spare_pieces_buffer() {
  thread_local std::string spare;
  return spare;
}

class PiecesOut {
 public:
  explicit PiecesOut(const core::fsl::TextPieceSink& sink) : sink_(sink) { buffer_.swap(spare_pieces_buffer()); }
  ~PiecesOut() {
    // Flushed whenever it holds a piece, the buffer never grows past a piece and one
    // piece's escapes: small enough for a thread to keep.
    buffer_.clear();
    if (buffer_.capacity() > spare_pieces_buffer().capacity()) buffer_.swap(spare_pieces_buffer());
  }
  PiecesOut(const PiecesOut&) = delete;
  PiecesOut& operator=(const PiecesOut&) = delete;

  void put(char c) { buffer_.push_back(c); }
  void quote(std::string_view text) {
    bool opens = true;
    do {
      const std::string_view piece = text.substr(0, kPiece);
      text.remove_prefix(piece.size());
      js::js_quote_string_part(buffer_, piece, opens, text.empty());
      opens = false;
      if (buffer_.size() >= kPiece) flush();
    } while (!text.empty());
  }
  void scalar(js::ValueView value) {
    if (value.is_string()) return quote(value.get_string());
    js::js_stringify_value(buffer_, value);
    if (buffer_.size() >= kPiece) flush();
  }
  void flush() {
    if (!buffer_.empty()) sink_(buffer_);
    buffer_.clear();
  }

 private:
  const core::fsl::TextPieceSink& sink_;
  std::string buffer_;
};

template <typename Out>
void write_value_text(Out& out, js::ValueView value);

template <typename Out>
void write_array_text(Out& out, js::ArrayView array) {
  out.put('[');
  bool separate = false;
  for (js::ValueView element : array) {
    if (separate) out.put(',');
    separate = true;
    write_value_text(out, element);
  }
  out.put(']');
}

// The members of `object` that `keep` accepts, sorted by key in UTF-16 code-unit order.
template <typename Out, typename Keep>
void write_object_text(Out& out, js::ObjectView object, Keep keep) {
  std::array<js::MemberView, kInlineMembers> inline_members;
  std::vector<js::MemberView> spilled;
  js::MemberView* first = inline_members.data();
  if (object.size() > kInlineMembers) {
    spilled.resize(object.size());
    first = spilled.data();
  }
  std::size_t count = 0;
  for (js::MemberView member : object) {
    if (keep(member.key())) first[count++] = member;
  }
  std::sort(first, first + count,
            [](const js::MemberView& a, const js::MemberView& b) { return js::js_less(a.key(), b.key()); });
  out.put('{');
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out.put(',');
    out.quote(first[i].key());
    out.put(':');
    write_value_text(out, first[i].value());
  }
  out.put('}');
}

template <typename Out>
void write_value_text(Out& out, js::ValueView value) {
  switch (value.kind()) {
    case json::kind::array:
      write_array_text(out, value.get_array());
      return;
    case json::kind::object:
      write_object_text(out, value.get_object(), [](std::string_view) { return true; });
      return;
    default:
      out.scalar(value);
  }
}

}  // namespace

void append_value_text(std::string& out, js::ValueView value) {
  StringOut text{out};
  write_value_text(text, value);
}

std::string value_text(js::ValueView value) {
  std::string out;
  append_value_text(out, value);
  return out;
}

void append_object_text_without(std::string& out, js::ObjectView object,
                                std::span<const std::string_view> left_out) {
  StringOut text{out};
  write_object_text(text, object, [&](std::string_view key) {
    return std::find(left_out.begin(), left_out.end(), key) == left_out.end();
  });
}

void write_value_text_in_pieces(js::ValueView value, const core::fsl::TextPieceSink& sink) {
  PiecesOut pieces(sink);
  write_value_text(pieces, value);
  pieces.flush();
}

std::string value_text_sha256_hex(js::ValueView value) {
  return core::fsl::sha256_hex_of_pieces(
      [&](const core::fsl::TextPieceSink& sink) { write_value_text_in_pieces(value, sink); });
}

}  // namespace ovik_kl::d2
