/*
 * Turns a DumpParts value into the bytes of one minidump. build_dump appends the header, an empty
 * directory and the streams, filling one directory slot per stream, and leaves zeros wherever a
 * record must point at data not yet written. It then appends the module names and the blobs and
 * patches their sizes and offsets into those zeros. Contexts and CodeView records enter as
 * finished bytes, so they must be made with the same `big` flag as the dump itself. Bytes does the
 * byte swapping.
 */
#pragma once
// Hand-built minidumps for the reader's tests, its fuzz seeds and the conversion
// benchmark: the streams the conversion reads, in either byte order, laid out the way
// the monitor's writer lays them out (records first, strings and blobs after).

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tellvane/native/minidump_format.hpp"

namespace tellvane::dump_test {

/// Little- or big-endian byte writer.
struct Bytes {
  // Fixes the order of put and put_at; raw copies its bytes unchanged. The value 32 as four bytes
  // is 20 00 00 00 when false and 00 00 00 20 when true.
  bool big = false;
  std::string data;
  template <class T>
  void put(T v) {
    if (big != (std::endian::native == std::endian::big)) v = std::byteswap(v);
    data.append(reinterpret_cast<const char*>(&v), sizeof(T));
  }
  template <class T>
  void put_at(std::size_t at, T v) {
    // Overwrites in place and never grows the buffer, so the bytes from `at` to `at + sizeof(T)`
    // must already exist.
    if (big != (std::endian::native == std::endian::big)) v = std::byteswap(v);
    std::memcpy(data.data() + at, &v, sizeof(T));
  }
  void raw(std::string_view b) { data.append(b); }
  // Cut to 32 bits because the offsets and sizes in a minidump have that width; it doubles as the
  // offset of the next byte to be appended.
  std::uint32_t size() const { return static_cast<std::uint32_t>(data.size()); }
};

struct BuiltModule {
  std::uint64_t base = 0;
  std::uint32_t size = 0;
  std::string path;  // ASCII
  /// The whole CodeView record (signature first), or empty.
  std::string code_view;
};

struct BuiltThread {
  std::uint32_t id = 0;
  std::uint64_t stack_start = 0;
  // An empty stack or context leaves its descriptor at size 0 and offset 0.
  std::string stack;
  std::string context;
};

struct BuiltException {
  std::uint32_t thread_id = 0;
  std::uint32_t code = 0;
  std::uint32_t flags = 0;
  std::uint64_t address = 0;
  std::string context;
};

struct DumpParts {
  bool big = false;
  std::uint32_t time = 1700000000;
  std::vector<BuiltThread> threads;
  std::vector<BuiltModule> modules;
  /// Dumped memory beyond the threads' stacks (the memory list holds both): start, bytes.
  std::vector<std::pair<std::uint64_t, std::string>> memory;
  // When absent, the stream and its directory entry are both left out.
  std::optional<BuiltException> exception;
  std::uint16_t cpu = minidump::kCpuAmd64;
  std::uint32_t platform = minidump::kPlatformLinux;
  /// The Linux maps stream's text; none leaves the stream out.
  std::optional<std::string> maps;
};

/// An ELF CodeView record for a build id given as bytes.
inline std::string elf_code_view(bool big, std::string_view build_id) {
  // Only the signature follows the byte order; the build id is a plain byte sequence. An id of 20
  // bytes gives a record of 24, and the reader learns the id's length from the record's size.
  Bytes b{big, {}};
  b.put<std::uint32_t>(minidump::kCvSignatureElf);
  b.raw(build_id);
  return b.data;
}

/// An AMD64 context with the three registers the walker reads.
inline std::string amd64_context(bool big, std::uint64_t rip, std::uint64_t rsp, std::uint64_t rbp) {
  // The buffer has its full size from the start, since put_at needs existing bytes; registers not
  // set here read as 0. The general registers are stored 8 bytes each in the order rax, rcx, rdx,
  // rbx, rsp, rbp, which gives the indexes 4 and 5.
  Bytes b{big, std::string(minidump::kAmd64ContextSize, '\0')};
  b.put_at<std::uint32_t>(minidump::kAmd64FlagsOffset, minidump::kAmd64ContextFlags);
  b.put_at<std::uint64_t>(minidump::kAmd64RaxOffset + 8 * 4, rsp);
  b.put_at<std::uint64_t>(minidump::kAmd64RaxOffset + 8 * 5, rbp);
  b.put_at<std::uint64_t>(minidump::kAmd64RipOffset, rip);
  return b.data;
}

inline std::string build_dump(const DumpParts& parts) {
  using namespace minidump;
  Bytes b{parts.big, {}};
  // Threads, modules, memory and system information are written for every dump. The sum must equal
  // the number of entry() calls below, or a slot stays empty or an entry lands past the directory.
  const std::uint32_t streams = 4 + (parts.exception ? 1 : 0) + (parts.maps ? 1 : 0);
  b.put<std::uint32_t>(kSignature);
  b.put<std::uint32_t>(kVersion);
  b.put<std::uint32_t>(streams);
  b.put<std::uint32_t>(kHeaderSize);
  b.put<std::uint32_t>(0);
  b.put<std::uint32_t>(parts.time);
  b.put<std::uint64_t>(0);
  const std::size_t directory = b.data.size();
  b.raw(std::string(streams * kDirectoryEntrySize, '\0'));
  std::uint32_t next_entry = 0;
  // Fills the next free slot. The arguments are type, offset, size, but the stored order is type,
  // size, offset.
  auto entry = [&](std::uint32_t type, std::uint32_t rva, std::uint32_t size) {
    const std::size_t at = directory + next_entry++ * kDirectoryEntrySize;
    b.put_at<std::uint32_t>(at, type);
    b.put_at<std::uint32_t>(at + 4, size);
    b.put_at<std::uint32_t>(at + 8, rva);
  };
  // Location descriptors are patched once the blobs they name are written.
  struct Patch {
    std::size_t at;
    // A view into `parts`, not a copy. The loops below bind by reference for this reason: a view
    // of a loop's copy would dangle by the time the patches are applied.
    std::string_view bytes;
  };
  std::vector<Patch> patches;

  std::uint32_t at = b.size();
  b.put<std::uint32_t>(static_cast<std::uint32_t>(parts.threads.size()));
  // Each record takes 4 + 20 + 8 + 8 + 8 = 48 bytes, so two threads make a stream of 4 + 96 = 100
  // bytes.
  for (const BuiltThread& t : parts.threads) {
    b.put<std::uint32_t>(t.id);
    b.raw(std::string(20, '\0'));  // suspend count, priority class, priority, TEB
    b.put<std::uint64_t>(t.stack_start);
    patches.push_back({b.data.size(), t.stack});
    b.raw(std::string(8, '\0'));
    patches.push_back({b.data.size(), t.context});
    b.raw(std::string(8, '\0'));
  }
  entry(kThreadList, at, b.size() - at);

  at = b.size();
  b.put<std::uint32_t>(static_cast<std::uint32_t>(parts.modules.size()));
  std::vector<std::size_t> name_slots;
  for (const BuiltModule& m : parts.modules) {
    b.put<std::uint64_t>(m.base);
    b.put<std::uint32_t>(m.size);
    b.put<std::uint32_t>(0);
    b.put<std::uint32_t>(0);
    // The name is not a blob with a descriptor but an offset to a string, so its slot is kept
    // apart from the patches, in module order.
    name_slots.push_back(b.data.size());
    b.put<std::uint32_t>(0);
    b.raw(std::string(52, '\0'));
    patches.push_back({b.data.size(), m.code_view});
    b.raw(std::string(8, '\0'));
    b.raw(std::string(24, '\0'));
  }
  entry(kModuleList, at, b.size() - at);

  at = b.size();
  b.put<std::uint32_t>(static_cast<std::uint32_t>(parts.threads.size() + parts.memory.size()));
  for (const BuiltThread& t : parts.threads) {
    b.put<std::uint64_t>(t.stack_start);
    // The same view as in the thread record, which lets the last loop store the stack once for
    // both.
    patches.push_back({b.data.size(), t.stack});
    b.raw(std::string(8, '\0'));
  }
  for (const auto& [start, bytes] : parts.memory) {
    b.put<std::uint64_t>(start);
    patches.push_back({b.data.size(), bytes});
    b.raw(std::string(8, '\0'));
  }
  entry(kMemoryList, at, b.size() - at);

  if (parts.exception) {
    at = b.size();
    b.put<std::uint32_t>(parts.exception->thread_id);
    b.put<std::uint32_t>(0);
    b.put<std::uint32_t>(parts.exception->code);
    b.put<std::uint32_t>(parts.exception->flags);
    b.put<std::uint64_t>(0);
    b.put<std::uint64_t>(parts.exception->address);
    // 32 bytes are written so far and the context's descriptor takes 8, so the zeros between bring
    // the stream to its fixed size.
    b.raw(std::string(kExceptionStreamSize - 32 - 8, '\0'));
    patches.push_back({b.data.size(), parts.exception->context});
    b.raw(std::string(8, '\0'));
    entry(kException, at, b.size() - at);
  }

  at = b.size();
  b.put<std::uint16_t>(parts.cpu);
  b.put<std::uint16_t>(0);
  b.put<std::uint16_t>(0);
  b.put<std::uint8_t>(4);
  b.put<std::uint8_t>(0);
  b.put<std::uint32_t>(6);
  b.put<std::uint32_t>(1);
  b.put<std::uint32_t>(0);
  b.put<std::uint32_t>(parts.platform);
  b.put<std::uint32_t>(0);
  // The fields above add up to 28 bytes; the rest of the structure stays zero.
  b.raw(std::string(kSystemInfoSize - 28, '\0'));
  entry(kSystemInfo, at, b.size() - at);

  if (parts.maps) {
    at = b.size();
    // The text has no length or terminator of its own; only the size in the directory entry bounds
    // it.
    b.raw(*parts.maps);
    entry(kLinuxMaps, at, b.size() - at);
  }

  for (std::size_t i = 0; i < parts.modules.size(); ++i) {
    b.put_at<std::uint32_t>(name_slots[i], b.size());
    // The length counts bytes of UTF-16 without the terminator: "/a.so" has 5 characters, so 10 is
    // stored, followed by 5 units and a zero unit.
    b.put<std::uint32_t>(static_cast<std::uint32_t>(parts.modules[i].path.size() * 2));
    for (char c : parts.modules[i].path) b.put<std::uint16_t>(static_cast<unsigned char>(c));
    b.put<std::uint16_t>(0);
  }
  // A thread's stack is named by its thread record and the memory list: written once.
  std::vector<std::pair<const char*, std::uint32_t>> written;
  for (const Patch& p : patches) {
    if (p.bytes.empty()) continue;
    std::uint32_t rva = 0;
    for (const auto& [data, where] : written) {
      // Compares addresses, not contents: two threads with equal but separate stacks each get
      // their own copy.
      if (data == p.bytes.data()) rva = where;
    }
    // Offset 0 is taken by the header, so no blob can lie there and 0 can mean "not written yet".
    if (rva == 0) {
      rva = b.size();
      written.emplace_back(p.bytes.data(), rva);
      b.raw(p.bytes);
    }
    // A descriptor holds the size first and the offset 4 bytes later.
    b.put_at<std::uint32_t>(p.at, static_cast<std::uint32_t>(p.bytes.size()));
    b.put_at<std::uint32_t>(p.at + 4, rva);
  }
  return b.data;
}

}  // namespace tellvane::dump_test
