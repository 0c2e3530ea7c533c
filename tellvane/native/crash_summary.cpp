/*
 * Turns a minidump file into a CrashSummary with the crash reason, the main module's image and the
 * frames of the crashing thread. convert_crash_file maps the file and parses it, and the later
 * steps work on that parsed dump and one shared CrashSymbolSource. build_crash_image picks the
 * main module first, because its path decides which frames are marked as the app's. walk_stack
 * then finds callers from the innermost frame outwards, keep_trusted_frames cuts a guessed tail,
 * and crash_frames_of turns each remaining address into named frames.
 */
#include "tellvane/native/crash_summary.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "kl/js/utf16.hpp"
#include "tellvane/events/code_id.hpp"
#include "tellvane/native/minidump_format.hpp"

namespace tellvane {

namespace crash_summary_detail {

// Also what ends a walk that keeps finding callers, as in a corrupt stack or very deep recursion.
constexpr std::size_t kMaxFrames = 256;
constexpr std::size_t kScanWords = 40;
// The crashing frame is searched further than its callers: 120 words are 960 bytes of stack, 40
// words are 320.
constexpr std::size_t kContextScanWords = 120;

// The few registers the walk steps with. lr is filled for ARM64 alone, and valid stays false when
// the processor is unknown or the context is too short, which makes walk_stack return no frames.
struct Registers {
  std::uint64_t pc = 0;
  std::uint64_t sp = 0;
  std::uint64_t fp = 0;
  std::uint64_t lr = 0;
  bool arm64 = false;
  bool valid = false;
};

std::uint64_t context_u64(std::string_view context, std::size_t at, bool swapped) {
  std::uint64_t v;
  // Copied because the offset need not be aligned for a 64-bit load. The caller must have checked
  // that the context reaches at + 8.
  std::memcpy(&v, context.data() + at, 8);
  return swapped ? std::byteswap(v) : v;
}

Registers registers_of(const minidump::Dump& dump, std::string_view context) {
  Registers r;
  // A dump without system information is read as AMD64, provided its context is large enough.
  const std::uint16_t cpu = dump.system ? dump.system->cpu : minidump::kCpuAmd64;
  if ((cpu == minidump::kCpuAmd64 || !dump.system) && context.size() >= minidump::kAmd64ContextSize) {
    // Slots 4 and 5 of the general registers are rsp and rbp.
    r.sp = context_u64(context, minidump::kAmd64RaxOffset + 8 * 4, dump.swapped);
    r.fp = context_u64(context, minidump::kAmd64RaxOffset + 8 * 5, dump.swapped);
    r.pc = context_u64(context, minidump::kAmd64RipOffset, dump.swapped);
    r.valid = true;
  } else if ((cpu == minidump::kCpuArm64 || cpu == minidump::kCpuArm64Old) && context.size() >= minidump::kArm64RegsOffset + 33 * 8) {
    // Slots 0 to 30 are x0 to x30, followed by sp and pc, hence the 33 * 8 = 264 bytes required
    // above. x29 is the frame pointer and x30 the link register.
    const std::size_t x = minidump::kArm64RegsOffset;
    r.fp = context_u64(context, x + 29 * 8, dump.swapped);
    r.lr = context_u64(context, x + 30 * 8, dump.swapped);
    r.sp = context_u64(context, x + 31 * 8, dump.swapped);
    r.pc = context_u64(context, x + 32 * 8, dump.swapped);
    r.arm64 = true;
    r.valid = true;
  }
  return r;
}

// The context's registers by DWARF number; the minidump's AMD64 context keeps rax, rcx,
// rdx, rbx, rsp, rbp, rsi, rdi, r8-r15 in that order.
UnwindRegisters unwind_registers_of(const minidump::Dump& dump, std::string_view context, const Registers& r) {
  UnwindRegisters regs;
  if (!r.valid) return regs;
  if (!r.arm64) {
    // DWARF numbers the registers differently from the context: DWARF 1 is rdx, kept in slot 2,
    // and DWARF 7 is rsp, kept in slot 4. A wrong entry here would make the unwind rules work on
    // the wrong register.
    static constexpr std::size_t kContextSlotOfDwarf[16] = {0, 2, 1, 3, 6, 7, 5, 4, 8, 9, 10, 11, 12, 13, 14, 15};
    for (std::size_t regno = 0; regno < 16; ++regno) {
      regs.values[regno] = context_u64(context, minidump::kAmd64RaxOffset + 8 * kContextSlotOfDwarf[regno], dump.swapped);
    }
    // rip lies apart from the general registers in the context, so the loop above does not fill
    // it.
    regs.values[kAmd64Columns.pc] = r.pc;
  } else {
    // The ARM64 context already has the order of the unwinder's columns, so no table is needed.
    for (std::size_t regno = 0; regno < 33; ++regno) {
      regs.values[regno] = context_u64(context, minidump::kArm64RegsOffset + 8 * regno, dump.swapped);
    }
  }
  return regs;
}

// Whether the instruction that ends just before `return_address` is a call: on x86-64 a
// direct call (E8 rel32) or an indirect near call (FF /2 with its ModRM, SIB and
// displacement bytes, after any prefix); on ARM64 a BL or BLR. `before` holds the bytes
// that precede the address, the nearest last.
bool call_precedes(std::string_view before, bool arm64) {
  // Counts backwards from the return address: byte(1) is the last byte before it. The caller must
  // keep `back` between 1 and before.size().
  const auto byte = [&](std::size_t back) { return static_cast<unsigned char>(before[before.size() - back]); };
  if (arm64) {
    if (before.size() < 4) return false;
    const std::uint32_t insn = std::uint32_t{byte(4)} | std::uint32_t{byte(3)} << 8 | std::uint32_t{byte(2)} << 16 |
                               std::uint32_t{byte(1)} << 24;
    // The masks blank the operands. BL keeps its top six bits, so 0x97fffffe becomes 0x94000000;
    // BLR hides its register number, so 0xd63f0100 (BLR x8) becomes 0xd63f0000.
    return (insn & 0xfc000000u) == 0x94000000u || (insn & 0xfffffc1fu) == 0xd63f0000u;
  }
  if (before.size() >= 5 && byte(5) == 0xe8) return true;
  // Instructions cannot be decoded backwards, so each possible length is tried. Two bytes is the
  // shortest form, as FF D0; seven holds opcode, ModRM, SIB and a 32-bit displacement.
  for (std::size_t length = 2; length <= 7 && length <= before.size(); ++length) {
    if (byte(length) != 0xff) continue;
    const unsigned char modrm = byte(length - 1);
    if (((modrm >> 3) & 7) != 2) continue;
    const unsigned mod = modrm >> 6, rm = modrm & 7;
    std::size_t size = 2;
    if (mod != 3 && rm == 4) {
      if (length < 3) continue;
      size += 1;
      // With mod 0, a SIB base of 5 means no base register but a 32-bit displacement.
      if (mod == 0 && (byte(length - 2) & 7) == 5) size += 4;
    }
    if (mod == 0 && rm == 5) size += 4;
    if (mod == 1) size += 1;
    if (mod == 2) size += 4;
    // The bytes count as a call only if the decoded size ends exactly at the return address. For
    // FF 15 and four more bytes, ModRM 0x15 has mod 0, reg 2 and rm 5, so size is 2 + 4 = 6, which
    // matches length 6.
    if (size == length) return true;
  }
  return false;
}

// Reads words from the thread's own stack first and asks the dump's other memory for the rest.
// Both references must outlive the object.
class Memory {
 public:
  Memory(const minidump::Dump& dump, const minidump::MemoryRange& stack) : dump_(dump), stack_(stack) {}
  std::optional<std::uint64_t> u64(std::uint64_t address) const {
    // Compares by subtracting, since address + 8 could wrap. With 16 bytes at 0x1000, 0x1008 is
    // the last address served here; 0x1009 leaves 7 bytes and goes to the dump.
    if (address >= stack_.start && address - stack_.start <= stack_.bytes.size() &&
        stack_.bytes.size() - (address - stack_.start) >= 8) {
      std::uint64_t v;
      std::memcpy(&v, stack_.bytes.data() + (address - stack_.start), 8);
      return dump_.swapped ? std::byteswap(v) : v;
    }
    return dump_.read_u64(address);
  }

 private:
  const minidump::Dump& dump_;
  const minidump::MemoryRange& stack_;
};

// A return address must lie in a module, and in executable code when the dump has maps.
bool plausible_code(const minidump::Dump& dump, std::uint64_t address) {
  if (address == 0 || dump.module_at(address) == nullptr) return false;
  if (!dump.maps) return true;
  for (const minidump::Mapping& m : *dump.maps) {
    // The first mapping that holds the address decides. An address in a module but in none of the
    // mappings is refused below.
    if (address >= m.start && address < m.end) return m.executable;
  }
  return false;
}

// Returns null for a signal outside the list; crash_reason_text then prints the number in hex.
const char* linux_signal_name(std::uint32_t signo) {
  switch (signo) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

const char* linux_code_name(std::uint32_t signo, std::int32_t code) {
  // These codes mean the same for any signal, so they are tried first. On Linux they are zero,
  // negative or 128, and so do not collide with the small positive numbers of the tables below.
  switch (code) {
    case SI_USER: return "SI_USER";
    case SI_KERNEL: return "SI_KERNEL";
    case SI_QUEUE: return "SI_QUEUE";
    case SI_TIMER: return "SI_TIMER";
    case SI_MESGQ: return "SI_MESGQ";
    case SI_ASYNCIO: return "SI_ASYNCIO";
    case SI_SIGIO: return "SI_SIGIO";
    case SI_TKILL: return "SI_TKILL";
    default: break;
  }
  static const char* const kSegv[] = {nullptr, "SEGV_MAPERR", "SEGV_ACCERR", "SEGV_BNDERR", "SEGV_PKUERR"};
  static const char* const kBus[] = {nullptr, "BUS_ADRALN", "BUS_ADRERR", "BUS_OBJERR", "BUS_MCEERR_AR", "BUS_MCEERR_AO"};
  static const char* const kIll[] = {nullptr, "ILL_ILLOPC", "ILL_ILLOPN", "ILL_ILLADR", "ILL_ILLTRP",
                                     "ILL_PRVOPC", "ILL_PRVREG", "ILL_COPROC", "ILL_BADSTK"};
  static const char* const kFpe[] = {nullptr, "FPE_INTDIV", "FPE_INTOVF", "FPE_FLTDIV", "FPE_FLTOVF",
                                     "FPE_FLTUND", "FPE_FLTRES", "FPE_FLTINV", "FPE_FLTSUB"};
  static const char* const kTrap[] = {nullptr, "TRAP_BRKPT", "TRAP_TRACE"};
  auto pick = [code](const char* const* table, std::size_t n) -> const char* {
    // Testing code > 0 first keeps a negative code from becoming a huge index. For SIGSEGV, code 1
    // gives SEGV_MAPERR, while 5 is past the table and gives null.
    return code > 0 && static_cast<std::size_t>(code) < n ? table[code] : nullptr;
  };
  switch (signo) {
    case SIGSEGV: return pick(kSegv, std::size(kSegv));
    case SIGBUS: return pick(kBus, std::size(kBus));
    case SIGILL: return pick(kIll, std::size(kIll));
    case SIGFPE: return pick(kFpe, std::size(kFpe));
    case SIGTRAP: return pick(kTrap, std::size(kTrap));
    case SIGSYS: return code == 1 ? "SYS_SECCOMP" : nullptr;
    default: return nullptr;
  }
}

std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", v);
  return text;
}

}  // namespace crash_summary_detail

// Cuts the scanned frames that follow the last one found by call-frame information or frame
// pointer. Scanned frames before it stay, because the walk passed through them to reach it:
// context, scan, cfi, scan, scan keeps the first three. If no frame was found either way, the list
// comes back whole, as the scan is then the best there is.
std::vector<WalkedFrame> keep_trusted_frames(std::vector<WalkedFrame> frames) {
  std::optional<std::size_t> last_fp;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].trust == FrameTrust::frame_pointer || frames[i].trust == FrameTrust::cfi) last_fp = i;
  }
  if (!last_fp) return frames;
  std::vector<WalkedFrame> kept;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i <= *last_fp || frames[i].trust != FrameTrust::scan) kept.push_back(std::move(frames[i]));
  }
  return kept;
}

// Each turn looks for the caller of the last frame, first by call-frame information, then by other
// means that need no unwind rules. r holds the registers the walk steps with and regs the full set
// the unwind rules need; both must move to the caller together, or the next lookup mixes two
// frames. An unreadable context gives an empty list.
std::vector<WalkedFrame> walk_stack(const minidump::Dump& dump, std::string_view context, const minidump::MemoryRange& stack,
                                    CrashSymbolSource& symbols) {
  using namespace crash_summary_detail;
  std::vector<WalkedFrame> frames;
  Registers r = registers_of(dump, context);
  if (!r.valid) return frames;
  UnwindRegisters regs = unwind_registers_of(dump, context, r);
  const Memory memory(dump, stack);
  const DumpMemoryReader read = [&memory](std::uint64_t address) { return memory.u64(address); };
  const RegisterColumns columns = register_columns(r.arm64);
  // instruction is the address used for lookups and resume the one reported. They are equal for
  // the crashing frame; for a caller, instruction is one byte less.
  auto add = [&](std::uint64_t instruction, std::uint64_t resume, FrameTrust trust) {
    WalkedFrame frame{instruction, resume, trust, dump.module_at(instruction), std::nullopt};
    if (frame.module != nullptr) frame.walk_name = symbols.name_frame(instruction, *frame.module);
    frames.push_back(std::move(frame));
  };
  // A return address is kept from a scan only when the instruction before it is a call,
  // which the module file shows; words that merely point into code are left behind.
  auto called_from = [&](std::uint64_t return_address) {
    const minidump::Module* module = dump.module_at(return_address - 1);
    if (module == nullptr) return false;
    // 4 and 7 bytes are the longest calls that call_precedes examines on each processor.
    return call_precedes(symbols.code_before(return_address, *module, r.arm64 ? 4 : 7), r.arm64);
  };
  add(r.pc, r.pc, FrameTrust::context);
  bool first = true;
  while (frames.size() < kMaxFrames) {
    // caller_fp starts as the current value because a scan learns nothing about the frame pointer.
    std::uint64_t caller_pc = 0, caller_sp = 0, caller_fp = r.fp;
    bool found = false;
    // The crashing frame is looked up at its own instruction; a caller at its call, the
    // byte before the return address, which may be the last of its function.
    const std::uint64_t lookup = first ? r.pc : r.pc - 1;
    if (const minidump::Module* module = dump.module_at(lookup)) {
      if (auto step = symbols.unwind_by_cfi(lookup, *module, regs, read, r.arm64)) {
        // The rules mark this frame as the outermost, so the walk ends here and does not scan for
        // callers that do not exist.
        if (step->outermost) break;
        // An equal stack pointer is accepted if the address changes, since a function may keep its
        // return address in a register and use no stack. A step that changes neither would repeat
        // itself.
        const bool progress = step->caller_sp > r.sp || (step->caller_sp == r.sp && step->return_address != r.pc);
        if (progress && plausible_code(dump, step->return_address)) {
          caller_pc = step->return_address;
          caller_sp = step->caller_sp;
          // An unknown frame pointer becomes 0, which the r.fp >= r.sp test then rejects for any
          // stack pointer above 0.
          caller_fp = step->caller.values[columns.fp].value_or(0);
          regs = step->caller;
          add(caller_pc - 1, caller_pc, FrameTrust::cfi);
          r.pc = caller_pc;
          r.sp = caller_sp;
          r.fp = caller_fp;
          first = false;
          continue;
        }
      }
    }
    // No call-frame information covers the frame, or its rules give no caller on the
    // dumped stack: the frame pointer, then a scan.
    FrameTrust trust = FrameTrust::frame_pointer;
    if (r.arm64 && first && plausible_code(dump, r.lr)) {
      // The crashing frame may not have stored its link register yet.
      const auto saved_fp = memory.u64(r.fp);
      const auto saved_lr = memory.u64(r.fp + 8);
      if (!(saved_fp && saved_lr && *saved_lr == r.lr)) {
        caller_pc = r.lr;
        caller_sp = r.sp;
        found = true;
      }
    }
    if (!found && r.fp >= r.sp && r.fp % 8 == 0) {
      const auto saved_fp = memory.u64(r.fp);
      const auto saved_pc = memory.u64(r.fp + 8);
      // A frame record holds the caller's frame pointer and, 8 bytes on, the return address. With
      // fp 0x7000 the words at 0x7000 and 0x7008 are read and the caller's sp is 0x7010. The last
      // test fails when fp + 16 wraps around.
      if (saved_fp && saved_pc && plausible_code(dump, *saved_pc) && r.fp + 16 > r.sp) {
        caller_pc = *saved_pc;
        caller_fp = *saved_fp;
        caller_sp = r.fp + 16;
        found = true;
      }
    }
    if (!found) {
      trust = FrameTrust::scan;
      // At this point r.sp may be followed by locals and saved registers of unknown size, so words
      // are tried one at a time, and the first that passes both checks is taken.
      const std::size_t words = first ? kContextScanWords : kScanWords;
      for (std::size_t i = 0; i < words && !found; ++i) {
        const std::uint64_t at = r.sp + 8 * i;
        const auto word = memory.u64(at);
        // An unreadable word ends the search, as the words beyond it cannot be linked to this
        // stack.
        if (!word) break;
        if (plausible_code(dump, *word) && called_from(*word)) {
          caller_pc = *word;
          // A call pushes its return address on x86-64, so the caller's stack begins just above
          // that word.
          caller_sp = at + 8;
          found = true;
        }
      }
    }
    // Requiring the stack pointer to rise stops a frame chain that points back at itself.
    if (!found || caller_sp <= r.sp) break;
    // A return address points past its call; the call itself is one byte before.
    add(caller_pc - 1, caller_pc, trust);
    // Past a frame found without call-frame information only these three are known; the
    // callee-saved registers keep their values, as a frame that saves none leaves them.
    r.pc = caller_pc;
    r.sp = caller_sp;
    r.fp = caller_fp;
    regs.values[columns.pc] = caller_pc;
    regs.values[columns.sp] = caller_sp;
    regs.values[columns.fp] = caller_fp;
    first = false;
  }
  return frames;
}

// One walked frame gives as many output frames as symbol_frames has entries for its address, or a
// single one when it has none.
std::vector<CrashFrame> crash_frames_of(const WalkedFrame& frame, CrashSymbolSource& symbols,
                                        const std::optional<std::string>& main_module_path) {
  if (frame.module == nullptr) {
    CrashFrame out;
    // Without a module there is no base to subtract, so the offset is the absolute address.
    out.offset = frame.instruction;
    out.instruction_addr = frame.resume;
    return {out};
  }
  const ImageSpan span = symbols.module_image_span(*frame.module);
  CrashFrame base;
  base.module = code_file_name(frame.module->code_file);
  base.in_app_default = main_module_path && *main_module_path == frame.module->code_file;
  // With a module at 0x400000 and return address 0x401235, instruction is 0x401234, so the offset
  // is 0x1234 while instruction_addr stays 0x401235.
  base.offset = frame.instruction - span.start;
  base.instruction_addr = frame.resume;
  // The name found during the walk is used for the main module alone; frames of other modules stay
  // unnamed unless symbol_frames names them.
  const std::optional<std::string> walk_name = base.in_app_default ? frame.walk_name : std::nullopt;
  const std::vector<SymbolFrame> named = symbols.symbol_frames(frame.instruction, *frame.module);
  if (named.empty()) {
    base.function = walk_name;
    return {base};
  }
  std::vector<CrashFrame> out;
  for (const SymbolFrame& symbol : named) {
    CrashFrame f = base;
    f.function = symbol.function ? symbol.function : walk_name;
    f.source_path = symbol.file;
    f.line = symbol.line;
    out.push_back(std::move(f));
  }
  return out;
}

MainModule build_crash_image(const minidump::Dump& dump, CrashSymbolSource& symbols,
                             const std::optional<std::string>& executable_path) {
  MainModule main;
  if (dump.modules.empty()) return main;
  // The first module is the fallback when no executable path is given or no module has its file
  // name. Names are compared without folders, so an executable that was moved still matches.
  const minidump::Module* chosen = &dump.modules.front();
  if (executable_path) {
    const std::string name = code_file_name(ovik_kl::js::to_valid_utf8(*executable_path));
    for (const minidump::Module& module : dump.modules) {
      if (code_file_name(module.code_file) == name) {
        chosen = &module;
        break;
      }
    }
  }
  // Set before the early returns below, so frames can still be matched to the main module when no
  // image can be built.
  main.code_file = chosen->code_file;
  const ImageSpan span = symbols.module_image_span(*chosen);
  if (!dump.system) return main;
  std::string type;
  if (dump.system->platform == minidump::kPlatformMacOs) type = "macho";
  else if (dump.system->platform == minidump::kPlatformLinux) type = "elf";
  else return main;
  if (!span.code_id) return main;
  // A code id that cannot be normalised leaves the image unset, like a missing one.
  const std::optional<std::string> code_id = events::normalize_code_id(*span.code_id);
  if (!code_id) return main;
  main.image = CrashImage{type, *code_id, crash_arch_name(dump.system->cpu), code_file_name(chosen->code_file), span.start,
                          span.end - span.start};
  return main;
}

std::string crash_reason_text(const minidump::Dump& dump) {
  using namespace crash_summary_detail;
  if (!dump.exception) return "unknown";
  const std::uint32_t code = dump.exception->code;
  const std::uint32_t flags = dump.exception->flags;
  // A dump without system information is treated as coming from Linux, as convert_crash_file does
  // too.
  const std::uint32_t platform = dump.system ? dump.system->platform : minidump::kPlatformLinux;
  if (platform == minidump::kPlatformLinux || platform == minidump::kPlatformAndroid) {
    const char* signal = linux_signal_name(code);
    std::string reason = signal != nullptr ? signal : hex32(code);
    // On these platforms code is the signal and flags its signal code: 11 with 1 reads "SIGSEGV /
    // SEGV_MAPERR". An unknown signal code leaves just the signal.
    if (const char* name = linux_code_name(code, static_cast<std::int32_t>(flags))) reason += std::string(" / ") + name;
    return reason;
  }
  if (platform == minidump::kPlatformMacOs || platform == minidump::kPlatformIos) {
    static const char* const kTypes[] = {nullptr,          "EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",
                                         "EXC_EMULATION",  "EXC_SOFTWARE",   "EXC_BREAKPOINT",      "EXC_SYSCALL",
                                         "EXC_MACH_SYSCALL", "EXC_RPC_ALERT", "EXC_CRASH",          "EXC_RESOURCE",
                                         "EXC_GUARD"};
    // Null slots and codes past the table fall back to hex. Code 1 with flags 2 gives
    // "EXC_BAD_ACCESS / 0x00000002".
    const std::string type = code < std::size(kTypes) && kTypes[code] != nullptr ? kTypes[code] : hex32(code);
    return type + " / " + hex32(flags);
  }
  return hex32(code);
}

std::expected<CrashSummary, std::string> convert_crash_file(const std::string& path, const BundleRoots& roots,
                                                            const ConvertOptions& options) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Checked before opening, so an oversized file is reported with its actual size.
  if (size > kMaxCrashFileBytes) {
    return std::unexpected("the crash file has " + std::to_string(size) + " bytes, more than " +
                           std::to_string(kMaxCrashFileBytes));
  }
  // O_NONBLOCK keeps the open from waiting if the path names a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
  struct stat opened {};
  // Checked again on the descriptor, because the path may name another file by now. From here on
  // the opened size is the one that counts.
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_size) > kMaxCrashFileBytes) {
    ::close(fd);
    return std::unexpected(std::string("the crash file is no regular file of at most 52428800 bytes"));
  }
  const auto mapped_size = static_cast<std::size_t>(opened.st_size);
  // mmap refuses a length of zero, so an empty file skips it and reaches read_minidump as an empty
  // view.
  void* map = mapped_size > 0 ? ::mmap(nullptr, mapped_size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  // Saved at once, since close may overwrite errno.
  const int map_error = errno;
  ::close(fd);
  if (map == MAP_FAILED) return std::unexpected(std::error_code(map_error, std::system_category()).message());
  // Declared before dump and symbols, so it is destroyed after them on each return path. Views
  // into the mapping that they hold stay usable until then.
  struct Unmap {
    void* map;
    std::size_t size;
    ~Unmap() {
      if (map != nullptr) ::munmap(map, size);
    }
  } unmap{map, mapped_size};
  const std::string_view bytes(static_cast<const char*>(map), map != nullptr ? mapped_size : 0);
  minidump::Dump dump;
  if (auto error = minidump::read_minidump(bytes, dump)) return std::unexpected(std::move(*error));

  CrashSymbolSource symbols(dump, roots, options.opener);
  std::optional<std::string> executable = options.executable_path;
  // By default the dump is taken to come from the running program itself. If the link cannot be
  // read, executable stays empty and build_crash_image takes the first module.
  if (!executable) {
    std::error_code error;
    const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) executable = own.string();
  }
  const MainModule main = build_crash_image(dump, symbols, executable);

  CrashSummary summary;
  summary.reason = crash_reason_text(dump);
  const bool linux_dump = !dump.system || dump.system->platform == minidump::kPlatformLinux;
  // For a Linux dump crash_address stays unset, even when the exception carries an address.
  if (dump.exception && !linux_dump) summary.crash_address = dump.exception->address;
  summary.main_image = main.image;
  summary.crash_time = dump.time;
  if (dump.system) summary.os_version = dump.system->os_version;
  // Without an exception record, or when none of the threads has its id, the summary is still
  // returned, with no frames.
  if (dump.exception) {
    for (const minidump::Thread& thread : dump.threads) {
      if (thread.id != dump.exception->thread_id) continue;
      // The exception's context is preferred because it belongs to the crash itself; the thread's
      // own may have been captured later, inside the code that handles the crash.
      const std::string_view context = !dump.exception->context.empty() ? dump.exception->context : thread.context;
      for (const WalkedFrame& frame : keep_trusted_frames(walk_stack(dump, context, thread.stack, symbols))) {
        for (CrashFrame& f : crash_frames_of(frame, symbols, main.code_file)) summary.frames.push_back(std::move(f));
      }
      break;
    }
  }
  return summary;
}

}  // namespace tellvane
