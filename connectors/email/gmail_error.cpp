/*
 * Sorts failed Gmail answers and carries the result to the runner. transient_failure_text turns a
 * status and body into a text for failures worth trying later, and to_source_error recognises a
 * throttling reason by the text of a Transient error. Both compare against one table, so the
 * reason has to travel unchanged between them. Refusals of the token endpoint take a separate path
 * through gmail_error_text, which goes by a code in the body.
 */
#include "connectors/email/gmail_error.hpp"

#include <array>
#include <boost/json/value.hpp>

#include "kl/js/json.hpp"

namespace zelto::email {

namespace json = boost::json;

namespace {

constexpr std::array<std::string_view, 4> kThrottlingReasons = {"quotaExceeded", "rateLimitExceeded",
                                                                "dailyLimitExceeded", "userRateLimitExceeded"};

bool is_throttling_reason(std::string_view reason) {
  for (const std::string_view known : kThrottlingReasons) {
    if (reason == known) return true;
  }
  return false;
}

}  // namespace

const std::string& GmailError::text() const {
  // The spelled-out return type makes the visitor hand back a reference into the variant instead
  // of a copy, so the result lasts no longer than this error.
  return std::visit([](const auto& alternative) -> const std::string& { return alternative.text; }, error);
}

SourceError to_source_error(const GmailError& error, std::string_view operation_label) {
  const std::string& text = error.text();
  if (error.is<GmailError::Auth>()) {
    if (text.starts_with(kCloudUnavailablePrefix)) {
      return SourceError::Unavailable{text.substr(kCloudUnavailablePrefix.size())};
    }
    return SourceError::Expired{text};
  }
  if (error.is<GmailError::PermissionMissing>()) return SourceError::PermissionMissing{text};
  if (error.is<GmailError::Transient>()) {
    // A text "rateLimitExceeded" matches the table and is passed on bare; "HTTP 503" from
    // messages.list does not match and becomes "HTTP 503 on messages.list".
    if (is_throttling_reason(text)) return SourceError::RateLimited{text};
    return SourceError::Unavailable{text + " on " + std::string(operation_label)};
  }
  return SourceError::Other{text};  // Api, Malformed
}

std::string gmail_error_reason(std::string_view body) {
  auto value = ovik_kl::js::parse_json(body);
  if (!value) return {};
  json::error_code ec;
  const json::value* reason = value->find_pointer("/error/errors/0/reason", ec);
  if (reason == nullptr || !reason->is_string()) return {};
  return std::string(reason->get_string());
}

std::optional<std::string> transient_failure_text(std::uint16_t status, std::string_view body) {
  if (status == 429 || status >= 500) return "HTTP " + std::to_string(status);
  if (status == 403) {
    // A body without a readable reason gives "", which matches no table entry, so such a 403 ends
    // as none.
    std::string reason = gmail_error_reason(body);
    if (is_throttling_reason(reason)) return reason;
  }
  return std::nullopt;
}

TokenRefusal gmail_error_text(std::uint16_t status, std::string_view body) {
  const std::string http = "(HTTP " + std::to_string(status) + ")";
  std::string code;
  if (auto value = ovik_kl::js::parse_json(body); value && value->is_object()) {
    if (const json::value* member = value->get_object().if_contains("code"); member && member->is_string()) {
      // Copied because member points into value, which ends with this if. Without a readable code
      // the string stays empty and the last return applies.
      code = std::string(member->get_string());
    }
  }
  if (code == "GMAIL_PERMISSION_MISSING") {
    return {TokenRefusal::Kind::permission,
            "Google gave no permission to read Gmail " + http + "; sign in with Google and tick the box for Gmail"};
  }
  if (code == "GOOGLE_GRANT_EXPIRED") {
    return {TokenRefusal::Kind::plain,
            "Google closed the connection to this mailbox " + http + "; sign in with Google again"};
  }
  if (code == "GOOGLE_NOT_LINKED") {
    return {TokenRefusal::Kind::plain,
            "no Google account is connected to this sign-in " + http + "; sign in with Google"};
  }
  return {TokenRefusal::Kind::plain, "Gmail access token HTTP " + std::to_string(status)};
}

}  // namespace zelto::email
