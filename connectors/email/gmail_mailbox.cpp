/*
 * Puts the Gmail client behind the mailbox operations and shapes what it reads into items for the
 * runner. read_batch is the main path: each message goes through mail_item_from_message, which
 * collects participants, finds the mailing list and builds the content text, while messages that
 * could not be read become MailFailure entries. Most operations only forward to the client. The
 * one changing state is the account address, written by identify and read by account under a
 * mutex.
 */
#include "connectors/email/gmail_mailbox.hpp"

#include <unordered_set>
#include <utility>

#include "connectors/email/gmail_watch.hpp"
#include "connectors/email/mail_addresses.hpp"
#include "connectors/email/mail_cleaning.hpp"
#include "connectors/email/mail_header_text.hpp"
#include "kl/js/ascii_case.hpp"
#include "kl/js/text.hpp"

namespace zelto::email {

namespace asio = boost::asio;

namespace {

// Adds the addresses of a header value with `role`, each text once for that role.
void add_role_participants(std::vector<Participant>& participants, std::string_view value, Role role) {
  // The set lives for one call, which means one role: an address in both To and Cc yields two
  // participants, one for each.
  std::unordered_set<std::string> seen;
  for (std::string& address : split_address_header(value)) {
    // insert copies the address, so it is still whole when it is moved into the participant below.
    if (!seen.insert(address).second) continue;
    participants.push_back(Participant{.handle = std::move(address), .role = role});
  }
}

// The list key: inside List-Id's first "<" and the first ">" after it (the whole value
// without such a pair), else X-Google-Group-Id; trimmed.
std::string list_key(const ReadMessage& message) {
  if (message.list_id) {
    std::string_view value = *message.list_id;
    // "News <news.example.com>" gives "news.example.com". A "<" without a later ">" leaves the
    // whole value as the key.
    if (const std::size_t open = value.find('<'); open != std::string_view::npos) {
      if (const std::size_t close = value.find('>', open + 1); close != std::string_view::npos) {
        value = value.substr(open + 1, close - open - 1);
      }
    }
    // An empty result, as from "<>", falls through to the group id instead of ending the search.
    if (const std::string_view key = trim_white_space(value); !key.empty()) return std::string(key);
  }
  if (message.google_group_id) return std::string(trim_white_space(*message.google_group_id));
  return {};
}

// The address after List-Post's first "mailto:", up to white space, ",", ">" or "?".
std::optional<std::string> list_post_address(const std::optional<std::string>& list_post) {
  if (!list_post) return std::nullopt;
  // The search and the cut both use the lowered copy, because lowering may change the byte length
  // and offsets would then not fit the original. The returned address is therefore lower case.
  const std::string lowered = ovik_kl::js::js_to_lower_case(*list_post);
  constexpr std::string_view kMailto = "mailto:";
  const std::size_t at = lowered.find(kMailto);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(lowered).substr(at + kMailto.size());
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != ',' && rest[end] != '>' && rest[end] != '?' &&
         white_space_at(rest, end) == 0) {
    ++end;
  }
  const std::string_view address = trim_white_space(rest.substr(0, end));
  // A target without "@" counts as no address, which lets mailing_list_mark try to derive one from
  // the key.
  if (address.find('@') == std::string_view::npos) return std::nullopt;
  return std::string(address);
}

// The content text of `message` with `body` in place of its text.
std::string content_text_with_body(const ReadMessage& message, std::string_view body) {
  std::string content = "From: " + message.from + "\nTo: " + message.to;
  if (!message.cc.empty()) content += "\nCc: " + message.cc;
  content += "\nSubject: " + message.subject;
  // Pointers avoid copying the optional values; they refer to message, which outlives the loop.
  // The order here is the order of the lines in the content.
  const std::pair<std::string_view, const std::optional<std::string>*> list_headers[] = {
      {"List-Unsubscribe", &message.list_unsubscribe},
      {"Precedence", &message.precedence},
      {"Auto-Submitted", &message.auto_submitted},
      {"List-Id", &message.list_id},
  };
  for (const auto& [name, value] : list_headers) {
    if (!*value || (*value)->empty()) continue;
    content += "\n";
    content += name;
    content += ": ";
    content += **value;
  }
  content += "\n\n";
  content += body;
  return content;
}

}  // namespace

std::string mail_content_text(const ReadMessage& message) { return content_text_with_body(message, message.text); }

MailFailure mail_failure_from(const ReadFailure& failure) {
  // Handled first because a cut answer gets a fixed reason; the status and reason of the failure
  // are not used for it.
  if (failure.cut) {
    return MailFailure{
        .id = failure.id, .reason = std::string(kCutAnswerReason), .transient = true, .throttled = false, .cut = true};
  }
  // Status 429 with reason "rateLimitExceeded", marked transient, reads "HTTP 429
  // rateLimitExceeded" and is throttled; a transient 503 is not throttled. A 403 that is not
  // transient stays unthrottled, since it is about access and not about load.
  return MailFailure{.id = failure.id,
                     .reason = "HTTP " + std::to_string(failure.status) + " " + failure.reason.value_or(""),
                     .transient = failure.transient,
                     // A transient 403 is one of Gmail's throttling reasons.
                     .throttled = failure.transient && (failure.status == 429 || failure.status == 403)};
}

std::optional<ListMark> mailing_list_mark(const ReadMessage& message, std::span<const Participant> participants) {
  std::string key = list_key(message);
  // The key decides whether there is a mark at all; a List-Post address alone does not make one.
  if (key.empty()) return std::nullopt;
  std::optional<std::string> address = list_post_address(message.list_post);
  if (!address) {
    std::string candidate = key;
    if (const std::size_t dot = candidate.find('.'); dot != std::string::npos) candidate[dot] = '@';
    candidate = ovik_kl::js::js_to_lower_case(candidate);
    for (const Participant& participant : participants) {
      if (ovik_kl::js::equals_ignoring_ascii_case(participant.handle, candidate)) {
        address = std::move(candidate);
        break;
      }
    }
  }
  return ListMark{.id = std::move(key), .address = std::move(address)};
}

MailItem mail_item_from_message(const ReadMessage& message, std::string_view source_id) {
  // Taken from the subject and passed to clean_mail_text, so the cleaning knows whether the mail
  // is a forward.
  const bool forwarded = is_forward_subject(message.subject);
  std::vector<Participant> participants;
  // Only the first From address is kept. If the header yields none, the item has no participant
  // with the from role.
  if (std::vector<std::string> from = split_address_header(message.from); !from.empty()) {
    participants.push_back(Participant{.handle = std::move(from.front()), .role = Role::from});
  }
  add_role_participants(participants, message.to, Role::to);
  add_role_participants(participants, message.cc, Role::cc);

  MailItem item;
  item.kind = "email";
  item.label = message.subject;
  // Needs the complete participants, because the guessed list address is checked against them;
  // they must not be moved into the item before this.
  item.list = mailing_list_mark(message, participants);
  // Only the body is cleaned; the header lines go in as they stand. mail_content_text builds the
  // same layout over the uncleaned text.
  item.content = content_text_with_body(message, clean_mail_text(message.text, forwarded));
  item.participants = std::move(participants);
  item.sent_at = message.date;
  item.thread_key = message.thread_id;
  item.source_ref = SourceRef{.provider = std::string(source_id), .id = message.id, .thread_id = message.thread_id};
  // The same for each item made here, also when a list mark was found.
  item.message_class = MessageClass::human;
  return item;
}

GmailMailbox::GmailMailbox(GmailClientSettings settings) : client_(GmailClient::create(std::move(settings))) {}

std::shared_ptr<GmailMailbox> GmailMailbox::create(GmailClientSettings settings) {
  return std::make_shared<GmailMailbox>(std::move(settings));
}

std::string GmailMailbox::source_id() const { return std::string(kGmailSourceId); }

asio::awaitable<std::expected<void, SourceError>> GmailMailbox::check_credential() const {
  std::expected<std::string, SourceError> token = co_await client_->check_token();
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return std::expected<void, SourceError>{};
}

asio::awaitable<std::expected<MailboxCounts, SourceError>> GmailMailbox::identify() const {
  std::expected<GmailProfile, SourceError> read = co_await email::profile(*client_);
  if (!read) co_return std::unexpected(std::move(read.error()));
  {
    // The block releases the lock before the coroutine returns. The address is copied here because
    // the result below moves it away; a failed profile read returns earlier and leaves the account
    // as it was.
    std::lock_guard lock(account_mutex_);
    account_ = read->email_address;
  }
  co_return MailboxCounts{.account = std::move(read->email_address),
                          .messages_total = read->messages_total,
                          .threads_total = read->threads_total};
}

// The stream holds its own reference to the client, so it stays usable even if this mailbox is
// gone.
PageStream GmailMailbox::list_recent(std::uint32_t lookback_days) const { return client_->list_stream(lookback_days); }

PageStream GmailMailbox::list_changes(std::string cursor) const { return client_->history_stream(std::move(cursor)); }

asio::awaitable<std::expected<MailBatch, SourceError>> GmailMailbox::read_batch(std::vector<std::string> ids) const {
  std::expected<BatchRead, SourceError> read = co_await batch_get(*client_, std::move(ids));
  // Fails as a whole only when the batch call itself failed. Single messages that could not be
  // read are reported in failures next to the items that could.
  if (!read) co_return std::unexpected(std::move(read.error()));
  MailBatch batch;
  batch.items.reserve(read->messages.size());
  for (const ReadMessage& message : read->messages)
    batch.items.push_back(mail_item_from_message(message, kGmailSourceId));
  batch.failures.reserve(read->failures.size());
  for (const ReadFailure& failure : read->failures) batch.failures.push_back(mail_failure_from(failure));
  co_return batch;
}

// The namespace is needed: plain watch would name this member function. The awaitable works on the
// client by reference, so the mailbox has to outlive it.
asio::awaitable<std::expected<std::string, SourceError>> GmailMailbox::watch() const { return email::watch(*client_); }

asio::awaitable<std::expected<void, SourceError>> GmailMailbox::stop_watch() const {
  return email::stop_watch(*client_);
}

asio::awaitable<std::expected<std::string, SourceError>> GmailMailbox::cursor() const {
  std::expected<GmailProfile, SourceError> read = co_await email::profile(*client_);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return std::move(read->history_id);
}

std::vector<std::string> GmailMailbox::account() const {
  std::optional<std::string> held;
  {
    // Only the copy is made under the lock; trimming works on held, so a concurrent identify is
    // blocked as briefly as possible.
    std::lock_guard lock(account_mutex_);
    held = account_;
  }
  if (!held) return {};
  const std::string_view trimmed = trim_white_space(*held);
  if (trimmed.empty()) return {};
  return {std::string(trimmed)};
}

}  // namespace zelto::email
