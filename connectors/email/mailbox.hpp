#pragma once
// Where the mail connector meets the source runner: `MailItem`, one read mail, which the
// runner hands on to the knowledge layer; `Mailbox`, the operations one mail source offers
// the runner; and `SourceError`, the failure of every mailbox operation, whose variant
// tells the runner what to do next (record a credential state, list the look-back window
// instead of the changes, read the batch again later, or fail the run).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kl/runtime/boxed_stream.hpp"

namespace zelto::email {

/// The role of an address in a mail, in this order; written "from", "to", "cc".
enum class Role { from, to, cc };
std::string_view role_name(Role role);

struct Participant {
  /// One normalised mail address, lower case.
  std::string handle;
  Role role = Role::from;
  bool operator==(const Participant&) const = default;
};

/// Where a mail came from.
struct SourceRef {
  /// The id of the mailbox that read the mail ("gmail").
  std::string provider;
  /// The provider's message id.
  std::string id;
  /// The provider's thread id; always present for Gmail.
  std::optional<std::string> thread_id;
  bool operator==(const SourceRef&) const = default;
};

/// The mailing list that delivered a mail.
struct ListMark {
  std::string id;
  /// The list's posting address.
  std::optional<std::string> address;
  bool operator==(const ListMark&) const = default;
};

/// The class of a mail; written "human".
enum class MessageClass { human };
std::string_view message_class_name(MessageClass value);

/// One read mail. Made once per mail and not changed afterwards; it is moved into the
/// batch that goes to the knowledge layer.
struct MailItem {
  /// "email" for every mail.
  std::string kind;
  /// The subject line as it stood in the header ("" when there was none).
  std::string label;
  /// The raw content the knowledge layer keeps: a short header block, an empty line and
  /// the cleaned body.
  std::string content;
  /// From, then To, then Cc; may be empty.
  std::vector<Participant> participants;
  /// When the mail was received, as a UTC text with milliseconds
  /// ("2025-02-22T10:05:07.123Z"); always present for mail read from a mailbox.
  std::optional<std::string> sent_at;
  /// The provider's thread id; always present for mail read from a mailbox.
  std::optional<std::string> thread_key;
  /// Always present for mail read from a mailbox.
  std::optional<SourceRef> source_ref;
  std::optional<ListMark> list;
  /// The item's `class` (a keyword here); `human` for every mail read from a mailbox.
  std::optional<MessageClass> message_class;
  bool operator==(const MailItem&) const = default;
};

/// One requested message that a batch read did not turn into a `MailItem`; it never fails
/// the batch.
struct MailFailure {
  /// The requested message id.
  std::string id;
  /// A short description; for Gmail "HTTP " + status + " " + detail.
  std::string reason;
  /// True when reading the same id again later may succeed.
  bool transient = false;
  /// True when the source held the id back for its rate (a transient failure that says
  /// so); the runner says "rate-limiting" only then.
  bool throttled = false;
  /// True when the source's answer for this id alone broke off before its end (a
  /// transient failure). One that comes back cut on every try until the runner's retries
  /// are spent is set aside with its reason, so that it cannot hold the source back.
  bool cut = false;
  bool operator==(const MailFailure&) const = default;
};

template <class T, class Variant>
inline constexpr bool is_source_error_alternative = false;
template <class T, class... Alternatives>
inline constexpr bool is_source_error_alternative<T, std::variant<Alternatives...>> =
    (std::is_same_v<T, Alternatives> || ...);

/// The failure of a mailbox operation. The alternatives keep this order.
struct SourceError {
  /// The credential no longer works; the user has to sign in again.
  struct Expired {
    std::string text;
    bool operator==(const Expired&) const = default;
  };
  /// The account has not granted permission to read the mail.
  struct PermissionMissing {
    std::string text;
    bool operator==(const PermissionMissing&) const = default;
  };
  /// The provider no longer knows the change cursor that was passed.
  struct CursorExpired {
    bool operator==(const CursorExpired&) const = default;
  };
  /// The provider throttled the request.
  struct RateLimited {
    std::string text;
    bool operator==(const RateLimited&) const = default;
  };
  /// The provider or the network did not answer usefully.
  struct Unavailable {
    std::string text;
    bool operator==(const Unavailable&) const = default;
  };
  struct Other {
    std::string text;
    bool operator==(const Other&) const = default;
  };

  using Variant = std::variant<Expired, PermissionMissing, CursorExpired, RateLimited, Unavailable, Other>;

  /// Each alternative converts, so that `std::unexpected(SourceError::Expired{"no session"})`
  /// is an answer.
  template <class Alternative>
  requires is_source_error_alternative<std::remove_cvref_t<Alternative>, Variant> SourceError(Alternative&& alternative)
      : error(std::forward<Alternative>(alternative)) {}

  Variant error;

  template <class Alternative>
  bool is() const {
    return std::holds_alternative<Alternative>(error);
  }
  /// The text the variant carries; "" for `CursorExpired`.
  std::string_view text() const;
  /// What the runner shows as a run's error and writes to its log: the bare text for
  /// `Expired`, `PermissionMissing` and `Other`; "the source cursor expired"; "the source
  /// rate limited us (<text>)"; "the source did not answer (<text>)".
  std::string display() const;

  bool operator==(const SourceError&) const = default;
};

/// The mailbox's totals, recorded on the source at registration.
struct MailboxCounts {
  /// The mailbox's address.
  std::string account;
  std::uint64_t messages_total = 0;
  std::uint64_t threads_total = 0;
  bool operator==(const MailboxCounts&) const = default;
};

/// The runner's pacing of the reading stage, which a mailbox may replace for its own
/// source. The defaults are the desktop program's values.
struct RunnerSettings {
  /// The most message ids read in one batch.
  std::uint64_t batch_size = 20;
  /// The least time between the starts of two read batches, at the start of a run and
  /// after a throttled batch.
  std::chrono::nanoseconds throttled_pace = std::chrono::seconds(8);
  /// The floor the pace falls to after batches that needed no retry.
  std::chrono::nanoseconds min_pace = std::chrono::seconds(2);
  /// The base and the bound of the delay before throttled ids are read again.
  std::chrono::nanoseconds retry_base = std::chrono::seconds(1);
  std::chrono::nanoseconds retry_cap = std::chrono::seconds(64);
  /// How long one batch's throttled ids are retried.
  std::chrono::nanoseconds retry_window = std::chrono::seconds(180);
  bool operator==(const RunnerSettings&) const = default;
};

/// One page of message ids.
using IdPage = std::vector<std::string>;
/// One item of a listing: a page, or the failure after which the listing ends.
using PageItem = std::expected<IdPage, SourceError>;
/// A listing: nothing is requested until the first `next()`, each `next()` gives one page
/// or one failure, the stream ends after a failure, and dropping it stops it.
using PageStream = ovik_kl::engine::BoxedStream<PageItem>;

/// What `Mailbox::read_batch` made of a batch of ids.
struct MailBatch {
  std::vector<MailItem> items;
  std::vector<MailFailure> failures;
  bool operator==(const MailBatch&) const = default;
};

/// One mail source, as the runner sees it. The runner holds it behind a shared_ptr for as
/// long as the source is registered and calls it from several tasks at once, with several
/// awaits of one mailbox in flight together: an implementation keeps its mutable state
/// behind its own lock, never held across an await. The caller keeps the mailbox alive
/// until each await it started has completed.
class Mailbox {
 public:
  virtual ~Mailbox() = default;

  /// The source's id, fixed for the life of the mailbox ("gmail").
  virtual std::string source_id() const = 0;
  virtual boost::asio::awaitable<std::expected<void, SourceError>> check_credential() const = 0;
  /// The mailbox totals; on success the mailbox also remembers the account address.
  virtual boost::asio::awaitable<std::expected<MailboxCounts, SourceError>> identify() const = 0;
  /// Pages of message ids over the look-back window.
  virtual PageStream list_recent(std::uint32_t lookback_days) const = 0;
  /// Pages of message ids that changed since `cursor`.
  virtual PageStream list_changes(std::string cursor) const = 0;
  /// The items read and the ids that gave none, or one failure for the whole batch.
  virtual boost::asio::awaitable<std::expected<MailBatch, SourceError>> read_batch(
      std::vector<std::string> ids) const = 0;
  /// Registers the push watch; the expiry of the registration as a UTC time text.
  virtual boost::asio::awaitable<std::expected<std::string, SourceError>> watch() const = 0;
  virtual boost::asio::awaitable<std::expected<void, SourceError>> stop_watch() const = 0;
  /// The mailbox's current change cursor.
  virtual boost::asio::awaitable<std::expected<std::string, SourceError>> cursor() const = 0;
  /// The owner's addresses: empty while no account is known or the known address is
  /// blank, else that one address with white space removed at both ends.
  virtual std::vector<std::string> account() const = 0;
  /// A replacement of the runner's pacing for this source; none keeps the runner's own.
  virtual std::optional<RunnerSettings> run_settings() const { return std::nullopt; }
};

}  // namespace zelto::email
