#pragma once
// The symbol source of one dump conversion: module image spans, the module-file check
// (each file opened at most once per dump, a failed check never retried) and function
// names, source files and lines from the matched files' symbol tables and DWARF data.

#include <cstdint>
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
