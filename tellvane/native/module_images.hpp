#pragma once
// Module identity in crash dumps: code identifiers, the paths of module files of the
// crashed run on this computer, the build identifier and lowest load address of an
// object file, the check that a file on disk is the module that was loaded, and the
// debug image a native-crash event carries.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tellvane {

/// The crashed run's bundle root and this run's; module paths are mapped only when both
/// are present.
struct BundleRoots {
  std::optional<std::string> recorded;
  std::optional<std::string> current;
};

/// The image of one module in the crashed address space.
struct ImageSpan {
  std::optional<std::string> code_id;  // as the dump gives it, not yet normalised
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

/// The one debug image of a native-crash event.
struct CrashImage {
  std::string type;     // "elf" or "macho"
  std::string code_id;  // normalised
  std::string arch;
  std::string code_file;  // last path component only
  std::uint64_t image_addr = 0;
  std::uint64_t image_size = 0;
};

/// Opens a module file for the check; the descriptor or -1. Tests count through it.
using ModuleFileOpener = std::function<int(const std::string& path)>;

/// The opener of module files: read-only, non-blocking, never through a symbolic link,
/// close-on-exec.
int open_module_file(const std::string& path);

/// Module files above this size are not read.
inline constexpr std::uint64_t kMaxModuleFileBytes = 4ull << 30;

/// The code identifier in a dump module's CodeView record: an ELF build id as lower-case
/// hex (none when it is empty or all zero), a PDB 7.0 GUID as capitalised hyphenated
/// text, none for any other record. `swapped`: the dump is in the other byte order.
std::optional<std::string> module_code_id(std::string_view record, bool swapped);

/// Every "-" removed and A-Z lower-cased; every other character kept.
std::string fold_code_id_text(std::string_view text);

std::string remap_bundle_path(const std::string& path, const BundleRoots& roots);

/// The build identifier bytes of an ELF (GNU build-id note) or Mach-O (UUID command)
/// file; none for every other format and for a malformed file.
std::optional<std::string> object_identifier(std::string_view file);

/// The lowest virtual address among the segments that occupy bytes in the file; 0 when
/// there is none or the format is not ELF or Mach-O.
std::uint64_t lowest_load_address(std::string_view file);

/// A module file that matched: its open descriptor (owned by the receiver) and its
/// lowest load address.
struct MatchedModuleFile {
  int fd = -1;
  std::uint64_t lowest_load_address = 0;
};

/// Opens the (mapped) module file once, maps it read-only and compares its identifier
/// with `expected`; on a match the descriptor stays open for the symboliser.
std::optional<MatchedModuleFile> open_matching_module_file(const std::string& code_file, std::string_view expected,
                                                           const BundleRoots& roots, const ModuleFileOpener& opener);

/// Whether the file on disk is the crashed module's; on a match its lowest load address.
std::optional<std::uint64_t> match_module_file(const std::string& code_file, std::string_view expected,
                                               const BundleRoots& roots);

/// "x86_64", "aarch64" and the rest of the processor-architecture table; "unknown".
std::string crash_arch_name(std::uint32_t processor_architecture);

/// The text after the last "/" or "\" (the whole text when it has neither).
std::string code_file_name(std::string_view path);

}  // namespace tellvane
