#pragma once
// The updater's state record, as the web page receives it in "updater-event" and from
// `updater_state`: one of six states; the required state carries the step it is at.

#include <cstdint>
#include <string>
#include <variant>

namespace zelto::updater {

struct UpdateStep {
  struct WaitingForRun {
    bool operator==(const WaitingForRun&) const = default;
  };
  struct WaitingForNetwork {
    bool operator==(const WaitingForNetwork&) const = default;
  };
  struct FailedCheck {
    bool operator==(const FailedCheck&) const = default;
  };
  struct Downloading {
    std::uint8_t percent = 0;
    bool operator==(const Downloading&) const = default;
  };
  struct InstallFailed {
    std::string reason;
    bool operator==(const InstallFailed&) const = default;
  };
  struct Restarting {
    bool operator==(const Restarting&) const = default;
  };

  using Variant = std::variant<WaitingForRun, WaitingForNetwork, FailedCheck, Downloading, InstallFailed, Restarting>;
  Variant step;

  bool operator==(const UpdateStep&) const = default;
};

/// Two states are equal when they are the same state with equal fields, the required
/// state's step (its percent or reason included) among them.
struct UpdateStatus {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  /// An offered update is being downloaded and installed.
  struct Downloading {
    std::string version;
    std::uint8_t percent = 0;
    bool operator==(const Downloading&) const = default;
  };
  struct Ready {
    std::string version;
    bool operator==(const Ready&) const = default;
  };
  /// The running version is below the required minimum.
  struct Required {
    std::string min_version;
    UpdateStep step;
    bool operator==(const Required&) const = default;
  };
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };
  struct NeedsYou {
    std::string version;
    std::string reason;
    bool operator==(const NeedsYou&) const = default;
  };

  using Variant = std::variant<Idle, Downloading, Ready, Required, Failed, NeedsYou>;
  Variant state;

  bool operator==(const UpdateStatus&) const = default;
};

}  // namespace zelto::updater
