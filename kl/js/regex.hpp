#pragma once
// The one regular-expression engine of the knowledge layer. Pattern texts are written
// in one dialect and every module matches through this adapter:
// - characters are Unicode scalar values; `\s` is the White_Space property, `\p{L}`,
//   `\p{N}`, `\p{M}` are general categories; "\u{XXXX}" names one character;
// - `.` matches anything but the line feed unless flag `s` is on; `^` and `$` match
//   only at the very start and end of the text unless flag `m` is on, and then also
//   just after / just before a line feed (no other line terminator counts);
// - `(?-u:\b)` is a word boundary judged on ASCII word characters only;
// - matching is leftmost-first (backtracking order); scans and replace-all take
//   non-overlapping matches left to right, and an empty match that begins where the
//   previous match ended is not taken;
// - look-around is supported.
// A compiled pattern is immutable and may be used by any number of threads at once.
// The engine's step limit grows with the searched text, so a match whose backtracking is
// linear in the text never trips it; work out of all proportion to the text is a fault.
// Texts that are not valid UTF-8 never crash a match: an invalid byte matches nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovik_kl::js {

/// One capture group of a match. Offsets are into the searched text: `begin`/`end` in
/// bytes, `begin16`/`end16` in UTF-16 code units (what ECMAScript would report).
struct RegexGroup {
  bool matched = false;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t begin16 = 0;
  std::size_t end16 = 0;
  std::string_view text;  // a view into the searched text; empty when not matched
};

/// A match: groups[0] is the whole match, groups[i] the i-th capture group.
struct RegexMatch {
  std::vector<RegexGroup> groups;

  const RegexGroup& whole() const { return groups.front(); }
  std::string_view text() const { return groups.front().text; }
  std::size_t begin() const { return groups.front().begin; }
  std::size_t end() const { return groups.front().end; }
  /// The text of group i, or "" when that group did not take part.
  std::string_view group(std::size_t i) const {
    return i < groups.size() && groups[i].matched ? groups[i].text : std::string_view{};
  }
  bool has_group(std::size_t i) const { return i < groups.size() && groups[i].matched; }
};

/// The dialect text turned into PCRE2 syntax ("\u{X}" and `(?-u:\b)`); exposed for tests.
std::string translate_regex_dialect(std::string_view pattern);

/// A compiled pattern. Construction compiles (and JIT-compiles) at once; a pattern text
/// that does not compile is a program fault (`InternalFault`), since every pattern of
/// the system is a fixed text.
class Regex {
 public:
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  /// Whether the pattern matches anywhere in the text.
  bool is_match(std::string_view text) const;

  /// The leftmost match at or after byte offset `start` (which should sit on a character
  /// boundary); look-behind may see the text before `start`.
  std::optional<RegexMatch> first_match(std::string_view text, std::size_t start = 0) const;

  /// Every non-overlapping match, left to right.
  std::vector<RegexMatch> all_matches(std::string_view text) const;

  /// The text with the first match replaced by `replacement`, inserted as it is.
  std::string replace_first(std::string_view text, std::string_view replacement) const;

  /// The text with every match replaced by `replacement`, inserted as it is.
  std::string replace_all(std::string_view text, std::string_view replacement) const;

  /// The text with the first `limit` matches replaced (all of them when `limit` is 0).
  std::string replace_n(std::string_view text, std::size_t limit, std::string_view replacement) const;

  /// `replace_all` for a caller that has an answer of its own when a search exhausts the
  /// engine's step limit: nothing then, instead of the fault the other forms raise.
  std::optional<std::string> replace_all_within_limit(std::string_view text, std::string_view replacement) const;

  /// The dialect text the pattern was built from.
  const std::string& pattern() const { return pattern_; }

  /// The number of capture groups (not counting the whole match).
  std::size_t group_count() const { return group_count_; }

 private:
  struct Compiled;
  // Runs one search from `start`; fills `out` (when given) and returns whether it matched.
  // UTF-16 offsets are counted on from `known_units` units at byte `known_byte` (at or
  // before `start`), so that a left-to-right scan stays linear in the text.
  // With `limit_hit` given, a search that exhausts the step limit sets it and answers
  // no match instead of raising the fault.
  bool search(std::string_view text, std::size_t start, RegexMatch* out, std::size_t known_byte = 0,
              std::size_t known_units = 0, bool* limit_hit = nullptr) const;
  // Visits the non-overlapping matches left to right, at most `limit` (0: all).
  template <typename Visit>
  void each_match(std::string_view text, std::size_t limit, Visit&& visit, bool* limit_hit = nullptr) const;

  std::string pattern_;
  std::size_t group_count_ = 0;
  std::unique_ptr<Compiled> compiled_;
};

/// How many patterns this process has compiled so far (tests use it to prove that a
/// lazily compiled pattern is compiled exactly once).
std::uint64_t regex_compile_count();

/// A fixed pattern compiled on first use and shared by every thread afterwards: one
/// caller compiles while concurrent first users wait; later uses do not lock. It can be
/// a namespace-scope constant or a function-local static:
///   static const LazyRegex kSpace{R"(\s+)"};
///   kSpace->replace_all(text, " ");
class LazyRegex {
 public:
  /// A pattern written as a literal: constant-initialised, so a namespace-scope
  /// `constinit` table has no start-up order to get wrong.
  template <std::size_t N>
  constexpr explicit LazyRegex(const char (&literal)[N]) : pattern_(literal, N - 1) {}
  /// A pattern built at run time (spliced from shared pieces).
  explicit LazyRegex(std::string pattern) : owned_(std::move(pattern)), pattern_(owned_) {}
  LazyRegex(const LazyRegex&) = delete;
  LazyRegex& operator=(const LazyRegex&) = delete;

  const Regex& get() const {
    std::call_once(once_, [this] {
      regex_ = std::make_unique<Regex>(pattern_);
      compiled_.store(true, std::memory_order_release);
    });
    return *regex_;
  }
  /// Whether the first use has compiled the pattern yet.
  bool compiled() const { return compiled_.load(std::memory_order_acquire); }
  const Regex& operator*() const { return get(); }
  const Regex* operator->() const { return &get(); }

  std::string_view pattern() const { return pattern_; }

 private:
  std::string owned_;
  std::string_view pattern_;  // the literal, or a view of owned_
  mutable std::once_flag once_;
  mutable std::unique_ptr<Regex> regex_;
  mutable std::atomic<bool> compiled_{false};
};

}  // namespace ovik_kl::js
