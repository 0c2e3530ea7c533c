#pragma once
// The knowledge-layer folder: which folder holds an account's ledger, how it is created
// (private to the user: 0700), and the development aid that seeds it with a fixture
// ledger.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "app/src/lib/private_folders.hpp"
#include "kl/core/fsl/file_ops.hpp"

namespace zelto::kl {

/// The ledger's and its lock file's names inside the folder.
inline constexpr std::string_view kLedgerFileName = "log.jsonl";
inline constexpr std::string_view kLedgerLockFileName = "log.jsonl.lock";

/// The folder the environment names, read now: KL_STATE_DIR itself when set and not
/// empty, else KL_WORK_DIR joined with "kl" when that is set and not empty, else none.
std::optional<std::filesystem::path> kl_dirs_from_env();

/// `kl_dirs_from_env`, else the account folder joined with "kl".
std::filesystem::path kl_dir_for_account(const std::filesystem::path& account_folder);

/// Creates `folder` and its missing parents, each with mode 0700, through `ops`.
using lib::create_private_folders;

/// Creates the folder ("knowledge layer state dir: " + error on failure); then, when
/// KL_FIXTURE is set and not empty and the folder's log.jsonl is missing or empty, copies
/// the fixture there with mode 0600 ("seed fixture: " + error when that fails). A fixture
/// that does not exist is no error.
std::expected<void, std::string> seed_kl_fixture(
    const std::filesystem::path& folder,
    const std::shared_ptr<ovik_kl::core::fsl::FileOps>& ops = ovik_kl::core::fsl::posix_file_ops());

}  // namespace zelto::kl
