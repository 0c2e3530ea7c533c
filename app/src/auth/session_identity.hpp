#pragma once
// Which account a cloud session belongs to, and the reading of the cloud's get-session
// answer into it. Shared by the desktop program and the command-line tool.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::auth {

/// The longest account key.
inline constexpr std::size_t kMaxAccountKeyLength = 128;

/// The account a session belongs to. `id` obeys is_account_key (it names the account's
/// folder and keyring attributes); `email` is never empty.
struct SessionIdentity {
  std::string id;
  std::string email;
  friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};

/// Why the account of a session is not known. `definitive` is true when asking again with
/// the same session cannot be expected to answer otherwise (the cloud refused it, or
/// answered JSON without a usable identity), false when the failure may pass.
struct SessionLookupError {
  std::string message;
  bool definitive = false;
  friend bool operator==(const SessionLookupError&, const SessionLookupError&) = default;
};

/// The identity; none when the cloud knows no session for the token; or the error.
using SessionLookup = std::expected<std::optional<SessionIdentity>, SessionLookupError>;

/// 1 to kMaxAccountKeyLength characters, each an ASCII letter, an ASCII digit, "_" or "-".
bool is_account_key(std::string_view id);

/// How the refusal of an account id writes the id: as a quoted literal (the desktop
/// program), or as it came (the command-line tool's error line), with control characters
/// escaped as JSON writes them, so that a cloud's answer can never steer the terminal.
enum class AccountIdForm { quoted, plain };

/// Reads a get-session answer body, in this order: not JSON gives "invalid get-session
/// response: " + the reader's text (not definitive); JSON null gives none; a missing or
/// empty text at "/user/id" gives "get-session response missing user.id", then the same
/// for "/user/email" ("get-session response missing user.email"); an id that is not an
/// account key gives "the account id " + the id in `id_form` + " is not 1 to 128
/// letters, digits, '_' or '-'" (all three definitive). Other members are ignored.
SessionLookup parse_get_session_answer(std::string_view body, AccountIdForm id_form = AccountIdForm::quoted);

}  // namespace zelto::auth
