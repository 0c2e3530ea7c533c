#include "tellvane/events/loaded_images.hpp"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>

#include <boost/json/object.hpp>

#include "kl/js/hex_text.hpp"

namespace tellvane::events {

namespace {

// The GNU build id of one module from its PT_NOTE segments, or "".
std::string build_id_of(const dl_phdr_info& info) {
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info.dlpi_phdr[i];
    if (header.p_type != PT_NOTE) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(info.dlpi_addr + header.p_vaddr);
    const unsigned char* const end = p + header.p_memsz;
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      ElfW(Nhdr) note;
      std::memcpy(&note, p, sizeof note);
      const unsigned char* name = p + sizeof note;
      const std::size_t name_room = (note.n_namesz + 3u) & ~std::size_t{3};
      const unsigned char* desc = name + name_room;
      const std::size_t desc_room = (note.n_descsz + 3u) & ~std::size_t{3};
      if (desc + note.n_descsz > end) break;
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
        return ovik_kl::js::hex_lower(std::span<const unsigned char>(desc, note.n_descsz));
      }
      p = desc + desc_room;
    }
  }
  return {};
}

// The program's own file name, as a crash record's image names it: the loader gives the
// main program no name, so it comes from the running executable's path, of which only
// the last component leaves the process. A program file replaced while it runs reads
// " (deleted)" after its path; that is no part of its name.
std::string program_file_name() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return {};
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int collect(dl_phdr_info* info, std::size_t, void* out) {
  auto& images = *static_cast<std::vector<LoadedImage>*>(out);
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD) continue;
    low = std::min<std::uint64_t>(low, header.p_vaddr);
    high = std::max<std::uint64_t>(high, header.p_vaddr + header.p_memsz);
  }
  if (high <= low) return 0;
  LoadedImage image;
  image.code_file = info->dlpi_name != nullptr ? info->dlpi_name : "";
  image.image_addr = info->dlpi_addr + low;
  image.image_size = high - low;
  image.code_id = build_id_of(*info);
  images.push_back(std::move(image));
  return 0;
}

}  // namespace

std::string hex_address(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + digits;
}

const std::vector<LoadedImage>& loaded_images() {
  static const std::vector<LoadedImage> images = [] {
    std::vector<LoadedImage> out;
    dl_iterate_phdr(collect, &out);
    // The loader lists the program first, and without a name.
    if (!out.empty() && out.front().code_file.empty()) out.front().code_file = program_file_name();
    return out;
  }();
  return images;
}

boost::json::array debug_images_json() {
  boost::json::array out;
#if defined(__aarch64__)
  constexpr std::string_view kArch = "aarch64";
#else
  constexpr std::string_view kArch = "x86_64";
#endif
  for (const LoadedImage& image : loaded_images()) {
    boost::json::object entry;
    entry["type"] = "elf";
    entry["code_file"] = image.code_file;
    entry["image_addr"] = hex_address(image.image_addr);
    entry["image_size"] = image.image_size;
    if (!image.code_id.empty()) entry["code_id"] = image.code_id;
    entry["arch"] = kArch;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tellvane::events
