#include "tellvane/native/crash_symbols.hpp"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "kl/js/utf16.hpp"

namespace tellvane {

namespace crash_symbols_detail {

// Separate debug files are not looked for: only the module file itself is read.
int no_separate_debuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word, char**) {
  return -1;
}

const Dwfl_Callbacks kOfflineCallbacks = {
    .find_elf = nullptr,
    .find_debuginfo = no_separate_debuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

std::string demangled(const char* raw) {
  std::string name = ovik_kl::js::to_valid_utf8(raw);
  if (name.starts_with("_Z")) {
    int status = 0;
    char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && out != nullptr) name = out;
    std::free(out);
  }
  return name;
}

std::optional<std::string> die_function_name(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  for (const int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (dwarf_attr_integrate(die, at, &attr) != nullptr) {
      if (const char* text = dwarf_formstring(&attr)) return demangled(text);
    }
  }
  if (dwarf_attr_integrate(die, DW_AT_name, &attr) != nullptr) {
    if (const char* text = dwarf_formstring(&attr)) return ovik_kl::js::to_valid_utf8(text);
  }
  return std::nullopt;
}

bool same_backing(const minidump::Mapping& a, const minidump::Mapping& b) { return a.backing == b.backing; }

}  // namespace crash_symbols_detail

class ModuleSymbols {
 public:
  ModuleSymbols(Dwfl* dwfl, Dwfl_Module* module, std::uint64_t lowest, Dwarf_Addr bias)
      : dwfl_(dwfl), module_(module), lowest_(lowest), bias_(bias) {}
  ~ModuleSymbols() { dwfl_end(dwfl_); }

  static std::unique_ptr<ModuleSymbols> load(const std::string& path, MatchedModuleFile file) {
    Dwfl* dwfl = dwfl_begin(&crash_symbols_detail::kOfflineCallbacks);
    if (dwfl == nullptr) {
      ::close(file.fd);
      return nullptr;
    }
    dwfl_report_begin(dwfl);
    // libdwfl owns the descriptor from here, so the file is opened once.
    Dwfl_Module* module = dwfl_report_offline(dwfl, path.c_str(), path.c_str(), file.fd);
    dwfl_report_end(dwfl, nullptr, nullptr);
    if (module == nullptr) {
      dwfl_end(dwfl);
      return nullptr;
    }
    GElf_Addr bias = 0;
    if (dwfl_module_getelf(module, &bias) == nullptr) {
      dwfl_end(dwfl);
      return nullptr;
    }
    return std::make_unique<ModuleSymbols>(dwfl, module, file.lowest_load_address, bias);
  }

  std::uint64_t lowest() const { return lowest_; }

  std::vector<SymbolFrame> frames_at(std::uint64_t file_address) const {
    using crash_symbols_detail::die_function_name;
    std::vector<SymbolFrame> frames;
    const Dwarf_Addr address = file_address + bias_;
    Dwarf_Addr cu_bias = 0;
    Dwarf_Die* cu = dwfl_module_addrdie(module_, address, &cu_bias);
    if (cu == nullptr) return frames;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    if (Dwfl_Line* entry = dwfl_module_getsrc(module_, address)) {
      int lineno = 0;
      if (const char* src = dwfl_lineinfo(entry, nullptr, &lineno, nullptr, nullptr, nullptr)) file = src;
      if (lineno > 0) line = static_cast<std::uint32_t>(lineno);
    }
    Dwarf_Die* scopes = nullptr;
    int count = dwarf_getscopes(cu, address - cu_bias, &scopes);
    // The scopes at an address end in the inlined function's own definition; its callers
    // are the concrete scopes around the innermost inlined instance.
    for (int i = 0; i < count; ++i) {
      const int tag = dwarf_tag(&scopes[i]);
      if (tag == DW_TAG_subprogram) break;
      if (tag != DW_TAG_inlined_subroutine) continue;
      Dwarf_Die* chain = nullptr;
      const int chain_count = dwarf_getscopes_die(&scopes[i], &chain);
      if (chain_count > 0) {
        std::free(scopes);
        scopes = chain;
        count = chain_count;
      } else {
        std::free(chain);
      }
      break;
    }
    Dwarf_Files* files = nullptr;
    std::size_t file_count = 0;
    (void)dwarf_getsrcfiles(cu, &files, &file_count);
    for (int i = 0; i < count; ++i) {
      Dwarf_Die* scope = &scopes[i];
      const int tag = dwarf_tag(scope);
      if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram) continue;
      frames.push_back({die_function_name(scope), file, line});
      if (tag == DW_TAG_subprogram) break;
      // The caller's position is the call site of this inlined call.
      Dwarf_Attribute attr;
      Dwarf_Word value = 0;
      file.reset();
      line.reset();
      if (dwarf_attr(scope, DW_AT_call_file, &attr) != nullptr && dwarf_formudata(&attr, &value) == 0 && files != nullptr &&
          value < file_count) {
        if (const char* src = dwarf_filesrc(files, value, nullptr, nullptr)) file = src;
      }
      if (dwarf_attr(scope, DW_AT_call_line, &attr) != nullptr && dwarf_formudata(&attr, &value) == 0 && value > 0 &&
          value <= 0xffffffffu) {
        line = static_cast<std::uint32_t>(value);
      }
    }
    std::free(scopes);
    return frames;
  }

  std::optional<std::string> symbol_name(std::uint64_t file_address) const {
    GElf_Off offset = 0;
    GElf_Sym symbol{};
    const char* name = dwfl_module_addrinfo(module_, file_address + bias_, &offset, &symbol, nullptr, nullptr, nullptr);
    if (name == nullptr) return std::nullopt;
    return crash_symbols_detail::demangled(name);
  }

 private:
  Dwfl* dwfl_;
  Dwfl_Module* module_;
  std::uint64_t lowest_;
  Dwarf_Addr bias_;
};

CrashSymbolSource::CrashSymbolSource(const minidump::Dump& dump, BundleRoots roots, ModuleFileOpener opener)
    : dump_(dump), roots_(std::move(roots)), opener_(std::move(opener)) {
  if (dump_.maps) {
    for (const minidump::Mapping& m : *dump_.maps) by_address_.push_back(&m);
    std::stable_sort(by_address_.begin(), by_address_.end(),
                     [](const minidump::Mapping* a, const minidump::Mapping* b) { return a->start < b->start; });
  }
}

CrashSymbolSource::~CrashSymbolSource() = default;

ImageSpan CrashSymbolSource::module_image_span(const minidump::Module& module) {
  using crash_symbols_detail::same_backing;
  std::lock_guard guard(span_lock_);
  if (auto it = spans_.find(module.base); it != spans_.end()) return it->second;
  ImageSpan span{module_code_id(module.code_view, dump_.swapped), module.base, module.base + module.size};
  auto containing = [&](std::uint64_t address) -> const minidump::Mapping* {
    if (!dump_.maps) return nullptr;
    for (const minidump::Mapping& m : *dump_.maps) {
      if (address >= m.start && address < m.end) return &m;
    }
    return nullptr;
  };
  if (const minidump::Mapping* m = containing(module.base)) {
    std::optional<std::uint64_t> best;
    for (const minidump::Mapping& other : *dump_.maps) {
      if (same_backing(other, *m) && other.offset == 0 && other.start <= module.base && (!best || other.start > *best)) {
        best = other.start;
      }
    }
    if (best) span.start = *best;
  }
  if (const minidump::Mapping* s = containing(span.start)) {
    std::optional<std::uint64_t> end;
    for (const minidump::Mapping* m : by_address_) {
      if (!same_backing(*m, *s) || m->start <= span.start) continue;
      if (m->offset == 0) break;
      end = m->end;
    }
    span.end = end.value_or(s->end);
  }
  for (const minidump::Module& other : dump_.modules) {
    if (other.base == span.start) {
      span.code_id = module_code_id(other.code_view, dump_.swapped);
      break;
    }
  }
  spans_.emplace(module.base, span);
  return span;
}

ModuleSymbols* CrashSymbolSource::symbols_for(const minidump::Module& module, const ImageSpan& span) {
  auto it = files_.find(module.code_file);
  if (it != files_.end()) return it->second.get();
  std::unique_ptr<ModuleSymbols> symbols;
  if (span.code_id) {
    if (auto file = open_matching_module_file(module.code_file, *span.code_id, roots_, opener_)) {
      symbols = ModuleSymbols::load(remap_bundle_path(module.code_file, roots_), *file);
    }
  }
  // A failed load is kept as "none", so the file is never tried again in this dump.
  return files_.emplace(module.code_file, std::move(symbols)).first->second.get();
}

std::vector<SymbolFrame> CrashSymbolSource::symbol_frames(std::uint64_t instruction, const minidump::Module& module) {
  const ImageSpan span = module_image_span(module);
  std::lock_guard guard(files_lock_);
  ModuleSymbols* symbols = symbols_for(module, span);
  if (symbols == nullptr) return {};
  return symbols->frames_at(instruction - span.start + symbols->lowest());
}

std::optional<std::string> CrashSymbolSource::name_frame(std::uint64_t instruction, const minidump::Module& module) {
  const ImageSpan span = module_image_span(module);
  std::lock_guard guard(files_lock_);
  ModuleSymbols* symbols = symbols_for(module, span);
  if (symbols == nullptr) return std::nullopt;
  const std::uint64_t address = instruction - span.start + symbols->lowest();
  if (symbols->frames_at(address).empty()) return std::nullopt;
  return symbols->symbol_name(address);
}

}  // namespace tellvane
