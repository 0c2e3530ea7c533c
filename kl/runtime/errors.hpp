#pragma once
// The error of every engine operation and the texts a failure leaves behind: the
// sentence a user sees for each refusal, the text of an internal fault caught while a
// pass ran, and the clipped "Error: " text that a failure leaves in a status.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "kl/core/fsl/log.hpp"

namespace ovik_kl::engine {

/// Why the authorship guard refused an intent, as its denial row records it.
enum class DenialReason : std::uint8_t { default_deny_absent_actor = 0, unauthorized = 1, not_owner = 2 };

/// "default-deny-absent-actor", "unauthorized", "not-owner".
std::string_view denial_reason_name(DenialReason reason);

template <class T, class Variant>
inline constexpr bool variant_alternative_of = false;
template <class T, class... Alternatives>
inline constexpr bool variant_alternative_of<T, std::variant<Alternatives...>> =
    (std::same_as<T, Alternatives> || ...);

/// `display()` is the sentence that reaches the user through the desktop program, the
/// agent tools and the connector. The alternatives keep this order: the desktop program
/// maps them by position to its error kinds.
struct EngineError {
  /// A write on an engine opened without the ledger lock.
  struct ReadOnly {
    std::string lock_path;
    bool operator==(const ReadOnly&) const = default;
  };
  struct Stopped {
    bool operator==(const Stopped&) const = default;
  };
  struct Keyless {
    bool operator==(const Keyless&) const = default;
  };
  struct SurfaceDetached {
    bool operator==(const SurfaceDetached&) const = default;
  };
  /// An act the authorship guard refused; `reason` is what its denial row records.
  struct Denied {
    std::string message;
    std::string intent_id;
    DenialReason reason = DenialReason::default_deny_absent_actor;
    bool operator==(const Denied&) const = default;
  };
  /// Any other refused act; a refusal without a message carries "".
  struct Rejected {
    std::string message;
    std::string intent_id;
    bool operator==(const Rejected&) const = default;
  };
  /// `field` is a fixed name ("query", "agent.name", "agent.version").
  struct InvalidArgument {
    std::string field;
    std::string value;
    bool operator==(const InvalidArgument&) const = default;
  };
  struct NoSubject {
    std::string slug;
    bool operator==(const NoSubject&) const = default;
  };
  struct NoArtifact {
    std::string artifact_ref;
    bool operator==(const NoArtifact&) const = default;
  };
  /// A failure that comes with a sentence of its own (a handler, the ingest door, a
  /// pass's ledger write).
  struct Fault {
    std::string text;
    bool operator==(const Fault&) const = default;
  };

  using Variant = std::variant<ReadOnly, Stopped, Keyless, SurfaceDetached, Denied, Rejected, InvalidArgument,
                               NoSubject, NoArtifact, Fault>;

  /// Each alternative (and only an alternative) converts, so that
  /// `std::unexpected(EngineError::Stopped{})` is an answer.
  template <class Alternative>
    requires variant_alternative_of<std::remove_cvref_t<Alternative>, Variant>
  EngineError(Alternative&& alternative) : error(std::forward<Alternative>(alternative)) {}

  Variant error;

  /// The sentence alone, nothing appended.
  std::string display() const;

  bool operator==(const EngineError&) const = default;
};

/// The reason the authorship guard recorded when it refused the intent: from the newest
/// row under "meta:d2-authoring-denial:<intent id>", its `reason` as text matched exactly
/// against the three reason names. No row, an absent or null field, or any other text
/// gives nothing.
std::optional<DenialReason> denial_reason(const core::fsl::FslLog& ledger, std::string_view intent_id);

/// How many UTF-16 code units of a failure text a status keeps; a backfill request's
/// failure keeps fewer, since it is quoted inside a longer sentence.
inline constexpr std::size_t kStatusTextLimit = 300;
inline constexpr std::size_t kBackfillStatusTextLimit = 200;

/// The text a caught fault carried: what() of a std::exception, a thrown text as it is;
/// none for anything else or no fault.
std::optional<std::string> fault_payload_text(const std::exception_ptr& payload);

/// The status text of an internal fault caught while a pass ran: "the pass stopped on an
/// internal fault: <text>. Its work stays pending and the next ingest or restart runs it
/// again.", cut to `kStatusTextLimit` UTF-16 code units (a split surrogate pair becomes
/// U+FFFD). <text> is the fault's message when it carries one (any std::exception, a
/// thrown std::string or C string), else "the fault carried no message".
std::string fault_message(const std::exception_ptr& payload);

/// String(new Error(message)) ("Error: " + the message; "Error" alone for ""), cut to its first `limit` UTF-16 code units (a split
/// surrogate pair becomes U+FFFD).
std::string error_text_clipped(std::string_view message, std::size_t limit);

}  // namespace ovik_kl::engine
