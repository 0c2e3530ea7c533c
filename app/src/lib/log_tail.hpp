#pragma once
// The end of a text and of the program's log file, for the page's log view: the log
// file is read whole as UTF-8 and its last lines are answered as one text.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelto::lib {

/// How many lines of the log the page's log view shows.
inline constexpr std::size_t kLogTailLines = 200;

/// The error text of a file that is not valid UTF-8.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

/// The last `n` lines of `text` joined by "\n", with no "\n" after the last. A line
/// ends at "\n" (a "\r" right before it is dropped too); a text ending in "\n" has no
/// empty line after it; a last line without "\n" counts.
std::string tail_lines(std::string_view text, std::size_t n);

/// The whole file as UTF-8 text, then its last `kLogTailLines` lines. Fails with
/// "read <path>: <error>", an invalid byte included.
std::expected<std::string, std::string> log_tail_body(const std::filesystem::path& log_file);

}  // namespace zelto::lib
