#pragma once
// The connector's view of the desktop program's reader of the stored cloud session: the
// Gmail client asks it for the session bearer before it fetches an access token. The
// desktop program implements it over its keychain; tests hand in a scripted one.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

namespace zelto::email {

/// A read of the stored session: the bearer text, none when no session is stored (nobody
/// is signed in), or the reader's failure text when the keychain cannot be read.
using SessionRead = std::expected<std::optional<std::string>, std::string>;

/// Shared by every client of the account and called from several tasks at once. The
/// client relies on nothing but the three outcomes of a read.
class KeychainReader {
 public:
  virtual ~KeychainReader() = default;
  virtual boost::asio::awaitable<SessionRead> session_bearer() const = 0;
};

}  // namespace zelto::email
