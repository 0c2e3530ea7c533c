/*
 * Turns engine failures into text and reads back why an intent was denied. Errors are rendered by
 * visiting the variant, caught exceptions by rethrowing them to find their type, and denial
 * reasons by matching a ledger row's text against the fixed names. Status texts are cut in UTF-16
 * code units, not bytes.
 */
#include "kl/runtime/errors.hpp"

#include <array>

#include <fmt/format.h>

#include "kl/core/delegations.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::engine {

namespace {

// Merges the lambdas into one overload set for std::visit. There is no catch-all, so an
// alternative without its own lambda fails to compile.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};

// The reasons that denial_reason can recognise: one left out here would be read back as none, even
// with a name below.
constexpr std::array<DenialReason, 3> kDenialReasons = {
    DenialReason::default_deny_absent_actor, DenialReason::unauthorized, DenialReason::not_owner};

}  // namespace

// The type of an exception_ptr's content can only be learnt by rethrowing it, so each catch clause
// handles one kind of payload. A null pointer is turned away first, since rethrowing it is
// undefined.
std::optional<std::string> fault_payload_text(const std::exception_ptr& payload) {
  if (!payload) return std::nullopt;
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& fault) {
    return std::string(fault.what());
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
  } catch (...) {
    return std::nullopt;
  }
}

std::string EngineError::display() const {
  return std::visit(
      Overloaded{
          [](const ReadOnly& e) {
            return "the knowledge layer is open read-only: writes go through the process that holds " + e.lock_path;
          },
          [](const Stopped&) { return std::string("the engine is stopped"); },
          [](const Keyless&) { return std::string("this call needs a model and the engine is keyless"); },
          [](const SurfaceDetached&) { return std::string("the d2 surface is not attached to this runtime"); },
          [](const Denied& e) { return e.message; },
          [](const Rejected& e) { return e.message; },
          [](const InvalidArgument& e) { return fmt::format("{}: '{}' cannot be used", e.field, e.value); },
          [](const NoSubject& e) { return fmt::format("no subject '{}'", e.slug); },
          [](const NoArtifact& e) { return fmt::format("no artifact '{}'", e.artifact_ref); },
          [](const Fault& e) { return e.text; },
      },
      error);
}

std::string_view denial_reason_name(DenialReason reason) {
  switch (reason) {
    case DenialReason::default_deny_absent_actor: return "default-deny-absent-actor";
    case DenialReason::unauthorized: return "unauthorized";
    case DenialReason::not_owner: return "not-owner";
  }
  // Reached only by a value cast from outside the enumerators.
  throw InternalFault("a denial reason is one of the three codes");
}

std::optional<DenialReason> denial_reason(const core::fsl::FslLog& ledger, std::string_view intent_id) {
  std::string key(core::kAuthoringDenialKeyPrefix);
  key.append(intent_id);
  const core::fsl::SharedRow row = core::fsl::latest_row_by_key(ledger.index(), key);
  if (!row) return std::nullopt;
  const std::string reason = core::read_authoring_denial(*row).reason;
  for (DenialReason known : kDenialReasons) {
    if (reason == denial_reason_name(known)) return known;
  }
  return std::nullopt;
}

// The cut applies to the whole sentence, so a long fault text costs the ending first: the fixed
// wording takes 109 units, which leaves 191 of the 300 for the text before the advice about the
// next run is clipped.
std::string fault_message(const std::exception_ptr& payload) {
  const std::string text = fault_payload_text(payload).value_or("the fault carried no message");
  return js::utf16_slice(fmt::format("the pass stopped on an internal fault: {}. Its work stays pending and the next "
                                     "ingest or restart runs it again.",
                                     text),
                         0, kStatusTextLimit);
}

// The prefix counts towards `limit`: at 200, "Error: " takes 7 units and 193 remain for the
// message.
std::string error_text_clipped(std::string_view message, std::size_t limit) {
  return js::utf16_slice(js::js_error_text(message), 0, limit);
}

}  // namespace ovik_kl::engine
