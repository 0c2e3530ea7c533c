/*
 * Collects managed states into the records that the briefing notice and the push channel start
 * from. The two setups treat a missing runtime differently: the push channel returns early, while
 * the briefing notice is still called, with a null runner. The push channel state links setup and
 * wake, since setup registers it with the application and a later wake looks it up there.
 */
#include "app/src/shell/desktop_mail_tasks.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/src/account/keychain_reader.hpp"
#include "app/src/briefing/briefing_notice_check.hpp"
#include "app/src/channel/push_channel.hpp"
#include "app/src/lib/event_sink.hpp"
#include "app/src/lib/gate_config.hpp"
#include "app/src/net/credential_rules.hpp"
#include "app/src/secrets/secret_reader.hpp"
#include "app/src/shell/desktop_notifications.hpp"
#include "app/src/shell/program_runtime.hpp"
#include "app/src/store/state_db.hpp"
#include "app/src/store/state_db_store.hpp"
#include "connectors/runner/runner.hpp"

namespace zelto::shell {

namespace {

// The push channel reads the stored session anew before every connection, so each read
// gets a reader of its own and nothing is kept between them.
class FreshSessionReader final : public email::KeychainReader {
 public:
  FreshSessionReader(std::shared_ptr<account::SessionSource> source,
                     std::shared_ptr<ovik_kl::engine::BlockingPool> blocking)
      : source_(std::move(source)), blocking_(std::move(blocking)) {}

  // The local shared pointer stays in the coroutine frame until the awaited read has finished, so
  // the reader outlives any suspension of its own read.
  boost::asio::awaitable<email::SessionRead> session_bearer() const override {
    std::shared_ptr<account::KeychainReader> reader = account::KeychainReader::create(source_, blocking_);
    auto reading = reader->session_bearer();
    co_return co_await std::move(reading);
  }

 private:
  std::shared_ptr<account::SessionSource> source_;
  std::shared_ptr<ovik_kl::engine::BlockingPool> blocking_;
};

lib::ResourceFolder resources_of(const webshell::App& app) {
  if (auto folder = app.resource_dir()) return std::move(*folder);
  return std::nullopt;
}

}  // namespace

void desktop_briefing_notice_setup(const webshell::App& app) {
  auto runner = app.states().try_get<runner::Runner>();
  auto holder = app.states().try_get<store::StateDb>();
  auto runtime = app.states().try_get<ProgramRuntime>();
  // Without a runtime there is no executor for the notice, so the runner is dropped too and the
  // start function takes its path for a missing runner.
  if (!runtime) runner.reset();
  std::shared_ptr<runner::StateStore> store;
  if (holder) store = std::make_shared<store::StateDbStateStore>(holder);
  briefing::BriefingNoticeOutlets outlets;
  outlets.notifier = freedesktop_notifier(app.config().product_name);
  outlets.events = app.states().try_get<lib::EventSink>();
  briefing::start_briefing_notice(runner, std::move(store), std::move(outlets),
                                  runtime ? runtime->executor : boost::asio::any_io_executor());
}

void desktop_push_channel_setup(const webshell::App& app) {
  auto runtime = app.states().try_get<ProgramRuntime>();
  if (!runtime) return;
  auto state = app.states().try_get<channel::PushChannelState>();
  if (!state) {
    state = std::make_shared<channel::PushChannelState>();
    // Registered before the channel starts, so that a wake right after the start already reaches
    // the state the channel runs with. The registry needs its own share, as the local pointer is
    // moved into the channel below.
    app.manage(state);
  }
  channel::PushChannelApp channel;
  // An empty CLOUD_AUTH_URL counts as unset; the address is fixed from here on.
  channel.cloud_auth_url = lib::cloud_auth_url(lib::cloud_auth_url_env(), resources_of(app));
  channel.local_cloud = net::cloud_base_url();
  channel.keychain = std::make_shared<FreshSessionReader>(
      account::read_stored_session_bearer(secrets::process_secret_reader()), runtime->blocking);
  channel.events = app.states().try_get<lib::EventSink>();
  // Looks the runner up at each call, so one managed after this setup is still found; null while
  // there is none.
  channel.runner = [app] { return app.states().try_get<runner::Runner>(); };
  channel.state = std::move(state);
  channel::push_channel_setup(std::move(channel), runtime->executor);
}

void desktop_push_channel_wake(const webshell::App& app) {
  // The temporary shared pointer lives until the end of this statement, which keeps the raw
  // pointer valid during the call.
  channel::push_channel_wake(app.states().try_get<channel::PushChannelState>().get());
}

}  // namespace zelto::shell
