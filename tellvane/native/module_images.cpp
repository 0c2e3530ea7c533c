/*
 * Ties a module named in a crash dump to a file on disk by its code identifier. Identifiers come
 * from two sides: module_code_id reads one from a dump's CodeView record, and object_identifier
 * reads one from the bytes of an ELF or Mach-O file. open_matching_module_file compares the two
 * after folding, so dashes and letter case do not matter, and hands out the open file with its
 * lowest load address. The parsers read through View, which range-checks numbers and turns them
 * into host byte order. A file that cannot be opened or parsed ends as no match, without a reason.
 */
#include "tellvane/native/module_images.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>

#include "kl/js/hex_text.hpp"
#include "kl/js/ascii_case.hpp"
#include "tellvane/native/minidump_format.hpp"

namespace tellvane {

namespace module_images_detail {

class View {
 public:
  View(std::string_view bytes, bool big) : bytes_(bytes), big_(big) {}
  template <class T>
  std::optional<T> get(std::uint64_t at) const {
    if (at > bytes_.size() || sizeof(T) > bytes_.size() - at) return std::nullopt;
    T v;
    std::memcpy(&v, bytes_.data() + at, sizeof(T));
    if (big_ != (std::endian::native == std::endian::big)) v = std::byteswap(v);
    return v;
  }
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= bytes_.size() && n <= bytes_.size() - at; }
  // Callers must have checked the range, as substr throws when `at` is past the end and silently
  // shortens an n that is too large.
  std::string_view slice(std::uint64_t at, std::uint64_t n) const { return bytes_.substr(at, n); }

 private:
  std::string_view bytes_;
  bool big_;
};

// The descriptor of the first GNU build-id note in [at, at + size); a malformed note
// area ends the search (returns an empty optional with `malformed` set).
std::optional<std::string> build_id_note(const View& v, std::uint64_t at, std::uint64_t size, std::uint64_t align,
                                         bool& malformed) {
  if (!v.has(at, size)) {
    malformed = true;
    return std::nullopt;
  }
  // Smaller alignments count as 4. `round` masks with align - 1, so align must be a power of two;
  // elf_identifier passes 4 or 8.
  if (align < 4) align = 4;
  const std::uint64_t start = at;
  const std::uint64_t end = at + size;
  // Name and descriptor are padded to the note area's alignment, counted from its start.
  auto round = [align, start](std::uint64_t offset) { return start + (((offset - start) + align - 1) & ~(align - 1)); };
  while (at < end) {
    if (end - at < 12) {
      malformed = true;
      return std::nullopt;
    }
    const std::uint32_t namesz = *v.get<std::uint32_t>(at);
    const std::uint32_t descsz = *v.get<std::uint32_t>(at + 4);
    const std::uint32_t type = *v.get<std::uint32_t>(at + 8);
    const std::uint64_t name_at = at + 12;
    // With align 8, a 4-byte name and a 20-byte descriptor, the first note has its descriptor at
    // offset 16 of the area, and the next note starts at 40 rather than 36.
    const std::uint64_t desc_at = round(name_at + namesz);
    const std::uint64_t next = round(desc_at + descsz);
    if (desc_at > end || descsz > end - desc_at) {
      malformed = true;
      return std::nullopt;
    }
    if (type == 3 && namesz == 4 && v.slice(name_at, 4) == std::string_view("GNU\0", 4)) {
      return std::string(v.slice(desc_at, descsz));
    }
    at = next;
  }
  return std::nullopt;
}

struct ElfLayout {
  bool is64 = false;
  bool big = false;
};

// The size limits are the ELF header sizes, 52 bytes for 32-bit and 64 for 64-bit files, and they
// make the unchecked header reads in elf_identifier and elf_lowest valid.
std::optional<ElfLayout> elf_layout(std::string_view file) {
  if (file.size() < 52 || file.substr(0, 4) != std::string_view("\x7f" "ELF", 4)) return std::nullopt;
  ElfLayout layout;
  if (file[4] == 1) layout.is64 = false;
  else if (file[4] == 2) layout.is64 = true;
  else return std::nullopt;
  if (file[5] == 1) layout.big = false;
  else if (file[5] == 2) layout.big = true;
  else return std::nullopt;
  if (layout.is64 && file.size() < 64) return std::nullopt;
  return layout;
}

// Looks for the build id in the section headers when there are any, otherwise in the program
// headers. A file with sections but no build-id note gives none; the program headers are not tried
// then.
std::optional<std::string> elf_identifier(std::string_view file, ElfLayout layout) {
  const View v(file, layout.big);
  const bool w = layout.is64;
  const std::uint64_t shoff = w ? *v.get<std::uint64_t>(0x28) : *v.get<std::uint32_t>(0x20);
  const std::uint16_t shentsize = *v.get<std::uint16_t>(w ? 0x3a : 0x2e);
  const std::uint16_t shnum = *v.get<std::uint16_t>(w ? 0x3c : 0x30);
  const std::uint64_t phoff = w ? *v.get<std::uint64_t>(0x20) : *v.get<std::uint32_t>(0x1c);
  const std::uint16_t phentsize = *v.get<std::uint16_t>(w ? 0x36 : 0x2a);
  const std::uint16_t phnum = *v.get<std::uint16_t>(w ? 0x38 : 0x2c);
  bool malformed = false;
  if (shoff != 0 && shnum != 0) {
    if (shentsize < (w ? 64 : 40)) return std::nullopt;
    for (std::uint16_t i = 0; i < shnum; ++i) {
      const std::uint64_t at = shoff + static_cast<std::uint64_t>(i) * shentsize;
      if (!v.has(at, shentsize)) return std::nullopt;
      if (*v.get<std::uint32_t>(at + 4) != 7) continue;  // SHT_NOTE
      const std::uint64_t offset = w ? *v.get<std::uint64_t>(at + 0x18) : *v.get<std::uint32_t>(at + 0x10);
      const std::uint64_t size = w ? *v.get<std::uint64_t>(at + 0x20) : *v.get<std::uint32_t>(at + 0x14);
      const std::uint64_t align = w ? *v.get<std::uint64_t>(at + 0x30) : *v.get<std::uint32_t>(at + 0x20);
      auto id = build_id_note(v, offset, size, align == 8 ? 8 : 4, malformed);
      // A malformed note area ends the search with no identifier, even if later sections would
      // have one.
      if (id || malformed) return id;
    }
    return std::nullopt;
  }
  if (phentsize < (w ? 56 : 32)) return std::nullopt;
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::uint64_t at = phoff + static_cast<std::uint64_t>(i) * phentsize;
    if (!v.has(at, phentsize)) return std::nullopt;
    if (*v.get<std::uint32_t>(at) != 4) continue;  // PT_NOTE
    const std::uint64_t offset = w ? *v.get<std::uint64_t>(at + 0x08) : *v.get<std::uint32_t>(at + 0x04);
    const std::uint64_t size = w ? *v.get<std::uint64_t>(at + 0x20) : *v.get<std::uint32_t>(at + 0x10);
    const std::uint64_t align = w ? *v.get<std::uint64_t>(at + 0x30) : *v.get<std::uint32_t>(at + 0x1c);
    auto id = build_id_note(v, offset, size, align == 8 ? 8 : 4, malformed);
    if (id || malformed) return id;
  }
  return std::nullopt;
}

// Smallest address of a PT_LOAD segment that has bytes in the file. The result is also 0 when no
// such segment is found or the entry size is too small, so callers cannot tell these cases apart.
std::uint64_t elf_lowest(std::string_view file, ElfLayout layout) {
  const View v(file, layout.big);
  const bool w = layout.is64;
  const std::uint64_t phoff = w ? *v.get<std::uint64_t>(0x20) : *v.get<std::uint32_t>(0x1c);
  const std::uint16_t phentsize = *v.get<std::uint16_t>(w ? 0x36 : 0x2a);
  const std::uint16_t phnum = *v.get<std::uint16_t>(w ? 0x38 : 0x2c);
  if (phentsize < (w ? 56 : 32)) return 0;
  std::optional<std::uint64_t> lowest;
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::uint64_t at = phoff + static_cast<std::uint64_t>(i) * phentsize;
    if (!v.has(at, phentsize)) break;
    if (*v.get<std::uint32_t>(at) != 1) continue;  // PT_LOAD
    const std::uint64_t vaddr = w ? *v.get<std::uint64_t>(at + 0x10) : *v.get<std::uint32_t>(at + 0x08);
    const std::uint64_t filesz = w ? *v.get<std::uint64_t>(at + 0x20) : *v.get<std::uint32_t>(at + 0x10);
    if (filesz != 0 && (!lowest || vaddr < *lowest)) lowest = vaddr;
  }
  return lowest.value_or(0);
}

struct MachLayout {
  bool is64 = false;
  bool big = false;
};

std::optional<MachLayout> mach_layout(std::string_view file) {
  if (file.size() < 28) return std::nullopt;
  std::uint32_t magic;
  std::memcpy(&magic, file.data(), 4);
  const bool native_big = std::endian::native == std::endian::big;
  for (const bool big : {false, true}) {
    // The file's order is the one in which the magic reads right. On a little-endian host a
    // big-endian 64-bit file reads as 0xcffaedfe first and matches 0xfeedfacf in the second round.
    const std::uint32_t m = big != native_big ? std::byteswap(magic) : magic;
    if (m == 0xfeedface) return MachLayout{false, big};
    if (m == 0xfeedfacf) return file.size() >= 32 ? std::optional(MachLayout{true, big}) : std::nullopt;
  }
  return std::nullopt;
}

// Walks the load commands; `visit` returns true to stop.
template <class Visit>
void mach_commands(std::string_view file, MachLayout layout, Visit visit) {
  const View v(file, layout.big);
  const std::uint32_t ncmds = *v.get<std::uint32_t>(16);
  const std::uint32_t sizeofcmds = *v.get<std::uint32_t>(20);
  std::uint64_t at = layout.is64 ? 32 : 28;
  // mach_layout has ensured that the header fits, so the subtraction cannot wrap. Taking the
  // smaller value keeps `left` within the file even when sizeofcmds is too large.
  std::uint64_t left = std::min<std::uint64_t>(sizeofcmds, file.size() - at);
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    if (left < 8) return;
    const std::uint32_t cmd = *v.get<std::uint32_t>(at);
    const std::uint32_t cmdsize = *v.get<std::uint32_t>(at + 4);
    // A size of 0 would stall the walk and one over `left` would leave the command area, so bad
    // sizes end it. Visitors can rely on cmdsize bytes being present.
    if (cmdsize < 8 || cmdsize > left) return;
    if (visit(v, cmd, at, cmdsize)) return;
    at += cmdsize;
    left -= cmdsize;
  }
}

std::string hex_upper(std::uint64_t v, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 15];
  return out;
}

}  // namespace module_images_detail

std::optional<std::string> module_code_id(std::string_view record, bool swapped) {
  using module_images_detail::hex_upper;
  // `swapped` is relative to the host, while View wants the file's order: big when a big-endian
  // host is not swapped or a little-endian one is.
  const module_images_detail::View b(record, (std::endian::native == std::endian::big) != swapped);
  const auto signature = b.get<std::uint32_t>(0);
  if (!signature) return std::nullopt;
  if (*signature == minidump::kCvSignatureElf) {
    const std::string_view id = record.substr(4);
    // A record with only the signature, or with an id of zero bytes alone, counts as having no
    // identifier.
    if (id.empty() || id.find_first_not_of('\0') == std::string_view::npos) return std::nullopt;
    return ovik_kl::js::hex_lower(id);
  }
  if (*signature == minidump::kCvSignaturePdb70 && record.size() >= 24) {
    // The first three GUID fields are numbers in the dump's byte order, the last 8 are plain
    // bytes. Fields 0x12345678, 0x9abc, 0xdef0 and bytes 1 to 8 give
    // 12345678-9ABC-DEF0-0102-030405060708. The 4 bytes after the GUID must be present but are not
    // used.
    std::string text = hex_upper(*b.get<std::uint32_t>(4), 8) + "-" + hex_upper(*b.get<std::uint16_t>(8), 4) + "-" +
                       hex_upper(*b.get<std::uint16_t>(10), 4) + "-";
    for (std::size_t i = 0; i < 8; ++i) {
      if (i == 2) text += "-";
      text += hex_upper(static_cast<unsigned char>(record[12 + i]), 2);
    }
    return text;
  }
  return std::nullopt;
}

// O_NONBLOCK keeps the open from hanging when the path is a FIFO, and O_NOFOLLOW refuses a
// symbolic link as the last path component.
int open_module_file(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); }

std::string fold_code_id_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '-') out.push_back(ovik_kl::js::ascii_lower(c));
  }
  return out;
}

std::string remap_bundle_path(const std::string& path, const BundleRoots& roots) {
  if (!roots.recorded || !roots.current) return path;
  const std::string& root = *roots.recorded;
  // The slash test keeps a sibling out: with root /app/one, /app/one/lib.so is moved but
  // /app/one2/lib.so is not.
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/') {
    return *roots.current + path.substr(root.size());
  }
  return path;
}

std::optional<std::string> object_identifier(std::string_view file) {
  using namespace module_images_detail;
  if (auto elf = elf_layout(file)) return elf_identifier(file, *elf);
  if (auto mach = mach_layout(file)) {
    std::optional<std::string> id;
    mach_commands(file, *mach, [&](const View& v, std::uint32_t cmd, std::uint64_t at, std::uint32_t size) {
      if (cmd != 0x1b || size < 24) return false;
      id = std::string(v.slice(at + 8, 16));
      return true;
    });
    return id;
  }
  return std::nullopt;
}

std::uint64_t lowest_load_address(std::string_view file) {
  using namespace module_images_detail;
  if (auto elf = elf_layout(file)) return elf_lowest(file, *elf);
  if (auto mach = mach_layout(file)) {
    std::optional<std::uint64_t> lowest;
    mach_commands(file, *mach, [&](const View& v, std::uint32_t cmd, std::uint64_t at, std::uint32_t size) {
      std::uint64_t vaddr = 0, filesize = 0;
      if (cmd == 0x1 && size >= 56) {
        vaddr = *v.get<std::uint32_t>(at + 24);
        filesize = *v.get<std::uint32_t>(at + 36);
      } else if (cmd == 0x19 && size >= 72) {
        vaddr = *v.get<std::uint64_t>(at + 24);
        filesize = *v.get<std::uint64_t>(at + 48);
      } else {
        return false;
      }
      // Segments without file bytes, such as __PAGEZERO at address 0, must not count, or the
      // result would be 0 for ordinary executables. Returning false keeps the walk going, since a
      // later segment may lie lower.
      if (filesize != 0 && (!lowest || vaddr < *lowest)) lowest = vaddr;
      return false;
    });
    return lowest.value_or(0);
  }
  return 0;
}

// On success the caller owns the descriptor in the result and must close it; when an opened file
// does not match, it is closed here.
std::optional<MatchedModuleFile> open_matching_module_file(const std::string& code_file, std::string_view expected,
                                                           const BundleRoots& roots, const ModuleFileOpener& opener) {
  auto valid = [](const std::string& t) {
    // Accepts 32 to 64 lowercase hex digits, which takes in a 16-byte UUID (32 digits) and a
    // 20-byte SHA-1 build id (40 digits).
    return t.size() >= 32 && t.size() <= 64 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  const std::string want = fold_code_id_text(expected);
  if (!valid(want)) return std::nullopt;
  const std::string path = remap_bundle_path(code_file, roots);
  const int fd = opener ? opener(path) : open_module_file(path);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxModuleFileBytes) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return std::nullopt;
  }
  const std::string_view bytes(static_cast<const char*>(map), size);
  std::optional<MatchedModuleFile> match;
  if (const auto id = object_identifier(bytes); id && !id->empty()) {
    const std::string have = fold_code_id_text(ovik_kl::js::hex_lower(*id));
    if (valid(have) && have == want) match = MatchedModuleFile{fd, lowest_load_address(bytes)};
  }
  ::munmap(map, size);
  if (!match) ::close(fd);
  return match;
}

// Same test as open_matching_module_file with the default opener, for callers that need only the
// address. An address of 0 is still a match; no match is an empty result.
std::optional<std::uint64_t> match_module_file(const std::string& code_file, std::string_view expected,
                                               const BundleRoots& roots) {
  auto match = open_matching_module_file(code_file, expected, roots, {});
  if (!match) return std::nullopt;
  ::close(match->fd);
  return match->lowest_load_address;
}

std::string crash_arch_name(std::uint32_t cpu) {
  switch (cpu) {
    case 0:
    case 10:
      return "x86";
    case 9:
      return "x86_64";
    case 5:
      return "arm";
    case 12:
    case 0x8003:
      return "aarch64";
    case 3:
      return "ppc";
    case 0x8002:
      return "ppc64";
    case 0x8001:
      return "sparc";
    case 1:
      return "mips";
    case 0x8004:
      return "mips64";
    default:
      return "unknown";
  }
}

// Cuts at either kind of slash, so a Windows path works on a Linux host too: C:\x\y.dll gives
// y.dll. A path without one is returned whole, and one ending in a slash gives an empty name.
std::string code_file_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace tellvane
