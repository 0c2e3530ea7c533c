#pragma once
// The `Mailbox` of a Gmail account: the Gmail client and its calls behind the eleven
// mailbox operations, the account address the profile last reported, and each read
// message turned into a `MailItem` (cleaned body, content text, participants from the
// address headers, the mailing list that delivered it).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/email/gmail_batch.hpp"
#include "connectors/email/gmail_client.hpp"
#include "connectors/email/mailbox.hpp"

namespace zelto::email {

/// The source id of the Gmail mailbox, and the provider of its items' source references.
inline constexpr std::string_view kGmailSourceId = "gmail";

/// Shared by the runner's tasks for the life of the source; every operation may run at
/// the same time as any other. Each asynchronous operation sends nothing before it is
/// first awaited.
class GmailMailbox final : public Mailbox {
 public:
  /// Builds the mailbox's own client.
  explicit GmailMailbox(GmailClientSettings settings);
  static std::shared_ptr<GmailMailbox> create(GmailClientSettings settings);

  /// "gmail".
  std::string source_id() const override;
  /// A fresh token from the cloud (`GmailClient::check_token`), dropped once it came.
  boost::asio::awaitable<std::expected<void, SourceError>> check_credential() const override;
  /// The profile's address and totals; on success the address, unchanged, becomes the
  /// account. Each call sends its own profile request.
  boost::asio::awaitable<std::expected<MailboxCounts, SourceError>> identify() const override;
  PageStream list_recent(std::uint32_t lookback_days) const override;
  PageStream list_changes(std::string cursor) const override;
  /// One batch read; the messages as items, the failures as `MailFailure` ("HTTP
  /// <status> <reason>"), each in the order of `ids`.
  boost::asio::awaitable<std::expected<MailBatch, SourceError>> read_batch(std::vector<std::string> ids) const override;
  boost::asio::awaitable<std::expected<std::string, SourceError>> watch() const override;
  boost::asio::awaitable<std::expected<void, SourceError>> stop_watch() const override;
  /// The profile's history id text, "" when the profile had none; its own profile
  /// request, and the account stays as it was.
  boost::asio::awaitable<std::expected<std::string, SourceError>> cursor() const override;
  /// [] while no account is known or it is blank, else [the account trimmed].
  std::vector<std::string> account() const override;

  const GmailClient& client() const { return *client_; }

 private:
  std::shared_ptr<GmailClient> client_;
  // Held only to store or copy the text, never across an await.
  mutable std::mutex account_mutex_;
  mutable std::optional<std::string> account_;
};

/// "HTTP <status> <reason>", or "HTTP <status> " without a reason; id and transient
/// copied; throttled for a transient 429 or 403 (Gmail's throttling reasons). A cut
/// answer's failure reads "the source's answer was cut", transient and cut.
MailFailure mail_failure_from(const ReadFailure& failure);

/// The item of one read message: "email", the subject as label, the content text over
/// the cleaned body, From (its first address), To and Cc participants (each address once
/// per role), the receive time, the thread, the source reference {source_id, id, thread}
/// and the list mark; class `human`. Cannot fail.
MailItem mail_item_from_message(const ReadMessage& message, std::string_view source_id);

/// "From: ", "To: ", "Cc: " (only when not empty), "Subject: " with the header values as
/// they stood, then "List-Unsubscribe", "Precedence", "Auto-Submitted" and "List-Id" when
/// present, an empty line and the message's text, joined by "\n" with none after the last.
std::string mail_content_text(const ReadMessage& message);

/// The list that delivered the message: the key from List-Id's angle brackets (or the
/// whole List-Id, or X-Google-Group-Id), trimmed, case kept; the address after List-Post's
/// first "mailto:", else the key with its first "." as "@" when a participant has that
/// address. None without a key.
std::optional<ListMark> mailing_list_mark(const ReadMessage& message, std::span<const Participant> participants);

}  // namespace zelto::email
