#pragma once
// The fixed list of acts through which the owner and agent clients change the knowledge
// layer: each act's wire name, the d2 intent kind it is dispatched as, its fields and
// the keys of its answer. Clients discover what they may ask from it, so its order and
// texts never change at run time.

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ovik_kl::engine {

/// One catalogue entry. Every text and list is a constant of the program; an entry is
/// cheap to copy and never owns what it shows.
struct ActInfo {
  std::string_view act;
  std::string_view intent_kind;
  /// In the act's order. A name ending in "?" marks a field the act may leave out (the
  /// "?" is not part of the field name); only project and network acts carry the mark.
  std::span<const std::string_view> fields;
  std::span<const std::string_view> answer;
};

/// The project acts (track-project to dismiss-project-suggestion), in catalogue order.
extern const std::array<ActInfo, 8> kProjectActs;

/// The network acts (join-network, leave-network), in catalogue order.
extern const std::array<ActInfo, 2> kNetworkActs;

/// All 35 acts in the order clients see them, as a fresh list. Reads no engine state.
std::vector<ActInfo> act_catalogue();

/// The intent kind of a project act, found by its exact act name.
std::optional<std::string_view> project_act_intent_kind(std::string_view act);

/// The intent kind of a network act, found by its exact act name.
std::optional<std::string_view> network_act_intent_kind(std::string_view act);

}  // namespace ovik_kl::engine
