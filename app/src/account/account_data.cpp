/*
 * Looks for account data on disk and shapes the session secret, in plain blocking calls that
 * expect the caller to choose the thread.
 */
#include "app/src/account/account_data.hpp"

#include <boost/json/object.hpp>

namespace zelto::account {

bool any_account_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return false;
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return false;
    // An entry whose status cannot be read, or a link to nothing, is skipped and the search goes
    // on; its error is kept apart from the listing's own.
    std::error_code look;
    if (!std::filesystem::is_directory(entries->path(), look)) continue;
    // An account key is ASCII, so a name that is one is valid UTF-8 as well.
    if (auth::is_account_key(entries->path().filename().native())) return true;
  }
  return false;
}

bool account_data_exists_body(const std::filesystem::path& accounts_folder,
                              const std::optional<old_data::OldDataSource>& old_data_source) {
  // The old data's paths are probed only when no account folder was found, and a missing source
  // counts as no old data.
  if (any_account_folder(accounts_folder)) return true;
  return old_data_source && old_data::any_path_exists(*old_data_source);
}

std::expected<bool, std::string> move_old_account_data_body(const old_data::OldDataSource& source,
                                                            const std::filesystem::path& account_folder,
                                                            const SessionIdentity& identity, bool confirmed,
                                                            const old_data::LegacyAiKeyMove& move_ai_key) {
  return old_data::move_old_data(source, account_folder, identity, confirmed, move_ai_key);
}

boost::json::value session_credential(std::string_view token) {
  // The object keeps its keys in the order they are inserted, so these two assignments fix the
  // order in the stored value. The token is taken as it comes: an empty one is stored as an empty
  // string.
  boost::json::object credential;
  credential["kind"] = "bearer";
  credential["token"] = token;
  return credential;
}

std::expected<void, std::string> store_session_body(secrets::SecretStore& store, std::string_view token,
                                                    const secrets::SecretMeta& meta) {
  // The token goes into the credential while the identity travels separately in `meta`.
  return store.write_secret("session", session_credential(token), meta);
}

}  // namespace zelto::account
