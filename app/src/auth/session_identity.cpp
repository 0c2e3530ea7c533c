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
  if (text == nullptr || !text->is_string() || text->get_string().empty()) return std::nullopt;
  return std::string(text->get_string());
}

SessionLookup definitive_error(std::string message) {
  return std::unexpected(SessionLookupError{std::move(message), true});
}

}  // namespace

bool is_account_key(std::string_view id) {
  if (id.empty() || id.size() > kMaxAccountKeyLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

SessionLookup parse_get_session_answer(std::string_view body) {
  auto answer = ovik_kl::js::parse_json(body);
  if (!answer) return std::unexpected(SessionLookupError{"invalid get-session response: " + answer.error(), false});
  if (answer->is_null()) return std::nullopt;
  auto id = user_text(*answer, "id");
  if (!id) return definitive_error("get-session response missing user.id");
  auto email = user_text(*answer, "email");
  if (!email) return definitive_error("get-session response missing user.email");
  if (!is_account_key(*id)) {
    return definitive_error("the account id " + lib::quoted_literal(*id) + " is not 1 to " +
                            std::to_string(kMaxAccountKeyLength) + " letters, digits, '_' or '-'");
  }
  return SessionIdentity{std::move(*id), std::move(*email)};
}

}  // namespace zelto::auth
