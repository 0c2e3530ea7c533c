#pragma once
// The Gmail client's own failure, how Gmail's and the cloud's answers turn into it, and
// its one conversion into the runner's `SourceError`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "connectors/email/mailbox.hpp"

namespace zelto::email {

template <class T, class Variant>
inline constexpr bool is_gmail_error_alternative = false;
template <class T, class... Alternatives>
inline constexpr bool is_gmail_error_alternative<T, std::variant<Alternatives...>> = (std::is_same_v<T, Alternatives> ||
                                                                                      ...);

/// A failure of the Gmail client. The alternatives keep this order.
struct GmailError {
  /// The credential was refused, or none was obtained. A text that begins with
  /// "cloud-unavailable: " means the cloud did not answer usefully.
  struct Auth {
    std::string text;
    bool operator==(const Auth&) const = default;
  };
  /// The Google grant does not allow reading Gmail.
  struct PermissionMissing {
    std::string text;
    bool operator==(const PermissionMissing&) const = default;
  };
  /// Gmail answered with a status that no other rule covers.
  struct Api {
    std::string text;
    std::uint16_t status = 0;
    bool operator==(const Api&) const = default;
  };
  /// An answer that is not the JSON that was expected.
  struct Malformed {
    std::string text;
    bool operator==(const Malformed&) const = default;
  };
  /// Nothing came back, or Gmail throttled or failed on its side; worth trying later.
  struct Transient {
    std::string text;
    bool operator==(const Transient&) const = default;
  };

  using Variant = std::variant<Auth, PermissionMissing, Api, Malformed, Transient>;

  template <class Alternative>
  requires is_gmail_error_alternative<std::remove_cvref_t<Alternative>, Variant> GmailError(Alternative&& alternative)
      : error(std::forward<Alternative>(alternative)) {}

  Variant error;

  template <class Alternative>
  bool is() const {
    return std::holds_alternative<Alternative>(error);
  }
  /// The text every alternative carries.
  const std::string& text() const;

  bool operator==(const GmailError&) const = default;
};

/// The prefix of an `Auth` text that says the cloud did not answer (19 characters).
inline constexpr std::string_view kCloudUnavailablePrefix = "cloud-unavailable: ";
/// The prefix of a token source failure that says the Gmail permission is missing (26).
inline constexpr std::string_view kPermissionMissingPrefix = "gmail-permission-missing: ";

/// The runner's failure for a client failure of the operation named by
/// `operation_label` ("gmail", "messages.list", "history.list", "batch messages.get",
/// "users.watch", "users.stop", "profile"):
/// - `Auth` with the cloud prefix: `Unavailable` with the rest of the text; other `Auth`:
///   `Expired`;
/// - `PermissionMissing`: `PermissionMissing`; `Api` and `Malformed`: `Other`;
/// - `Transient` that is one of Gmail's four throttling reasons: `RateLimited`; other
///   `Transient`: `Unavailable` "<text> on <operation label>".
SourceError to_source_error(const GmailError& error, std::string_view operation_label);

/// The Gmail error reason of an answer body: the string at "/error/errors/0/reason" of its
/// JSON; "" when the body is no JSON or holds no string there.
std::string gmail_error_reason(std::string_view body);

/// "HTTP <status>" for 429 and every status from 500; the reason itself for a 403 whose
/// reason is "quotaExceeded", "rateLimitExceeded", "dailyLimitExceeded" or
/// "userRateLimitExceeded"; none for any other answer.
std::optional<std::string> transient_failure_text(std::uint16_t status, std::string_view body);

/// How a refusal of the cloud's Gmail token endpoint reads, by the top-level "code" of
/// its JSON body.
struct TokenRefusal {
  enum class Kind { plain, permission };
  Kind kind = Kind::plain;
  std::string text;
  bool operator==(const TokenRefusal&) const = default;
};
TokenRefusal gmail_error_text(std::uint16_t status, std::string_view body);

}  // namespace zelto::email
