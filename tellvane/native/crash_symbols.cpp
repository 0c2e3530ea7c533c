/*
 * Answers questions about the modules of one dump from the module files on this computer: names,
 * source positions, unwind steps and code bytes. An address of the crashed process passes through
 * three forms: the module's image span makes it an offset, the file's lowest load address makes
 * that a file address, and the load bias makes that an address libdwfl accepts.
 * `CrashSymbolSource` does the first two steps and caches spans and loaded files; `ModuleSymbols`
 * does the third and holds the libdwfl session. The span lock is released before the file lock is
 * taken, and the libdwfl lookups run under the file lock.
 */
#include "tellvane/native/crash_symbols.hpp"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "kl/js/utf16.hpp"

namespace tellvane {

namespace crash_symbols_detail {

// Separate debug files are not looked for: only the module file itself is read.
int no_separate_debuginfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word, char**) {
  // Minus one is libdwfl's "not found" answer.
  return -1;
}

// A session keeps a pointer to this table, so it must outlive every `Dwfl`; hence the namespace
// scope. `find_elf` can be null because the module is reported with a descriptor that is already
// open.
const Dwfl_Callbacks kOfflineCallbacks = {
    .find_elf = nullptr,
    .find_debuginfo = no_separate_debuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

// `_Z3foov` becomes `foo()`, while `main` stays as it is. The prefix test matters because the
// demangler also accepts bare type codes and would turn a C function named `i` into `int`. A name
// that fails to demangle is returned raw.
std::string demangled(const char* raw) {
  std::string name = ovik_kl::js::to_valid_utf8(raw);
  if (name.starts_with("_Z")) {
    int status = 0;
    char* out = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (status == 0 && out != nullptr) name = out;
    // The demangler allocates with malloc, so the buffer is freed here after the copy; null is
    // fine for free.
    std::free(out);
  }
  return name;
}

// The linkage name goes first because, demangled, it carries namespaces and parameters; the plain
// name is the fallback. The integrating lookup follows abstract origins and specifications, which
// is how an inlined instance, having no name of its own, gets one.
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

// Addresses and offsets are left out of the comparison, so the separately mapped segments of one
// file match each other.
bool same_backing(const minidump::Mapping& a, const minidump::Mapping& b) { return a.backing == b.backing; }

// The stack machine of the DWARF expressions that call-frame information uses: register
// and frame-address operands, constants, arithmetic and memory reads. Anything else
// (branches, typed or TLS operations) gives no value, and the walk falls back to its
// other steps.
class CfiExpression {
 public:
  // Keeps references to the registers and the reader, so both must outlive the object. `cfa` is
  // empty while the frame address itself is being computed; an expression that asks for it then
  // fails.
  CfiExpression(const UnwindRegisters& regs, const DumpMemoryReader& memory, std::optional<std::uint64_t> cfa)
      : regs_(regs), memory_(memory), cfa_(cfa) {}

  // The value of an expression (a frame address rule).
  std::optional<std::uint64_t> value(const Dwarf_Op* ops, std::size_t count) {
    if (!run(ops, count) || stack_.empty()) return std::nullopt;
    return stack_.back();
  }

  // The caller's value of a register whose rule is the location description `ops`: the
  // register itself, a computed value (ending in DW_OP_stack_value) or a memory location.
  std::optional<std::uint64_t> register_value(const Dwarf_Op* ops, std::size_t count) {
    // These operators name the register itself, not an address in it. They are handled before
    // `run`, which has no case for them.
    if (count == 1 && ops[0].atom >= DW_OP_reg0 && ops[0].atom <= DW_OP_reg31) return reg(ops[0].atom - DW_OP_reg0);
    if (count == 1 && ops[0].atom == DW_OP_regx) return reg(ops[0].number);
    // The closing DW_OP_stack_value decides whether the result is a value or an address. With
    // register 7 at 0x1000, `breg7 8` yields the word stored at 0x1008; with the marker after it,
    // it yields 0x1008 itself. The marker is cut off because `run` would reject it.
    const bool computed = count > 0 && ops[count - 1].atom == DW_OP_stack_value;
    if (!run(ops, computed ? count - 1 : count) || stack_.empty()) return std::nullopt;
    if (computed) return stack_.back();
    return memory_(stack_.back());
  }

 private:
  // An out-of-range number and a register of unknown value both give none, which ends the
  // expression.
  std::optional<std::uint64_t> reg(std::uint64_t number) const {
    return number < UnwindRegisters::kCount ? regs_.values[number] : std::nullopt;
  }

  // Starts from an empty stack on each call. After false the stack holds leftovers and must not be
  // read.
  bool run(const Dwarf_Op* ops, std::size_t count) {
    stack_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      const Dwarf_Op& op = ops[i];
      const std::uint8_t atom = op.atom;
      if (atom >= DW_OP_lit0 && atom <= DW_OP_lit31) {
        stack_.push_back(atom - DW_OP_lit0);
      } else if (atom >= DW_OP_breg0 && atom <= DW_OP_breg31) {
        const auto base = reg(atom - DW_OP_breg0);
        if (!base) return false;
        // A negative offset arrives as a wrapped unsigned word, and the addition wraps back:
        // 0x1000 plus 0xfffffffffffffff8 gives 0xff8.
        stack_.push_back(*base + op.number);
      } else if (atom == DW_OP_bregx) {
        const auto base = reg(op.number);
        if (!base) return false;
        stack_.push_back(*base + op.number2);
      } else if (atom == DW_OP_call_frame_cfa) {
        if (!cfa_) return false;
        stack_.push_back(*cfa_);
      } else if (atom == DW_OP_const1u || atom == DW_OP_const2u || atom == DW_OP_const4u || atom == DW_OP_const8u ||
                 atom == DW_OP_const1s || atom == DW_OP_const2s || atom == DW_OP_const4s || atom == DW_OP_const8s ||
                 atom == DW_OP_constu || atom == DW_OP_consts) {
        // libdw has already decoded the operand and sign-extended the signed forms, so one push
        // serves every width.
        stack_.push_back(op.number);
      } else if (atom == DW_OP_plus_uconst) {
        if (stack_.empty()) return false;
        stack_.back() += op.number;
      } else if (atom == DW_OP_deref) {
        if (stack_.empty()) return false;
        const auto word = memory_(stack_.back());
        if (!word) return false;
        stack_.back() = *word;
      } else if (atom == DW_OP_dup) {
        if (stack_.empty()) return false;
        stack_.push_back(stack_.back());
      } else if (atom == DW_OP_drop) {
        if (stack_.empty()) return false;
        stack_.pop_back();
      } else if (atom == DW_OP_over) {
        if (stack_.size() < 2) return false;
        stack_.push_back(stack_[stack_.size() - 2]);
      } else if (atom == DW_OP_swap) {
        if (stack_.size() < 2) return false;
        std::swap(stack_[stack_.size() - 1], stack_[stack_.size() - 2]);
      } else if (atom == DW_OP_neg || atom == DW_OP_not || atom == DW_OP_abs) {
        if (stack_.empty()) return false;
        std::uint64_t& top = stack_.back();
        // Negates in unsigned arithmetic, because negating the smallest signed value would
        // overflow.
        if (atom == DW_OP_neg) top = ~top + 1;
        else if (atom == DW_OP_not) top = ~top;
        else if (static_cast<std::int64_t>(top) < 0) top = ~top + 1;
      } else if (atom == DW_OP_nop) {
      } else {
        // Two-operand operators and everything unrecognised land here. An unknown operator pops
        // one entry before it is rejected, which does no harm since the caller drops the stack on
        // false.
        if (stack_.size() < 2) return false;
        const std::uint64_t b = stack_.back();
        stack_.pop_back();
        std::uint64_t& a = stack_.back();
        // `b` was on top and `a` below it, so pushing 10, then 3, then minus leaves 7. The signed
        // copies serve the comparisons and the arithmetic shift, which DWARF defines on signed
        // values.
        const auto sa = static_cast<std::int64_t>(a), sb = static_cast<std::int64_t>(b);
        switch (atom) {
          case DW_OP_plus: a += b; break;
          case DW_OP_minus: a -= b; break;
          case DW_OP_mul: a *= b; break;
          case DW_OP_and: a &= b; break;
          case DW_OP_or: a |= b; break;
          case DW_OP_xor: a ^= b; break;
          // C++ leaves a shift by 64 or more undefined, so such counts get the result of shifting
          // every bit out: zero, or all ones for an arithmetic shift of a negative value.
          case DW_OP_shl: a = b < 64 ? a << b : 0; break;
          case DW_OP_shr: a = b < 64 ? a >> b : 0; break;
          case DW_OP_shra: a = static_cast<std::uint64_t>(b < 64 ? sa >> b : (sa < 0 ? -1 : 0)); break;
          case DW_OP_eq: a = sa == sb; break;
          case DW_OP_ne: a = sa != sb; break;
          case DW_OP_lt: a = sa < sb; break;
          case DW_OP_le: a = sa <= sb; break;
          case DW_OP_gt: a = sa > sb; break;
          case DW_OP_ge: a = sa >= sb; break;
          default: return false;
        }
      }
    }
    return true;
  }

  const UnwindRegisters& regs_;
  const DumpMemoryReader& memory_;
  std::optional<std::uint64_t> cfa_;
  std::vector<std::uint64_t> stack_;
};

}  // namespace crash_symbols_detail

// One matched module file opened in libdwfl. Its methods take file addresses, as the program
// headers state them, and add `bias_` where libdwfl expects its own. libdwfl fills its tables
// lazily even in these const methods, so callers serialise access.
class ModuleSymbols {
 public:
  ModuleSymbols(Dwfl* dwfl, Dwfl_Module* module, std::uint64_t lowest, Dwarf_Addr bias)
      : dwfl_(dwfl), module_(module), lowest_(lowest), bias_(bias) {}
  // Ends the session and with it every DWARF and ELF pointer obtained from the module, so results
  // must be copied out, as the methods here do.
  ~ModuleSymbols() { dwfl_end(dwfl_); }

  // Opens a session on the already checked descriptor; `path` serves as the module's name. Returns
  // null when libdwfl cannot read the file as a module.
  static std::unique_ptr<ModuleSymbols> load(const std::string& path, MatchedModuleFile file) {
    Dwfl* dwfl = dwfl_begin(&crash_symbols_detail::kOfflineCallbacks);
    // The descriptor has not been handed over yet, so it is closed here.
    if (dwfl == nullptr) {
      ::close(file.fd);
      return nullptr;
    }
    dwfl_report_begin(dwfl);
    // libdwfl owns the descriptor from here, so the file is opened once.
    Dwfl_Module* module = dwfl_report_offline(dwfl, path.c_str(), path.c_str(), file.fd);
    // Ends the reporting phase, which libdwfl requires before the module is queried.
    dwfl_report_end(dwfl, nullptr, nullptr);
    if (module == nullptr) {
      dwfl_end(dwfl);
      return nullptr;
    }
    GElf_Addr bias = 0;
    // Forces the ELF file to be read now, so an unreadable one fails at load, and yields the bias
    // that later lookups add.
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
    // The unit has its own bias, and libdw wants the address without it. A count of zero or less
    // skips both loops and gives no frames.
    int count = dwarf_getscopes(cu, address - cu_bias, &scopes);
    // The scopes at an address end in the inlined function's own definition; its callers
    // are the concrete scopes around the innermost inlined instance.
    for (int i = 0; i < count; ++i) {
      const int tag = dwarf_tag(&scopes[i]);
      // A concrete function reached before any inlined instance means nothing is inlined here, and
      // the list already serves.
      if (tag == DW_TAG_subprogram) break;
      if (tag != DW_TAG_inlined_subroutine) continue;
      Dwarf_Die* chain = nullptr;
      const int chain_count = dwarf_getscopes_die(&scopes[i], &chain);
      if (chain_count > 0) {
        // The old list can be freed only now, since the chain was looked up from one of its
        // entries.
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
      // `file` and `line` were set for this scope beforehand: by the line table for the first one,
      // by the previous round's call site for the others.
      frames.push_back({die_function_name(scope), file, line});
      if (tag == DW_TAG_subprogram) break;
      // The caller's position is the call site of this inlined call.
      Dwarf_Attribute attr;
      Dwarf_Word value = 0;
      // Cleared first, so a scope without call attributes leaves its caller's position unknown
      // instead of repeating the inner one.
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

  // One unwind step by the file's .eh_frame, else its .debug_frame, at `file_address`.
  std::optional<CfiStep> cfi_step(std::uint64_t file_address, const UnwindRegisters& regs, const DumpMemoryReader& memory,
                                  bool arm64) const {
    const Dwarf_Addr address = file_address + bias_;
    for (const bool eh : {true, false}) {
      Dwarf_Addr cfi_bias = 0;
      Dwarf_CFI* cfi = eh ? dwfl_module_eh_cfi(module_, &cfi_bias) : dwfl_module_dwarf_cfi(module_, &cfi_bias);
      // An address below the bias would wrap in the subtraction that follows.
      if (cfi == nullptr || address < cfi_bias) continue;
      Dwarf_Frame* frame = nullptr;
      // A table without an entry for the address passes the search on to the next table.
      if (dwarf_cfi_addrframe(cfi, address - cfi_bias, &frame) != 0 || frame == nullptr) continue;
      std::optional<CfiStep> step = step_by(frame, regs, memory, arm64);
      std::free(frame);
      // An entry was found, so its answer is final: if its rules cannot be evaluated, the other
      // table is not tried.
      return step;
    }
    return std::nullopt;
  }

  // Reads from the file, not from the dump. With a segment at address 0x1000, file offset 0x400, a
  // request for 5 bytes before 0x1003 is cut to 3 and read from offset 0x400.
  std::string code_before(std::uint64_t file_address, std::size_t count) const {
    GElf_Addr bias = 0;
    Elf* elf = dwfl_module_getelf(module_, &bias);
    std::size_t phnum = 0;
    if (elf == nullptr || elf_getphdrnum(elf, &phnum) != 0) return {};
    for (std::size_t i = 0; i < phnum; ++i) {
      GElf_Phdr header;
      if (gelf_getphdr(elf, static_cast<int>(i), &header) == nullptr || header.p_type != PT_LOAD) continue;
      // The segment's end is accepted and its start is not, because the wanted bytes lie before
      // the address. The file size is the limit, since zero-filled memory past it has no bytes in
      // the file.
      if (file_address <= header.p_vaddr || file_address > header.p_vaddr + header.p_filesz) continue;
      const std::uint64_t take = std::min<std::uint64_t>(count, file_address - header.p_vaddr);
      const std::uint64_t at = header.p_offset + (file_address - take - header.p_vaddr);
      Elf_Data* data = elf_getdata_rawchunk(elf, static_cast<int64_t>(at), take, ELF_T_BYTE);
      if (data == nullptr || data->d_buf == nullptr || data->d_size != take) return {};
      return std::string(static_cast<const char*>(data->d_buf), take);
    }
    return {};
  }

  std::optional<std::string> symbol_name(std::uint64_t file_address) const {
    GElf_Off offset = 0;
    GElf_Sym symbol{};
    const char* name = dwfl_module_addrinfo(module_, file_address + bias_, &offset, &symbol, nullptr, nullptr, nullptr);
    if (name == nullptr) return std::nullopt;
    return crash_symbols_detail::demangled(name);
  }

 private:
  // Applies one table row. The frame address is computed first because the register rules build on
  // it, and all rules read the callee's `regs`, not the half-filled result, so their order does
  // not matter.
  static std::optional<CfiStep> step_by(Dwarf_Frame* frame, const UnwindRegisters& regs, const DumpMemoryReader& memory,
                                        bool arm64) {
    using crash_symbols_detail::CfiExpression;
    const int return_column = dwarf_frame_info(frame, nullptr, nullptr, nullptr);
    if (return_column < 0 || static_cast<std::size_t>(return_column) >= UnwindRegisters::kCount) return std::nullopt;
    Dwarf_Op* ops = nullptr;
    std::size_t count = 0;
    if (dwarf_frame_cfa(frame, &ops, &count) != 0 || count == 0) return std::nullopt;
    const std::optional<std::uint64_t> cfa = CfiExpression(regs, memory, std::nullopt).value(ops, count);
    if (!cfa) return std::nullopt;
    CfiStep step;
    step.caller_sp = *cfa;
    // x86-64 has columns 0 to 16, the last being the return address; ARM64 has x0 to x30 and sp.
    // The ARM64 program counter slot, 32, has no rule of its own and is filled at the end.
    const std::size_t columns = arm64 ? 32 : 17;
    bool return_known = false;
    for (std::size_t regno = 0; regno < columns; ++regno) {
      Dwarf_Op ops_mem[3];
      // A register whose rule cannot be read stays unknown in the caller, but without the return
      // address there is no step.
      if (dwarf_frame_register(frame, static_cast<int>(regno), ops_mem, &ops, &count) != 0) {
        if (static_cast<int>(regno) == return_column) return std::nullopt;
        continue;
      }
      std::optional<std::uint64_t> value;
      if (count == 0 && ops == nullptr) {
        value = regs.values[regno];  // same value: the frame left it alone
      } else if (count > 0) {
        value = CfiExpression(regs, memory, cfa).register_value(ops, count);
      } else if (static_cast<int>(regno) == return_column) {
        // The return address is undefined: the thread's outermost frame.
        step.outermost = true;
        // Leaves early with the return address still 0 and the registers incomplete, so
        // `outermost` must be checked before those are used.
        return step;
      }
      step.caller.values[regno] = value;
      if (static_cast<int>(regno) == return_column) {
        if (!value) return std::nullopt;
        step.return_address = *value;
        return_known = true;
      }
    }
    if (!return_known) return std::nullopt;
    // The canonical frame address is the caller's stack pointer by definition.
    const RegisterColumns at = register_columns(arm64);
    step.caller.values[at.sp] = *cfa;
    // On ARM64 the return address was recovered as a link register, so it is copied to the slot
    // where the next step expects the program counter.
    step.caller.values[at.pc] = step.return_address;
    return step;
  }

  Dwfl* dwfl_;
  Dwfl_Module* module_;
  std::uint64_t lowest_;
  Dwarf_Addr bias_;
};

// The sorted list points into the dump's own mappings, so the dump must outlive this object and
// its map list must not change.
CrashSymbolSource::CrashSymbolSource(const minidump::Dump& dump, BundleRoots roots, ModuleFileOpener opener)
    : dump_(dump), roots_(std::move(roots)), opener_(std::move(opener)) {
  if (dump_.maps) {
    for (const minidump::Mapping& m : *dump_.maps) by_address_.push_back(&m);
    std::stable_sort(by_address_.begin(), by_address_.end(),
                     [](const minidump::Mapping* a, const minidump::Mapping* b) { return a->start < b->start; });
  }
}

// Defined here because destroying the map of owned `ModuleSymbols` needs the complete type, which
// the header only declares.
CrashSymbolSource::~CrashSymbolSource() = default;

// Widens the dump's module record to the whole mapped image. Say one file is mapped at 0x10000
// with offset 0, at 0x12000, and at 0x15000 to 0x16000, and the module's base is 0x12000. The
// start moves back to 0x10000 and the end goes to 0x16000. Without a mapping around the base, the
// record's own range stands.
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
      // The nearest offset-0 mapping at or below the base wins, so a file mapped twice is not
      // traced back to its earlier copy.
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
      // Another offset-0 mapping of the same file begins a further copy, which must not extend
      // this image.
      if (m->offset == 0) break;
      end = m->end;
    }
    span.end = end.value_or(s->end);
  }
  // When the start has moved, the record listed at the new start supplies the code id, replacing
  // the one taken from the given module.
  for (const minidump::Module& other : dump_.modules) {
    if (other.base == span.start) {
      span.code_id = module_code_id(other.code_view, dump_.swapped);
      break;
    }
  }
  spans_.emplace(module.base, span);
  return span;
}

// Cached by code file, so modules that share a file share its symbols, and the first request's
// span supplies the code id for the check. Entries are not erased, so the returned pointer lasts
// as long as this object.
ModuleSymbols* CrashSymbolSource::symbols_for(const minidump::Module& module, const ImageSpan& span) {
  auto it = files_.find(module.code_file);
  if (it != files_.end()) return it->second.get();
  std::unique_ptr<ModuleSymbols> symbols;
  // Without a code id there is nothing to match a file against, so none is opened and "none" is
  // cached.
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
  // With the image at 0x7f0000000000 and a lowest load address of 0x400000, instruction
  // 0x7f0000001234 becomes file address 0x401234.
  return symbols->frames_at(instruction - span.start + symbols->lowest());
}

// The `memory` callback runs while the file lock is held, and the lock is not recursive, so the
// callback must not call this object's symbol methods.
std::optional<CfiStep> CrashSymbolSource::unwind_by_cfi(std::uint64_t lookup, const minidump::Module& module,
                                                        const UnwindRegisters& regs, const DumpMemoryReader& memory,
                                                        bool arm64) {
  const ImageSpan span = module_image_span(module);
  std::lock_guard guard(files_lock_);
  ModuleSymbols* symbols = symbols_for(module, span);
  if (symbols == nullptr || lookup < span.start) return std::nullopt;
  return symbols->cfi_step(lookup - span.start + symbols->lowest(), regs, memory, arm64);
}

std::string CrashSymbolSource::code_before(std::uint64_t address, const minidump::Module& module, std::size_t count) {
  const ImageSpan span = module_image_span(module);
  std::lock_guard guard(files_lock_);
  ModuleSymbols* symbols = symbols_for(module, span);
  if (symbols == nullptr || address < span.start) return {};
  return symbols->code_before(address - span.start + symbols->lowest(), count);
}

// Debug information acts as a gate here, while the name comes from the symbol table. For inlined
// code this therefore names the enclosing emitted function, where `symbol_frames` would list the
// inlined one first.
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
