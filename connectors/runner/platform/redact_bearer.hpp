#pragma once
// Bearer tokens out of texts that people and logs see: an error text may quote an
// Authorization header, and the session, Gmail and model-server credentials are all
// bearer tokens. The programs' error output and log files pass their lines through this.

#include <string>
#include <string_view>

namespace zelto::runner {

/// The text with the token after every "bearer " (the word in any ASCII case, then
/// exactly one U+0020) replaced by "[redacted]". A token runs up to the first Unicode
/// White_Space character or ")", which stays; the word need not start a word. Works on
/// bytes, so everything around a token is kept byte for byte, invalid UTF-8 included.
std::string redact_bearer(std::string_view text);

}  // namespace zelto::runner
