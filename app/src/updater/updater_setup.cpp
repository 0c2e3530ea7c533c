#include "app/src/updater/updater_setup.hpp"

#include <charconv>
#include <cstdint>
#include <utility>

#include "connectors/runner/platform/url.hpp"
#include "connectors/runner/runner_registry.hpp"
#include "kl/core/trace.hpp"

namespace zelto::updater {

std::chrono::milliseconds minute_length(bool override_switch, std::optional<std::string_view> text) {
  if (!override_switch || !text) return kScheduleMinute;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kScheduleMinute;
  for (char c : digits)
    if (c < '0' || c > '9') return kScheduleMinute;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return kScheduleMinute;
  if (value < 1 || value > static_cast<std::uint64_t>(kMaxOverrideMinute.count())) return kScheduleMinute;
  return std::chrono::milliseconds(static_cast<std::int64_t>(value));
}

std::filesystem::path policy_path_in(const std::filesystem::path& app_data_dir) {
  return app_data_dir / std::string(kPolicyFileName);
}

runner::SourcesReceiver receiver_without_runner() {
  return runner::SourcesReceiver(std::make_shared<runner::SourcesReceiver::Cell>());
}

std::shared_ptr<UpdaterControl> updater_setup(UpdaterSetup setup) {
  auto log = ovik_kl::tracing_logger(kUpdaterLogTarget);
  auto wake = std::make_shared<UpdateWake>();
  auto control = std::make_shared<UpdaterControl>(wake);
  if (setup.keep_control) setup.keep_control(control);

  std::optional<std::string> endpoint = std::move(setup.configured_endpoint);
  // Read in every build; only a build with the override switch on uses it.
  std::optional<std::string> override_url = setup.env ? setup.env("ZELTO_UPDATE_URL") : std::nullopt;
  if (setup.override_switch && override_url && runner::parse_url(*override_url)) endpoint = std::move(override_url);
  if (!endpoint) {
    log->warn("updater: no update endpoint is configured; this copy does not check for updates");
    return control;
  }
  if (!setup.app_data_dir) {
    log->warn("updater: no app data dir ({}); this copy does not check for updates", setup.app_data_dir.error());
    return control;
  }
  const std::filesystem::path policy_path = policy_path_in(*setup.app_data_dir);

  runner::SourcesReceiver sources = setup.runner ? setup.runner->subscribe() : receiver_without_runner();
  std::optional<std::string> minute_text = setup.env ? setup.env("ZELTO_UPDATE_MINUTE_MS") : std::nullopt;
  const std::chrono::milliseconds minute =
      minute_length(setup.override_switch,
                    minute_text ? std::optional<std::string_view>(*minute_text) : std::nullopt);

  std::shared_ptr<UpdaterHost> host = setup.make_host ? setup.make_host(*endpoint, policy_path, control) : nullptr;
  if (!host) {
    log->error("updater: the update host could not be made; this copy does not check for updates");
    return control;
  }
  Policy saved = setup.files ? read_policy(*setup.files, policy_path.string()) : Policy{};
  UpdaterContext context = build_updater_context(std::move(host), setup.clock, std::move(sources), minute,
                                                 setup.running, std::move(saved), wake);
  control_set_state(*control, context.state);
  log->info("updater: reading {}; one schedule minute is {} ms", *endpoint, minute.count());
  if (setup.spawn) setup.spawn(std::move(context));
  return control;
}

}  // namespace zelto::updater
