#pragma once
// Which correspondence types raise their asks to the owner. Every mail is read with one
// of ten correspondence types; the owner picks the types whose asks need an answer, and
// the pick is one observed row under "d2:ask-types" whose latest version is the setting.
// Until the owner has picked, every type but recruiting, solicitation and spam counts.
// This module owns the ten names, the default pick, the setting's reader and the act
// that writes it.

#include <string>
#include <string_view>
#include <vector>

#include "kl/core/dispatcher.hpp"
#include "kl/core/fsl/log.hpp"

namespace ovik_kl::d2 {

inline constexpr std::string_view kSetAskTypesKind = "d2.set-ask-types";
inline constexpr std::string_view kAskTypesKey = "d2:ask-types";
inline constexpr std::string_view kAskTypesSchema = "ask-types";

/// Exactly one of the ten correspondence types (no trim, no case folding).
bool is_ask_type(std::string_view text);

/// The seven types whose asks count while the ledger holds no ask-types row, in their
/// listed order.
const std::vector<std::string>& default_ask_types();

/// The setting: ToString of each element of the newest ask-types row's `types` (no
/// element when `types` is no array); the defaults while no row exists.
std::vector<std::string> current_ask_types(const core::fsl::FslLog& ledger);

/// Writes the ask-types row with the payload's `types`, each name once in the order
/// given, and answers {"types": the list written}. A `types` that is no list of the ten
/// names is refused; every accepted call writes a new version, an unchanged list too.
core::HandlerOutcome handle_set_ask_types(const core::Intent& intent, core::HandlerContext& context);

/// Serves "d2.set-ask-types" behind the guard of "author-override" with the empty
/// target, so only an unscoped delegation admits a delegate.
void register_ask_types_handler(core::Dispatcher& dispatcher);

}  // namespace ovik_kl::d2
