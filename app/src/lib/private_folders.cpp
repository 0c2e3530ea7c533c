#include "app/src/lib/private_folders.hpp"

#include <vector>

namespace zelto::lib {

std::error_code create_private_folders(const std::filesystem::path& folder, ovik_kl::core::fsl::FileOps& ops) {
  return create_folders(folder, ops, kPrivateFolderMode);
}

std::error_code create_folders(const std::filesystem::path& folder, ovik_kl::core::fsl::FileOps& ops, unsigned mode) {
  // The missing part of the path, innermost first.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder.lexically_normal(); !at.empty(); at = at.parent_path()) {
    auto info = ops.stat(at.string());
    if (info) {
      if (!info->folder) return std::make_error_code(std::errc::not_a_directory);
      break;
    }
    if (info.error() != std::errc::no_such_file_or_directory) return info.error();
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code made = ops.make_folder(it->string(), mode);
    // Another process may create the same folder in between.
    if (made && made != std::errc::file_exists) return made;
  }
  return {};
}

}  // namespace zelto::lib
