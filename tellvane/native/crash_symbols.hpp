#pragma once
// The symbol source of one dump conversion: module image spans, the module-file check
// (each file opened at most once per dump, a failed check never retried) and function
// names, source files and lines from the matched files' symbol tables and DWARF data.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tellvane/native/minidump_reader.hpp"
#include "tellvane/native/module_images.hpp"

namespace tellvane {

struct SymbolFrame {
  std::optional<std::string> function;
  std::optional<std::string> file;
  std::optional<std::uint32_t> line;
};

/// A frame's registers by DWARF register number (x86-64: 0-15 and the return address
/// column 16; ARM64: x0-x30 and sp as 31, with the program counter kept at 32); none
/// where the register's value is not known.
struct UnwindRegisters {
  static constexpr std::size_t kCount = 33;
  std::array<std::optional<std::uint64_t>, kCount> values{};
};

/// Where the stack pointer, the frame pointer and the program counter (the return
/// address column) sit in `UnwindRegisters` on one architecture.
struct RegisterColumns {
  std::size_t sp;
  std::size_t fp;
  std::size_t pc;
};
inline constexpr RegisterColumns kAmd64Columns{7, 6, 16};
inline constexpr RegisterColumns kArm64Columns{31, 29, 32};
inline constexpr RegisterColumns register_columns(bool arm64) { return arm64 ? kArm64Columns : kAmd64Columns; }

/// A 64-bit word of the crashed process's memory, as the dump holds it.
using DumpMemoryReader = std::function<std::optional<std::uint64_t>(std::uint64_t address)>;

/// One step of the unwind by call-frame information: the caller's registers, or the end
/// of the stack (the information says the frame has no caller, as at a thread's entry).
struct CfiStep {
  bool outermost = false;
  std::uint64_t return_address = 0;
  /// The caller's stack pointer: the frame's canonical frame address.
  std::uint64_t caller_sp = 0;
  UnwindRegisters caller;
};

class ModuleSymbols;

class CrashSymbolSource {
 public:
  CrashSymbolSource(const minidump::Dump& dump, BundleRoots roots, ModuleFileOpener opener = {});
  ~CrashSymbolSource();
  CrashSymbolSource(const CrashSymbolSource&) = delete;
  CrashSymbolSource& operator=(const CrashSymbolSource&) = delete;

  /// The module's span, worked out once per base address.
  ImageSpan module_image_span(const minidump::Module& module);

  /// The walk's name of the function at `instruction` in `module`: the symbol-table name
  /// (demangled) when the debug information covers the address; none otherwise.
  std::optional<std::string> name_frame(std::uint64_t instruction, const minidump::Module& module);

  /// The symbol frames at `instruction`, innermost inlined function first, the function
  /// that holds the address last; empty without a matched file or debug information.
  std::vector<SymbolFrame> symbol_frames(std::uint64_t instruction, const minidump::Module& module);

  /// Unwinds one frame by the matched module file's call-frame information (.eh_frame,
  /// then .debug_frame) at `lookup`: the frame's own program counter for the crashing
  /// frame, the call instruction (return address minus one) for a caller. None when no
  /// information covers the address, the file is not matched, or a rule needs what the
  /// dump does not hold.
  std::optional<CfiStep> unwind_by_cfi(std::uint64_t lookup, const minidump::Module& module, const UnwindRegisters& regs,
                                       const DumpMemoryReader& memory, bool arm64);

  /// Up to `count` bytes of the matched module file's contents just before `address`
  /// (fewer near the start of a segment); empty when the file is not matched or does not
  /// hold the address.
  std::string code_before(std::uint64_t address, const minidump::Module& module, std::size_t count);

 private:
  // Under files_lock_: the matched file's symbols, loaded on first use.
  ModuleSymbols* symbols_for(const minidump::Module& module, const ImageSpan& span);

  const minidump::Dump& dump_;
  BundleRoots roots_;
  ModuleFileOpener opener_;
  std::vector<const minidump::Mapping*> by_address_;
  std::mutex span_lock_;
  std::map<std::uint64_t, ImageSpan> spans_;
  std::mutex files_lock_;
  std::map<std::string, std::unique_ptr<ModuleSymbols>> files_;
};

}  // namespace tellvane
