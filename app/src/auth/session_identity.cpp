/*
 * Turns the body of a get-session answer into an identity, into none, or into an error marked as
 * final or not. The checks run from the outside in: JSON, null, the two user texts, then the form
 * of the id. An id that fails the last check is escaped before it enters the message, since it is
 * the cloud's text.
 */
#include "app/src/auth/session_identity.hpp"

#include <algorithm>

#include "app/src/lib/quoted_literal.hpp"
#include "kl/js/json.hpp"

namespace zelto::auth {

namespace {

// The non-empty text at "/user/<member>" of the answer, if any.
std::optional<std::string> user_text(const boost::json::value& answer, std::string_view member) {
  const auto* root = answer.if_object();
  if (root == nullptr) return std::nullopt;
  const auto* user = root->if_contains("user");
  if (user == nullptr || !user->is_object()) return std::nullopt;
  const auto* text = user->get_object().if_contains(member);
  // A member of another type or an empty text counts as missing, so a numeric id is reported as a
  // missing user.id.
  if (text == nullptr || !text->is_string() || text->get_string().empty()) return std::nullopt;
  return std::string(text->get_string());
}

SessionLookup definitive_error(std::string message) {
  return std::unexpected(SessionLookupError{std::move(message), true});
}

// The id as it came, but C0 controls, DEL and C1 controls (U+0080 to U+009F, two bytes
// in UTF-8) as a backslash, "u00" and two hex digits, as JSON writes them.
std::string plain_id_text(std::string_view id) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(id.size());
  for (std::size_t i = 0; i < id.size(); ++i) {
    unsigned code = static_cast<unsigned char>(id[i]);
    if (code == 0xc2 && i + 1 < id.size()) {
      const unsigned next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        code = next;
        ++i;
      }
    }
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f)) {
      out += "\\u00";
      out += kHex[code >> 4];
      out += kHex[code & 0xf];
    } else {
      out += id[i];
    }
  }
  return out;
}

}  // namespace

bool is_account_key(std::string_view id) {
  if (id.empty() || id.size() > kMaxAccountKeyLength) return false;
  // Explicit ranges keep the locale out of the check, and no byte of a non-ASCII character falls
  // into them.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

SessionLookup parse_get_session_answer(std::string_view body, AccountIdForm id_form) {
  auto answer = ovik_kl::js::parse_json(body);
  // Not definitive: text that is not JSON says nothing about the session itself.
  if (!answer) return std::unexpected(SessionLookupError{"invalid get-session response: " + answer.error(), false});
  if (answer->is_null()) return std::nullopt;
  auto id = user_text(*answer, "id");
  if (!id) return definitive_error("get-session response missing user.id");
  auto email = user_text(*answer, "email");
  if (!email) return definitive_error("get-session response missing user.email");
  // Checked after the email, so an answer with a bad id and no email reports the missing email.
  if (!is_account_key(*id)) {
    const std::string shown = id_form == AccountIdForm::quoted ? lib::quoted_literal(*id) : plain_id_text(*id);
    return definitive_error("the account id " + shown + " is not 1 to " +
                            std::to_string(kMaxAccountKeyLength) + " letters, digits, '_' or '-'");
  }
  return SessionIdentity{std::move(*id), std::move(*email)};
}

}  // namespace zelto::auth
