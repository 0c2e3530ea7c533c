#pragma once
// Reads a minidump held in memory (a read-only mapping of the file): the header in
// either byte order, the stream directory, and the streams the crash conversion uses;
// unknown streams are skipped. Every offset and size is checked against the bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tellvane::minidump {

struct Module {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  /// The module's path as the crashed process had it.
  std::string code_file;
  /// From the CodeView record: an ELF build id as lower-case hex (none when all zero);
  /// a PDB 7.0 record's GUID as capitalised hyphenated text.
  std::optional<std::string> code_id;
};

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  std::uint64_t offset = 0;
  /// A file path, a special name such as "[stack]", or "" for an anonymous mapping.
  std::string backing;
  bool executable = false;
};

struct MemoryRange {
  std::uint64_t start = 0;
  std::string_view bytes;
};

struct Thread {
  std::uint32_t id = 0;
  MemoryRange stack;
  std::string_view context;
};

struct ExceptionRecord {
  std::uint32_t thread_id = 0;
  std::uint32_t code = 0;
  std::uint32_t flags = 0;
  std::uint64_t address = 0;
  std::string_view context;
};

struct SystemInfo {
  std::uint16_t cpu = 0;
  std::uint32_t platform = 0;
  std::optional<std::string> os_version;
};

struct Dump {
  /// The header's time stamp, seconds since 1970.
  std::uint32_t time = 0;
  /// The file was written in the other byte order; contexts and stacks are swapped on read.
  bool swapped = false;
  std::vector<Thread> threads;
  std::vector<Module> modules;
  bool has_module_list = false;
  std::vector<MemoryRange> memory;
  std::optional<ExceptionRecord> exception;
  std::optional<SystemInfo> system;
  std::optional<std::vector<Mapping>> maps;

  /// Reads a 64-bit word of the crashed process's memory from the dumped ranges.
  std::optional<std::uint64_t> read_u64(std::uint64_t address) const;
  /// The module whose [base, base + size) holds the address.
  const Module* module_at(std::uint64_t address) const;
};

/// The dump, or the reader's error text.
std::expected<Dump, std::string> read_minidump(std::string_view bytes);

/// Parses the text of a Linux maps stream.
std::vector<Mapping> parse_linux_maps(std::string_view text);

}  // namespace tellvane::minidump
