#pragma once
// The blocking bodies of the account's file and keyring work: whether this computer holds
// any account data, the old-data step of an opening, and the write of a new session.
// Each runs once on a blocking thread. Shared with the command-line tool: nothing here
// reaches the shell.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/src/account/account_record.hpp"
#include "app/src/account/old_data.hpp"
#include "app/src/secrets/secret_store.hpp"

namespace zelto::account {

/// True at the first entry of `folder` that is a folder (links followed) named by a
/// valid account key; false when there is none or `folder` cannot be listed.
bool any_account_folder(const std::filesystem::path& folder);

/// An account folder exists, or else the old data does.
bool account_data_exists_body(const std::filesystem::path& accounts_folder,
                              const std::optional<old_data::OldDataSource>& old_data_source);

/// `old_data::move_old_data`: whether the old data moved into `account_folder`, or the
/// move's failure.
std::expected<bool, std::string> move_old_account_data_body(const old_data::OldDataSource& source,
                                                            const std::filesystem::path& account_folder,
                                                            const SessionIdentity& identity, bool confirmed,
                                                            const old_data::LegacyAiKeyMove& move_ai_key);

/// {"kind":"bearer","token":<token>}, keys in this order.
boost::json::value session_credential(std::string_view token);

/// Writes the session secret with `meta`; the store's failure text.
std::expected<void, std::string> store_session_body(secrets::SecretStore& store, std::string_view token,
                                                    const secrets::SecretMeta& meta);

}  // namespace zelto::account
