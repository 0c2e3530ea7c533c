#pragma once
// Reads a minidump held in memory (a read-only mapping of the file): the header in
// either byte order, the stream directory, and the streams the crash conversion uses;
// unknown streams are skipped. Every offset and size is checked against the bytes.
// Only byte parsing lives here (no file access, no identifier rules), so the fuzz build
// compiles this file alone. That build's compiler, clang 14, cannot instantiate
// libstdc++ 12's std::expected, so the reader gives its error as an optional text.

#include <cstdint>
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
  /// The CodeView record as the dump holds it (empty when the module names none);
  /// `module_code_id` (module_images.hpp) reads the code identifier from it.
  std::string_view code_view;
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

/// Reads the dump from its bytes into `dump`; the reader's error text when they are no
/// readable minidump. The dump's views point into `bytes`.
std::optional<std::string> read_minidump(std::string_view bytes, Dump& dump);

/// Parses the text of a Linux maps stream.
std::vector<Mapping> parse_linux_maps(std::string_view text);

}  // namespace tellvane::minidump
