// The strict reader: Boost's event parser drives Boost's value stack through a builder
// of our own, which counts the open arrays and objects itself, checks every key against
// the keys its object already holds before the value is read, and settles number kinds
// from the text as the tree's reader does. The value stack builds each array and object
// once, at its end, sized exactly; for a repeated key it keeps the first place and the
// last value.

#include "kl/js/strict_json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kl/js/json.hpp"

namespace ovik_kl::js {

namespace {

// An object with more keys than this looks repeated keys up in a hash set.
constexpr std::size_t kStrictLinearKeyScan = 16;

// One array or object still open.
struct StrictFrame {
  bool is_object = false;
  // Where the object's keys begin in the builder's list of keys.
  std::size_t first_key = 0;
  // The object's keys once it has more than kStrictLinearKeyScan of them.
  std::unique_ptr<std::unordered_set<std::string_view>> key_set;
};

// Reused across the reads of one thread, so a read allocates little beyond its values.
struct StrictScratch {
  json::value_stack values;
  std::vector<StrictFrame> frames;
  // The keys of the objects still open, innermost last: views into the text, or into
  // `key_copies` for a key that came in parts or with escapes.
  std::vector<std::string_view> keys;
  std::deque<std::string> key_copies;
};

thread_local std::optional<StrictScratch> t_strict_scratch;

// The value stack keeps the room its largest text took (a long string passes through it
// whole), so a read of a text larger than this lets the scratch go: a thread that once
// read a long mail does not hold its size for the rest of its life.
constexpr std::size_t kKeptStrictScratchText = std::size_t{1} << 20;

class StrictBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  StrictBuilder(const StrictJsonOptions& options, std::string_view text, StrictScratch& scratch)
      : options_(options), text_(text), s_(scratch) {
    s_.values.reset();
    s_.frames.clear();
    s_.keys.clear();
    s_.key_copies.clear();
  }

  json::value take_result() { return s_.values.release(); }
  // Set when the builder, not the grammar, refused the text.
  const std::optional<std::string>& refusal() const { return refusal_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  bool on_array_begin(json::error_code& ec) { return open(false, ec); }
  bool on_object_begin(json::error_code& ec) { return open(true, ec); }
  bool on_array_end(std::size_t n, json::error_code&) {
    s_.frames.pop_back();
    s_.values.push_array(n);
    return true;
  }
  bool on_object_end(std::size_t n, json::error_code&) {
    s_.keys.resize(s_.frames.back().first_key);
    s_.frames.pop_back();
    s_.values.push_object(n);
    return true;
  }

  bool on_string_part(json::string_view piece, std::size_t, json::error_code&) {
    s_.values.push_chars(piece);
    return true;
  }
  bool on_string(json::string_view piece, std::size_t, json::error_code&) {
    s_.values.push_string(piece);
    return true;
  }

  bool on_key_part(json::string_view piece, std::size_t, json::error_code&) {
    key_.append(piece.data(), piece.size());
    s_.values.push_chars(piece);
    return true;
  }
  bool on_key(json::string_view piece, std::size_t, json::error_code& ec) {
    std::string_view key(piece.data(), piece.size());
    if (!key_.empty() || !within_text(key)) {
      key_.append(piece.data(), piece.size());
      key = s_.key_copies.emplace_back(std::move(key_));
      key_.clear();
    }
    s_.values.push_key(piece);
    if (!note_key(key) && options_.repeated == RepeatedKey::refuse) {
      return refuse("duplicate field `" + std::string(key) + "`", ec);
    }
    return true;
  }

  bool on_number_part(json::string_view piece, json::error_code&) {
    number_.append(piece.data(), piece.size());
    return true;
  }
  bool on_int64(std::int64_t value, json::string_view rest, json::error_code&) {
    const std::string_view text = number_text(rest);
    if (value < 0) {
      s_.values.push_int64(value);
    } else if (text.front() == '-') {
      s_.values.push_double(-0.0);  // "-0", which the value model keeps as a double
    } else {
      s_.values.push_uint64(static_cast<std::uint64_t>(value));
    }
    number_.clear();
    return true;
  }
  bool on_uint64(std::uint64_t value, json::string_view, json::error_code&) {
    number_.clear();
    s_.values.push_uint64(value);
    return true;
  }
  // Boost's own conversion does not always round correctly; the tree's reader does, so
  // the double is the one `parse_json` gives for the same text.
  bool on_double(double boost_value, json::string_view rest, json::error_code&) {
    const std::string_view text = number_text(rest);
    auto exact = parse_json(text);
    s_.values.push_double(exact && exact->is_double() ? exact->get_double() : boost_value);
    number_.clear();
    return true;
  }

  bool on_bool(bool b, json::error_code&) {
    s_.values.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    s_.values.push_null();
    return true;
  }
  // Comments are not enabled in the parse options.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool open(bool is_object, json::error_code& ec) {
    if (s_.frames.size() >= options_.max_depth) return refuse("recursion limit exceeded", ec);
    s_.frames.push_back(StrictFrame{is_object, s_.keys.size(), nullptr});
    return true;
  }

  // Adds the key to the innermost object's keys; false when the object holds it already.
  bool note_key(std::string_view key) {
    StrictFrame& frame = s_.frames.back();
    const std::size_t held = s_.keys.size() - frame.first_key;
    if (frame.key_set) {
      if (!frame.key_set->insert(key).second) return false;
    } else if (held < kStrictLinearKeyScan) {
      for (std::size_t i = frame.first_key; i < s_.keys.size(); ++i) {
        if (s_.keys[i] == key) return false;
      }
    } else {
      frame.key_set =
          std::make_unique<std::unordered_set<std::string_view>>(s_.keys.begin() + frame.first_key, s_.keys.end());
      if (!frame.key_set->insert(key).second) return false;
    }
    s_.keys.push_back(key);
    return true;
  }

  bool within_text(std::string_view piece) const {
    const std::less_equal<const char*> at_or_before;
    return at_or_before(text_.data(), piece.data()) &&
           at_or_before(piece.data() + piece.size(), text_.data() + text_.size());
  }

  std::string_view number_text(json::string_view rest) {
    if (number_.empty()) return std::string_view(rest.data(), rest.size());
    number_.append(rest.data(), rest.size());
    return number_;
  }

  bool refuse(std::string message, json::error_code& ec) {
    refusal_ = std::move(message);
    ec = json::make_error_code(json::error::exception);
    return false;
  }

  const StrictJsonOptions& options_;
  const std::string_view text_;
  StrictScratch& s_;
  std::string key_;     // a key split over several parser events
  std::string number_;  // a number split likewise
  std::optional<std::string> refusal_;
};

}  // namespace

std::expected<json::value, StrictJsonError> parse_strict_json(std::string_view text, const StrictJsonOptions& options) {
  json::parse_options parse_options;
  // The builder counts the depth itself and refuses with its own text; the parser's own
  // bound only has to stay out of its way.
  parse_options.max_depth =
      options.max_depth == std::numeric_limits<std::size_t>::max() ? options.max_depth : options.max_depth + 1;
  if (!t_strict_scratch) t_strict_scratch.emplace();
  std::expected<json::value, StrictJsonError> answer;
  {
    json::basic_parser<StrictBuilder> parser(parse_options, options, text, *t_strict_scratch);
    json::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && used == text.size()) {
      answer = parser.handler().take_result();
    } else {
      const auto& refusal = parser.handler().refusal();
      answer =
          std::unexpected(StrictJsonError{ec ? (refusal ? *refusal : ec.message()) : "trailing characters", used});
      t_strict_scratch->values.reset();  // what a refused text left half built
    }
  }
  if (text.size() > kKeptStrictScratchText) t_strict_scratch.reset();
  return answer;
}

}  // namespace ovik_kl::js
