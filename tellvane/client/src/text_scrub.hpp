#pragma once
// The redaction of texts that leave the program: credentials become "[redacted]", the
// home folder "~", e-mail addresses "<email>", quoted spans "<text>", and caps count
// characters (Unicode scalar values), never bytes.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "tellvane/client/src/providers.hpp"

namespace tellvane {

/// Read-only settings of scrubbing, shared by the threads that write to the outbox.
struct ScrubContext {
  std::string install_id;
  /// Backslashes turned into slashes, trailing slashes removed; may be empty.
  std::string source_root;
  std::string release;
  std::string environment;
  /// "HOME" with backslashes turned into slashes; absent when unset or under 2 bytes.
  std::optional<std::string> home_dir;
  std::string os_name = "Linux";
  std::shared_ptr<ContextProvider> context_provider;
  /// true for the live program: only the image holding the client's own code survives.
  bool own_image_only = true;
};

/// The first `cap` characters of the text (all of it when it has no more).
std::string cap_chars(std::string_view text, std::size_t cap);

/// Every occurrence of the home folder (slash form, then backslash form) becomes "~".
std::string replace_home_dir(const ScrubContext& context, std::string_view text);

/// `redact_credentials`, `replace_home_dir`, the e-mail replacement, then the first
/// `cap` characters.
std::string scrub_short_text(const ScrubContext& context, std::string_view text, std::size_t cap);

/// Credentials, the home folder, e-mail addresses and double-quoted spans; for a web
/// text also in-word apostrophes and single-quoted phrases; then the cap (200 for web,
/// 1000 otherwise). A text on which a pattern exhausts the engine's step limit becomes
/// "<text>" whole.
std::string scrub_text(const ScrubContext& context, std::string_view text, bool web);

/// Every text value inside `value`, at any depth, through `replace_home_dir` and the
/// e-mail replacement, with no cap; member names stay.
void scrub_all_strings(const ScrubContext& context, boost::json::value& value);

}  // namespace tellvane
