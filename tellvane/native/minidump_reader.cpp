/*
 * Turns the raw bytes of a minidump into a Dump whose stacks, contexts and CodeView records are
 * views into those same bytes, so the caller must keep the input alive as long as the result.
 * read_minidump settles the byte order from the signature, then walks the stream directory once
 * and fills one part of the Dump per known stream type. Its later reads go through Bytes, which
 * range-checks and swaps them. A bad header or directory is an error, while a stream that does not
 * fit is left out. The Dump lookups then search what the walk collected.
 */
#include "tellvane/native/minidump_reader.hpp"

#include <bit>
#include <cstring>

#include "connectors/runner/platform/ascii.hpp"
#include "kl/js/utf16.hpp"
#include "tellvane/native/minidump_format.hpp"

namespace tellvane::minidump {

namespace minidump_reader_detail {

class Bytes {
 public:
  Bytes(std::string_view data, bool swapped) : data_(data), swapped_(swapped) {}
  // Subtracting instead of adding keeps huge offsets from wrapping: with 100 bytes, at 96 and n 8,
  // the test is 8 <= 4 and fails. A zero-length range at the very end passes.
  bool has(std::uint64_t at, std::uint64_t n) const { return at <= data_.size() && n <= data_.size() - at; }
  std::optional<std::uint16_t> u16(std::uint64_t at) const { return get<std::uint16_t>(at); }
  std::optional<std::uint32_t> u32(std::uint64_t at) const { return get<std::uint32_t>(at); }
  std::optional<std::uint64_t> u64(std::uint64_t at) const { return get<std::uint64_t>(at); }
  std::optional<std::string_view> view(std::uint64_t at, std::uint64_t n) const {
    if (!has(at, n)) return std::nullopt;
    return data_.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(n));
  }
  bool swapped() const { return swapped_; }

 private:
  template <class T>
  std::optional<T> get(std::uint64_t at) const {
    if (!has(at, sizeof(T))) return std::nullopt;
    T v;
    std::memcpy(&v, data_.data() + at, sizeof(T));
    return swapped_ ? std::byteswap(v) : v;
  }
  std::string_view data_;
  bool swapped_;
};

// Decodes a byte length followed by UTF-16 units into UTF-8. A missing or odd length, or text
// running past the file, gives no string; an unpaired surrogate becomes U+FFFD and the unit after
// it is still decoded on its own.
std::optional<std::string> read_string(const Bytes& b, std::uint32_t rva) {
  const auto length = b.u32(rva);
  if (!length || *length % 2 != 0) return std::nullopt;
  // This check covers the unchecked u16 reads in the loop; 4ull widens the sum so an rva near 2^32
  // does not wrap.
  if (!b.has(rva + 4ull, *length)) return std::nullopt;
  std::string out;
  for (std::uint32_t i = 0; i < *length / 2; ++i) {
    char32_t c = *b.u16(rva + 4ull + 2ull * i);
    if (c >= 0xd800 && c < 0xdc00 && i + 1 < *length / 2) {
      const char32_t low = *b.u16(rva + 4ull + 2ull * (i + 1));
      if (low >= 0xdc00 && low < 0xe000) {
        // For 0xd83d 0xde00 this is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600; the extra ++i skips
        // the low half.
        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
        ++i;
      } else {
        c = 0xfffd;
      }
    } else if (c >= 0xd800 && c < 0xe000) {
      c = 0xfffd;
    }
    ovik_kl::js::append_utf8(out, c);
  }
  return out;
}

}  // namespace minidump_reader_detail

std::vector<Mapping> parse_linux_maps(std::string_view text) {
  std::vector<Mapping> maps;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    // start-end perms offset dev inode [backing]: five fields, then the backing is the
    // rest of the line (a path may hold spaces; an anonymous mapping has none).
    std::string_view fields[5];
    std::size_t at = 0;
    bool complete = true;
    for (std::string_view& field : fields) {
      while (at < line.size() && line[at] == ' ') ++at;
      const std::size_t end = line.find(' ', at);
      if (at >= line.size()) {
        complete = false;
        break;
      }
      field = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      at = end == std::string_view::npos ? line.size() : end;
    }
    if (!complete) continue;
    while (at < line.size() && line[at] == ' ') ++at;
    const std::size_t dash = fields[0].find('-');
    if (dash == std::string_view::npos) continue;
    auto hex = [](std::string_view t, std::uint64_t& out) {
      if (t.empty() || t.size() > 16) return false;
      out = 0;
      for (char c : t) {
        const int d = zelto::runner::hex_value(static_cast<unsigned char>(c));
        if (d < 0) return false;
        out = out * 16 + static_cast<std::uint64_t>(d);
      }
      return true;
    };
    Mapping m;
    if (!hex(fields[0].substr(0, dash), m.start) || !hex(fields[0].substr(dash + 1), m.end) || !hex(fields[2], m.offset)) continue;
    if (m.end <= m.start) continue;
    m.executable = fields[1].size() >= 3 && fields[1][2] == 'x';
    m.backing = std::string(line.substr(at));
    if (m.backing.ends_with(" (deleted)")) m.backing.resize(m.backing.size() - 10);
    maps.push_back(std::move(m));
  }
  return maps;
}

// The whole word must lie in one range; a word split over two adjacent ranges is not pieced
// together. In a 32-byte range at 0x1000, 0x1018 is the last readable address.
std::optional<std::uint64_t> Dump::read_u64(std::uint64_t address) const {
  for (const MemoryRange& range : memory) {
    if (address >= range.start && address - range.start <= range.bytes.size() &&
        range.bytes.size() - (address - range.start) >= 8) {
      std::uint64_t v;
      std::memcpy(&v, range.bytes.data() + (address - range.start), 8);
      return swapped ? std::byteswap(v) : v;
    }
  }
  return std::nullopt;
}

const Module* Dump::module_at(std::uint64_t address) const {
  for (const Module& module : modules) {
    if (address >= module.base && address - module.base < module.size) return &module;
  }
  return nullptr;
}

std::optional<std::string> read_minidump(std::string_view bytes, Dump& dump) {
  using namespace minidump_reader_detail;
  // Starts from an empty Dump, so a reused object keeps nothing from an earlier file, even when
  // this read fails.
  dump = Dump{};
  if (bytes.size() < kHeaderSize) return "the minidump is shorter than its header";
  std::uint32_t signature;
  std::memcpy(&signature, bytes.data(), 4);
  bool swapped = false;
  if (signature == std::byteswap(kSignature)) swapped = true;
  else if (signature != kSignature) return "the file has no minidump signature";
  const Bytes b(bytes, swapped);
  if ((*b.u32(4) & 0xffff) != kVersion) return "the minidump has an unknown format version";
  const std::uint32_t count = *b.u32(8);
  const std::uint32_t directory = *b.u32(12);
  // The product is taken in 64 bits so a large count cannot wrap, and passing this check is what
  // makes the entry reads in the loop below valid to dereference.
  if (!b.has(directory, static_cast<std::uint64_t>(count) * kDirectoryEntrySize)) {
    return "the minidump's stream directory lies outside the file";
  }
  dump.time = *b.u32(20);
  dump.swapped = swapped;
  // Follows a size and rva pair. A range outside the file gives an empty view, so a thread or
  // module is kept even when its data cannot be read.
  auto location = [&](std::uint64_t at) -> std::string_view {
    const auto size = b.u32(at);
    const auto rva = b.u32(at + 4);
    if (!size || !rva) return {};
    return b.view(*rva, *size).value_or(std::string_view{});
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t entry = directory + static_cast<std::uint64_t>(i) * kDirectoryEntrySize;
    const std::uint32_t type = *b.u32(entry);
    const std::uint32_t size = *b.u32(entry + 4);
    const std::uint32_t rva = *b.u32(entry + 8);
    if (!b.has(rva, size)) continue;  // a stream outside the file counts as missing
    switch (type) {
      case kThreadList: {
        const auto n = b.u32(rva);
        // The size < 4 test must come before size - 4ull, which would wrap. A count that needs
        // more records than the stream holds drops the whole list: two 48-byte threads need a size
        // of at least 100.
        if (!n || size < 4 || static_cast<std::uint64_t>(*n) * kThreadSize > size - 4ull) break;
        for (std::uint32_t t = 0; t < *n; ++t) {
          const std::uint64_t at = rva + 4ull + static_cast<std::uint64_t>(t) * kThreadSize;
          Thread thread;
          thread.id = *b.u32(at);
          thread.stack.start = *b.u64(at + 24);
          thread.stack.bytes = location(at + 32);
          thread.context = location(at + 40);
          dump.threads.push_back(thread);
        }
        break;
      }
      case kModuleList: {
        const auto n = b.u32(rva);
        if (!n || size < 4 || static_cast<std::uint64_t>(*n) * kModuleSize > size - 4ull) break;
        // Set even for a list of zero modules, which tells an empty list from an absent one.
        dump.has_module_list = true;
        for (std::uint32_t m = 0; m < *n; ++m) {
          const std::uint64_t at = rva + 4ull + static_cast<std::uint64_t>(m) * kModuleSize;
          Module module;
          module.base = *b.u64(at);
          module.size = *b.u32(at + 8);
          module.code_file = read_string(b, *b.u32(at + 20)).value_or("");
          module.code_view = location(at + 76);
          dump.modules.push_back(std::move(module));
        }
        break;
      }
      case kMemoryList: {
        const auto n = b.u32(rva);
        if (!n || size < 4 || static_cast<std::uint64_t>(*n) * kMemoryDescriptorSize > size - 4ull) break;
        for (std::uint32_t m = 0; m < *n; ++m) {
          const std::uint64_t at = rva + 4ull + static_cast<std::uint64_t>(m) * kMemoryDescriptorSize;
          dump.memory.push_back({*b.u64(at), location(at + 8)});
        }
        break;
      }
      case kException: {
        if (size < kExceptionStreamSize) break;
        ExceptionRecord record;
        record.thread_id = *b.u32(rva);
        record.code = *b.u32(rva + 8ull);
        record.flags = *b.u32(rva + 12ull);
        record.address = *b.u64(rva + 24ull);
        record.context = location(rva + 160ull);
        // A repeated exception, system or maps stream replaces the earlier one, whereas repeated
        // thread, module and memory lists add to theirs.
        dump.exception = record;
        break;
      }
      case kSystemInfo: {
        if (size < kSystemInfoSize) break;
        SystemInfo info;
        info.cpu = *b.u16(rva);
        info.platform = *b.u32(rva + 20ull);
        const std::string csd = read_string(b, *b.u32(rva + 24ull)).value_or("");
        std::string version = std::to_string(*b.u32(rva + 8ull)) + "." + std::to_string(*b.u32(rva + 12ull)) + "." +
                              std::to_string(*b.u32(rva + 16ull));
        if (!csd.empty()) version += " " + csd;
        info.os_version = std::move(version);
        dump.system = std::move(info);
        break;
      }
      case kLinuxMaps:
        dump.maps = parse_linux_maps(*b.view(rva, size));
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace tellvane::minidump
