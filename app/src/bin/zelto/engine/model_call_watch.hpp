#pragma once
// The tool's watch over the model calls of its knowledge layer: a model client in front
// of the one the open chose. It tells the user once when a call has gone without its
// answer for a while (the command then waits on the model, not on itself), lowers each
// call's limit to the longest one the environment allows (so a test can make a call run
// out in seconds instead of minutes), and keeps the limit of every call that ran out at
// it, so the command's closing line can say how long the model was given.
//
// The rows a call leaves and the lines the read logs are the worker's and the read's;
// the watch changes none of their bytes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "kl/ai/model_client.hpp"

namespace zelto::cli {

/// How long a call goes without its answer before the user is told.
inline constexpr std::chrono::milliseconds kModelWaitNotice{30000};

/// "ZELTO_MODEL_WAIT_NOTICE_MS": the notice's wait instead of 30 s.
inline constexpr std::string_view kModelWaitNoticeVariable = "ZELTO_MODEL_WAIT_NOTICE_MS";
/// "ZELTO_MODEL_CALL_LIMIT_MS": the longest limit any one call gets (a call's own limit
/// is 30 s and a second per 30 answer tokens).
inline constexpr std::string_view kModelCallLimitVariable = "ZELTO_MODEL_CALL_LIMIT_MS";

struct ModelCallWatchSettings {
  std::chrono::milliseconds notice = kModelWaitNotice;
  /// None: every call keeps its own limit.
  std::optional<std::uint64_t> limit_cap_ms;
  bool operator==(const ModelCallWatchSettings&) const = default;
};

/// Reads the two variables through `env`: each is a count of milliseconds, digits after
/// an optional "+", at least 1; anything else leaves its default.
ModelCallWatchSettings model_call_watch_settings(const std::function<std::optional<std::string>(const char*)>& env);

/// A span of milliseconds as a person reads it: "30 s", "1.5 s", "0.25 s".
std::string seconds_text(std::uint64_t ms);

/// "knowledge layer: the read waits on the model: a call has had no answer for <s>",
/// without its line feed.
std::string model_wait_notice(std::chrono::milliseconds waited);

class ModelCallWatch final : public ovik_kl::ai::ModelClient {
 public:
  /// `notice` is called at most once, with the notice's line, from whichever thread the
  /// waiting call's timer runs on.
  ModelCallWatch(std::shared_ptr<const ovik_kl::ai::ModelClient> inner, ModelCallWatchSettings settings,
                 std::function<void(std::string_view)> notice);

  std::string name() const override { return inner_->name(); }
  std::string model() const override { return inner_->model(); }
  bool is_openai_compatible() const override { return inner_->is_openai_compatible(); }
  boost::asio::awaitable<ovik_kl::ai::RawCallResult> call(boost::json::value request) const override;

  /// The limit the last call of these messages ran out at (its prompt row's key,
  /// "ai-prompts:<hash>"); none when no call of them ran out.
  std::optional<std::uint64_t> ran_out_at_ms(std::string_view prompt_ref) const;

  /// No notice from now on: the command has said its last line.
  void fall_silent();

  struct State;

 private:
  std::shared_ptr<const ovik_kl::ai::ModelClient> inner_;
  ModelCallWatchSettings settings_;
  std::shared_ptr<State> state_;
};

}  // namespace zelto::cli
