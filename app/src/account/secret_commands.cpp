/*
 * Answers the page's requests about stored secrets. A request comes in as a command name with a
 * JSON object, has its arguments checked, and then runs as a coroutine that first asks whether the
 * context allows the Keychain and only then sends the keyring work to the blocking pool. The
 * store's functions come from the shared `AccountApp`, and a missing one is answered with an error
 * text. Failures of each stage end in the one variant `SecretCommandError`. Changing the stored
 * session also acts on the account, but only after the store has reported success.
 */
#include "app/src/account/secret_commands.hpp"

#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/src/account/stored_session.hpp"
#include "app/src/lib/command_arguments.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "kl/core/trace.hpp"

namespace zelto::account {

namespace asio = boost::asio;

namespace {

/// The seam a program left out: only a wiring fault reaches the page with this.
constexpr std::string_view kStoreNotManaged = "the secret store is not managed";

// The gate that all four commands pass before they touch the keyring. The refusal stays a
// `NotAvailable` inside the variant, so a caller can tell it from a failure text.
std::expected<void, SecretCommandError> keychain_available(const AccountApp& app) {
  auto available = context::check_available(app.context.get(), context::OptionalPart::keychain);
  if (!available) return std::unexpected(SecretCommandError(std::move(available.error())));
  return {};
}

/// Runs a store operation on the blocking pool: its value, its error text as the message,
/// or "secret task failed: " + the text of a job that did not finish.
template <class T>
asio::awaitable<std::expected<T, SecretCommandError>> keychain_job(const AccountApp& app,
                                                                  std::function<std::expected<T, std::string>()> job) {
  auto outcome = co_await on_blocking(app, std::move(job));
  // Failure comes in two layers: the outer one when the job itself did not finish, the inner one
  // when it finished and the store refused. The outer has to be looked at first, because without
  // it there is no inner result to read.
  if (!outcome) co_return std::unexpected(SecretCommandError("secret task failed: " + outcome.error()));
  if (!*outcome) co_return std::unexpected(SecretCommandError(std::move(outcome->error())));
  // A void result holds nothing to move out, so it needs a branch of its own; the other branch
  // unwraps both layers.
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, SecretCommandError>();
  } else {
    co_return std::move(**outcome);
  }
}

boost::json::object meta_json(const secrets::SecretMeta& meta) {
  boost::json::object object;
  for (const auto& [key, value] : meta) object[key] = value;
  return object;
}

SecretCommandError argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return SecretArgumentError{lib::invalid_args_text(command, key, reason)};
}

// Presence and kind are the only checks here, so an empty text passes as a name.
std::expected<std::string, SecretCommandError> name_argument(std::string_view command,
                                                             const boost::json::object& args) {
  const auto* found = args.if_contains("name");
  if (found == nullptr) return std::unexpected(argument_error(command, "name", "the argument is missing"));
  if (!found->is_string()) return std::unexpected(argument_error(command, "name", "expected a text"));
  return std::string(found->get_string());
}

// All or nothing: the first member that is not a text refuses the whole object, so {"a": "1", "b":
// 2} is an error and "a" is not kept. An empty object is accepted, a missing one is not.
std::expected<secrets::SecretMeta, SecretCommandError> meta_argument(const boost::json::object& args) {
  const auto* found = args.if_contains("meta");
  if (found == nullptr) return std::unexpected(argument_error("secret_set", "meta", "the argument is missing"));
  if (!found->is_object()) return std::unexpected(argument_error("secret_set", "meta", "expected an object of texts"));
  secrets::SecretMeta meta;
  for (const auto& member : found->get_object()) {
    if (!member.value().is_string()) {
      return std::unexpected(argument_error("secret_set", "meta", "expected an object of texts"));
    }
    meta[std::string(member.key())] = std::string(member.value().get_string());
  }
  return meta;
}

}  // namespace

asio::awaitable<SecretCommandResult> keyring_status(const AccountApp& app) {
  if (auto available = keychain_available(app); !available) co_return std::unexpected(std::move(available.error()));
  // A probe set in the program replaces the keyring's own. It returns a plain state, so the only
  // failure handled below is a job that did not finish.
  std::function<secrets::KeyringState()> probe = app.keyring_probe ? app.keyring_probe : secrets::keyring_probe;
  auto state = co_await on_blocking(app, std::move(probe));
  if (!state) co_return std::unexpected(SecretCommandError("keyring probe failed: " + state.error()));
  boost::json::object answer;
  answer["state"] = secrets::keyring_state_wire_value(*state);
  co_return answer;
}

asio::awaitable<SecretCommandResult> secret_status(const AccountApp& app, std::string name) {
  if (auto available = keychain_available(app); !available) co_return std::unexpected(std::move(available.error()));
  using Read = std::expected<std::optional<secrets::StoredSecret>, std::string>;
  // The type is written out because `keychain_job` deduces its result type from the
  // `std::function`, which a bare lambda would not allow. The captured `name` lives in this
  // coroutine's frame, which stays in place while the job is awaited.
  std::function<Read()> read = [&app, &name]() -> Read {
    if (!app.secrets) return std::unexpected(std::string(kStoreNotManaged));
    return app.secrets->read_secret(name);
  };
  auto stored = co_await keychain_job(app, std::move(read));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  boost::json::object answer;
  answer["configured"] = stored->has_value();
  // The page tells a secret without metadata by the missing key, never by an empty object.
  if (*stored && !(*stored)->meta.empty()) answer["meta"] = meta_json((*stored)->meta);
  co_return answer;
}

asio::awaitable<SecretCommandResult> secret_set(const AccountApp& app, std::string name, boost::json::value credential,
                                                secrets::SecretMeta meta) {
  if (auto available = keychain_available(app); !available) co_return std::unexpected(std::move(available.error()));
  const bool session = name == secrets::kSessionSecret;
  if (session) {
    // The account code records the session's account in these; the page never does.
    meta.erase("account");
    meta.erase("email");
  }
  std::function<std::expected<void, std::string>()> write = [&]() -> std::expected<void, std::string> {
    if (!app.write_secret) return std::unexpected(std::string(kStoreNotManaged));
    return app.write_secret(name, credential, meta);
  };
  if (auto written = co_await keychain_job(app, std::move(write)); !written) {
    co_return std::unexpected(std::move(written.error()));
  }
  // Reached only after a successful write, so no account lookup starts for a session that was not
  // stored.
  if (session) {
    auto executor = co_await asio::this_coro::executor;
    // The task runs detached on this coroutine's executor. The completion handler is where a fault
    // of it surfaces, hence the log line there.
    asio::co_spawn(executor, account_task(app, false), [](std::exception_ptr fault) {
      if (!fault) return;
      ovik_kl::tracing_logger(kAccountLogTarget)
          ->error("account: the lookup of the new session's account ended by a fault: {}", task_failure_text(fault));
    });
  }
  co_return boost::json::value(nullptr);
}

asio::awaitable<SecretCommandResult> secret_delete(const AccountApp& app, std::string name) {
  if (auto available = keychain_available(app); !available) co_return std::unexpected(std::move(available.error()));
  std::function<std::expected<void, std::string>()> erase = [&]() -> std::expected<void, std::string> {
    if (!app.delete_secret) return std::unexpected(std::string(kStoreNotManaged));
    return app.delete_secret(name);
  };
  // A failed deletion leaves here, before the account is touched, so an open account stays open.
  if (auto deleted = co_await keychain_job(app, std::move(erase)); !deleted) {
    co_return std::unexpected(std::move(deleted.error()));
  }
  if (name == secrets::kSessionSecret) {
    // The sign-out: it waits for an open or a switch in progress, and they wait for it.
    if (app.account) {
      // `held` lives to the end of this block, so the lock covers the whole close.
      auto held = co_await app.account->account_lock().lock();
      co_await kl_close_for_account_change(app);
    } else {
      co_await stop_account_work(app.work);
    }
  }
  co_return boost::json::value(nullptr);
}

asio::awaitable<std::optional<SecretCommandResult>> run_secret_command(std::string_view command, const AccountApp& app,
                                                                       const boost::json::object& args) {
  if (command == "keyring_status") co_return co_await keyring_status(app);
  // An unknown command has to leave before the argument checks; otherwise it would be answered
  // with an argument error instead of none.
  if (command != "secret_status" && command != "secret_set" && command != "secret_delete") co_return std::nullopt;
  auto name = name_argument(command, args);
  if (!name) co_return SecretCommandResult(std::unexpected(std::move(name.error())));
  if (command == "secret_status") co_return co_await secret_status(app, std::move(*name));
  if (command == "secret_delete") co_return co_await secret_delete(app, std::move(*name));
  // Any JSON value will do as the credential, null included; only a missing member is refused.
  const auto* credential = args.if_contains("credential");
  if (credential == nullptr) {
    co_return SecretCommandResult(std::unexpected(argument_error(command, "credential", "the argument is missing")));
  }
  auto meta = meta_argument(args);
  if (!meta) co_return SecretCommandResult(std::unexpected(std::move(meta.error())));
  co_return co_await secret_set(app, std::move(*name), *credential, std::move(*meta));
}

}  // namespace zelto::account
