/*
 * Builds the error records and writes them outward. An engine error enters through
 * kl_error_from_engine, which moves its details into the matching alternative; the factories make
 * the records that have no engine error behind them. From there the variant's index alone decides
 * the kind, and with it the JSON name and the MCP code. A new kind therefore has to be added to
 * the enum, the variant, the name table and the code switch together.
 */
#include "app/src/kl/kl_error.hpp"

#include <array>
#include <utility>

#include "kl/js/fault.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::kl {

namespace {

namespace engine = ovik_kl::engine;

// Indexed by the numeric value of KlErrorKind, so the order must match the enum. A name left out
// at the end would still compile and leave an empty text there.
constexpr std::array<std::string_view, kKlErrorKindCount> kKlErrorKindNames = {
    "starting", "did-not-open", "read-only",      "stopped",          "keyless", "not-attached",
    "denied",   "rejected",     "malformed",      "unknown-subject",  "unknown-artifact", "fault"};

// Joins several lambdas into one visitor, with overload resolution picking the lambda for the
// alternative held.
template <class... Visitors>
struct KlErrorOverloaded : Visitors... {
  using Visitors::operator()...;
};

}  // namespace

std::string_view kl_error_kind_name(KlErrorKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // A value cast from outside the enum, such as 12, throws here instead of reading past the table.
  if (index >= kKlErrorKindNames.size()) throw ovik_kl::InternalFault("a knowledge-layer error kind is one of twelve");
  return kKlErrorKindNames[index];
}

const std::string& KlError::message() const {
  // The spelled-out return type keeps this a reference into the record. A deduced one would return
  // a copy, and the caller would get a reference to a dead temporary.
  return std::visit([](const auto& alternative) -> const std::string& { return alternative.message; }, error);
}

KlError KlError::starting() { return KlError{Starting{std::string(kKlStartingMessage)}}; }

KlError KlError::did_not_open(std::string message) { return KlError{DidNotOpen{std::move(message)}}; }

KlError KlError::fault(std::string message) { return KlError{Fault{std::move(message)}}; }

KlError KlError::task_did_not_finish(std::string_view reason) {
  std::string message(kKlTaskDidNotFinishPrefix);
  message.append(reason);
  return fault(std::move(message));
}

KlError kl_error_from_engine(engine::EngineError&& error) {
  // The text is taken first, because the handlers below move fields out of the error. They list
  // the alternatives without a catch-all, so an engine error added later stops the build until it
  // is mapped here.
  std::string message = error.display();
  return std::visit(
      KlErrorOverloaded{
          [&](engine::EngineError::ReadOnly& e) {
            // Paths are plain bytes on POSIX, and the display text can contain this one, so both
            // strings are repaired before they go into JSON.
            ovik_kl::js::make_valid_utf8(message);
            ovik_kl::js::make_valid_utf8(e.lock_path);
            return KlError{KlError::ReadOnly{std::move(message), std::move(e.lock_path)}};
          },
          [&](engine::EngineError::Stopped&) { return KlError{KlError::Stopped{std::move(message)}}; },
          [&](engine::EngineError::Keyless&) { return KlError{KlError::Keyless{std::move(message)}}; },
          [&](engine::EngineError::SurfaceDetached&) { return KlError{KlError::NotAttached{std::move(message)}}; },
          [&](engine::EngineError::Denied& e) {
            return KlError{KlError::Denied{std::move(message), std::string(engine::denial_reason_name(e.reason)),
                                           std::move(e.intent_id)}};
          },
          [&](engine::EngineError::Rejected& e) {
            return KlError{KlError::Rejected{std::move(message), std::move(e.intent_id)}};
          },
          [&](engine::EngineError::InvalidArgument& e) {
            return KlError{KlError::Malformed{std::move(message), std::move(e.field), std::move(e.value)}};
          },
          [&](engine::EngineError::NoSubject& e) {
            return KlError{KlError::UnknownSubject{std::move(message), std::move(e.slug)}};
          },
          [&](engine::EngineError::NoArtifact& e) {
            return KlError{KlError::UnknownArtifact{std::move(message), std::move(e.artifact_ref)}};
          },
          [&](engine::EngineError::Fault&) { return KlError{KlError::Fault{std::move(message)}}; },
      },
      error.error);
}

json::object kl_error_json(const KlError& error) {
  json::object out;
  out.emplace("kind", kl_error_kind_name(error.kind()));
  out.emplace("message", error.message());
  // The catch-all at the end takes the six kinds that have just a kind and a message. It would
  // also take a new kind with fields of its own, and drop those fields without a compile error.
  std::visit(KlErrorOverloaded{
                 [&](const KlError::ReadOnly& e) { out.emplace("lock_path", e.lock_path); },
                 [&](const KlError::Denied& e) {
                   out.emplace("reason", e.reason);
                   out.emplace("intent_id", e.intent_id);
                 },
                 [&](const KlError::Rejected& e) { out.emplace("intent_id", e.intent_id); },
                 [&](const KlError::Malformed& e) {
                   out.emplace("field", e.field);
                   out.emplace("value", e.value);
                 },
                 [&](const KlError::UnknownSubject& e) { out.emplace("slug", e.slug); },
                 [&](const KlError::UnknownArtifact& e) { out.emplace("id", e.id); },
                 [](const auto&) {},
             },
             error.error);
  return out;
}

std::int32_t kl_error_mcp_code(KlErrorKind kind) {
  switch (kind) {
    case KlErrorKind::keyless:
    case KlErrorKind::not_attached:
    case KlErrorKind::denied:
    case KlErrorKind::rejected:
    case KlErrorKind::malformed:
    case KlErrorKind::unknown_subject:
    case KlErrorKind::unknown_artifact: return kJsonRpcInvalidParams;
    case KlErrorKind::starting:
    case KlErrorKind::did_not_open:
    case KlErrorKind::read_only:
    case KlErrorKind::stopped:
    case KlErrorKind::fault: return kJsonRpcInternalError;
  }
  throw ovik_kl::InternalFault("a knowledge-layer error kind is one of twelve");
}

}  // namespace zelto::kl
