#pragma once
// The one error record through which the programs report a failed knowledge-layer call
// to the web page and to the agent clients: twelve kinds, a message each, and the few
// facts a client can act on. The record only travels outward: it has a JSON form and an
// MCP error code, and no reader.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>

#include "kl/runtime/errors.hpp"

namespace zelto::kl {

namespace json = boost::json;

/// The kinds in declaration order; `kl_error_kind_name` gives their JSON names.
enum class KlErrorKind : std::uint8_t {
  starting = 0,
  did_not_open = 1,
  read_only = 2,
  stopped = 3,
  keyless = 4,
  not_attached = 5,
  denied = 6,
  rejected = 7,
  malformed = 8,
  unknown_subject = 9,
  unknown_artifact = 10,
  fault = 11,
};

inline constexpr std::size_t kKlErrorKindCount = 12;

/// "starting", "did-not-open", "read-only", "stopped", "keyless", "not-attached",
/// "denied", "rejected", "malformed", "unknown-subject", "unknown-artifact", "fault".
std::string_view kl_error_kind_name(KlErrorKind kind);

/// JSON-RPC error codes an MCP tool error carries.
inline constexpr std::int32_t kJsonRpcInvalidParams = -32602;
inline constexpr std::int32_t kJsonRpcInternalError = -32603;

/// The texts of the records that do not come from an engine error.
inline constexpr std::string_view kKlStartingMessage = "the knowledge layer is still opening";
inline constexpr std::string_view kKlNoHolderMessage =
    "Zelto could not find the folder for your knowledge layer. See the app log.";
inline constexpr std::string_view kKlNobodySignedInMessage = "Nobody is signed in.";
inline constexpr std::string_view kKlHolderLostMessage =
    "Zelto lost its hold on your knowledge layer. Quit Zelto and open it again.";
inline constexpr std::string_view kKlTaskDidNotFinishPrefix = "the knowledge layer call did not finish: ";

/// Every field is a text; none is optional. The alternatives keep the order of
/// `KlErrorKind`, so the variant's index is the kind.
struct KlError {
  struct Starting {
    std::string message;
    bool operator==(const Starting&) const = default;
  };
  struct DidNotOpen {
    std::string message;
    bool operator==(const DidNotOpen&) const = default;
  };
  /// Another process holds the ledger's lock file at `lock_path`.
  struct ReadOnly {
    std::string message;
    std::string lock_path;
    bool operator==(const ReadOnly&) const = default;
  };
  struct Stopped {
    std::string message;
    bool operator==(const Stopped&) const = default;
  };
  struct Keyless {
    std::string message;
    bool operator==(const Keyless&) const = default;
  };
  struct NotAttached {
    std::string message;
    bool operator==(const NotAttached&) const = default;
  };
  /// `reason` is one of the authorization guard's three denial reasons.
  struct Denied {
    std::string message;
    std::string reason;
    std::string intent_id;
    bool operator==(const Denied&) const = default;
  };
  struct Rejected {
    std::string message;
    std::string intent_id;
    bool operator==(const Rejected&) const = default;
  };
  /// The argument `field` cannot be used with the given `value`.
  struct Malformed {
    std::string message;
    std::string field;
    std::string value;
    bool operator==(const Malformed&) const = default;
  };
  struct UnknownSubject {
    std::string message;
    std::string slug;
    bool operator==(const UnknownSubject&) const = default;
  };
  struct UnknownArtifact {
    std::string message;
    std::string id;
    bool operator==(const UnknownArtifact&) const = default;
  };
  struct Fault {
    std::string message;
    bool operator==(const Fault&) const = default;
  };

  using Variant = std::variant<Starting, DidNotOpen, ReadOnly, Stopped, Keyless, NotAttached, Denied, Rejected,
                               Malformed, UnknownSubject, UnknownArtifact, Fault>;

  Variant error;

  KlErrorKind kind() const { return static_cast<KlErrorKind>(error.index()); }
  const std::string& message() const;

  /// The holder is still opening the knowledge layer.
  static KlError starting();
  /// Nothing is open; `message` says why (see the holder texts above).
  static KlError did_not_open(std::string message);
  static KlError fault(std::string message);
  /// A blocking engine task that ended without a value; `reason` is the runtime's
  /// description of how it ended.
  static KlError task_did_not_finish(std::string_view reason);

  bool operator==(const KlError&) const = default;
};

/// The total conversion of an engine error: the message is always the engine error's
/// display text. A lock path that is not valid UTF-8 is written, in the path and in the
/// message alike, with replacement characters.
KlError kl_error_from_engine(ovik_kl::engine::EngineError&& error);

/// {"kind", "message", then the kind's own fields in declaration order}, all strings.
json::object kl_error_json(const KlError& error);

/// -32602 for the kinds a client can act on (keyless, not-attached, denied, rejected,
/// malformed, unknown-subject, unknown-artifact); -32603 for the others.
std::int32_t kl_error_mcp_code(KlErrorKind kind);

}  // namespace zelto::kl
