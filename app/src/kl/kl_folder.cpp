/*
 * Picks the ledger folder from the environment or the account, and prepares it. Folder creation
 * and the ledger's size check go through the given file operations, but the fixture is looked up,
 * copied and given its mode directly on disk.
 */
#include "app/src/kl/kl_folder.hpp"

#include <cerrno>
#include <vector>

#include "app/src/kl/kl_env.hpp"

namespace zelto::kl {
namespace {

namespace fsl = ovik_kl::core::fsl;

// Nothing is trimmed, so a value of blanks counts as set.
std::optional<std::string> non_empty_env(const char* name) {
  auto value = kl_env_text(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::filesystem::path> kl_dirs_from_env() {
  // KL_STATE_DIR=/a gives /a itself, while KL_WORK_DIR=/w alone gives /w/kl.
  if (auto state_dir = non_empty_env("KL_STATE_DIR")) return std::filesystem::path(*state_dir);
  if (auto work_dir = non_empty_env("KL_WORK_DIR")) return std::filesystem::path(*work_dir) / "kl";
  return std::nullopt;
}

std::filesystem::path kl_dir_for_account(const std::filesystem::path& account_folder) {
  if (auto from_env = kl_dirs_from_env()) return *from_env;
  return account_folder / "kl";
}

std::expected<void, std::string> seed_kl_fixture(const std::filesystem::path& folder,
                                                 const std::shared_ptr<fsl::FileOps>& ops) {
  if (std::error_code made = create_private_folders(folder, *ops)) {
    return std::unexpected("knowledge layer state dir: " + folder.string() + ": " + fsl::os_error_text(made));
  }
  auto fixture = non_empty_env("KL_FIXTURE");
  if (!fixture) return {};
  const std::filesystem::path target = folder / kLedgerFileName;
  // A ledger with even one byte is kept, so a later start does not replace recorded rows.
  if (auto info = ops->stat(target.string()); info && info->size > 0) return {};
  std::error_code error;
  if (!std::filesystem::exists(*fixture, error)) return {};
  // An empty log.jsonl may already be there, and without overwrite_existing the copy would fail on
  // it.
  std::filesystem::copy_file(*fixture, target, std::filesystem::copy_options::overwrite_existing, error);
  if (!error) {
    std::filesystem::permissions(target, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 error);
  }
  if (error) return std::unexpected("seed fixture: " + error.message());
  return {};
}

}  // namespace zelto::kl
