#pragma once
// Opening the signed-in account's knowledge layer: the open at an account folder, the
// open task with its loop of attempts (retried while another copy holds the ledger or the
// disk fails for a while, given up at once on a refused permission), installing the
// engine only while the account is still the one it was opened for, and giving an open
// engine a model, or taking it away, without a re-open.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/src/kl/kl_app.hpp"
#include "app/src/kl/kl_state.hpp"

namespace zelto::kl {

/// The error of an attempt that finds the generation moved on.
inline constexpr std::string_view kKlAccountChangedText = "The account changed while Zelto opened the knowledge layer.";

/// One open, a loop of attempts for `generation` with the AI key of `credential`. Each
/// attempt builds the model anew (outside the switch lock), then under the switch lock
/// either gives an open engine that model, or runs the open body on the blocking pool
/// and installs its engine. A failure is retried by the holder's retry policy while its
/// retry flag is set; a give-up leaves the slot `Failed` with the text. An open whose
/// generation is no longer current, or that finds no account folder, returns its error
/// without touching the slot and without a log line.
boost::asio::awaitable<std::expected<void, std::string>> kl_open(std::shared_ptr<KlState> state,
                                                                 std::uint64_t generation,
                                                                 std::optional<std::string> credential);

/// The open task: `kl_open`, the "open (with a model)" or "open (keyless)" line, and the
/// append-event bridge over the open engine while `generation` is still current.
boost::asio::awaitable<void> kl_open_task(KlApp app, std::shared_ptr<KlState> state, std::uint64_t generation,
                                          std::optional<std::string> credential);

/// Starts `kl_open_task` on the holder's runtime and lets it run on its own.
void spawn_kl_open_task(const KlApp& app, std::shared_ptr<KlState> state, std::uint64_t generation,
                        std::optional<std::string> credential);

/// The open at an account folder, from its second step on (what sign-in and an account
/// switch run themselves): under the switch lock the slot becomes `Opening`, the folder
/// `kl_dir_for_account` of the account folder and the generation rises; an engine the
/// slot held is stopped; then the open task starts with the credential "ai". The
/// lost-hold text when the holder's locks are poisoned.
boost::asio::awaitable<std::expected<void, std::string>> kl_start_open(const KlApp& app,
                                                                       std::shared_ptr<KlState> state,
                                                                       const std::filesystem::path& account_folder);

/// `kl_start_open` on the registered holder; the could-not-find text without one.
boost::asio::awaitable<std::expected<void, std::string>> open_engine(const KlApp& app,
                                                                     const std::filesystem::path& account_folder);

/// Waits, without a bound, until an engine is open (success) or the slot holds a text
/// (the error); polls every 200 ms for the first 10 s and every second after, and logs
/// "sources: still waiting for the knowledge layer (<n> s)" every 60 s.
boost::asio::awaitable<std::expected<void, std::string>> wait_for_knowledge_layer(const KlApp& app);

}  // namespace zelto::kl
