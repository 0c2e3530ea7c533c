/*
 * Takes a snapshot of a crashed Linux process and writes it as a minidump. write_minidump first
 * holds the threads with ptrace and gathers registers, then parses the /proc maps, finds ELF
 * modules in the process's memory and copies stacks, and detaches only once that memory has been
 * read. The whole file is built in one in-memory Out buffer: header and directory space is
 * reserved first, data blobs go in before the records that point at them, and the header is
 * patched last. Only then does anything reach the descriptor. The register layout is chosen at
 * compile time for x86-64 or AArch64.
 */
#include "tellvane/native/minidump_writer.hpp"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kl/js/utf16.hpp"
#include "tellvane/native/minidump_format.hpp"

namespace tellvane {

namespace minidump_writer_detail {

using namespace minidump;

constexpr std::uint64_t kStackBelowSp = 128;
constexpr std::uint64_t kStackCap = 128 * 1024;

struct ProcMapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;
  bool executable = false;
  std::string path;
};

struct ThreadRegs {
  pid_t tid = 0;
  // False when no registers could be got; the thread is then still listed, with an empty context
  // and no stack.
  bool have = false;
  // Filled either by regs_from_ptrace or by copying sizeof(regs) bytes from CrashContext::regs, so
  // both sources must use the same slot order, on which stack_pointer and append_context rely.
  std::uint64_t regs[40] = {};  // in the CrashContext layout of the host
};

// The dump under construction. Offsets into it are the file's rvas, and numbers are stored in host
// byte order, which a reader detects from the signature.
class Out {
 public:
  std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }
  void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { raw(&v, 2); }
  void u32(std::uint32_t v) { raw(&v, 4); }
  void u64(std::uint64_t v) { raw(&v, 8); }
  void raw(const void* data, std::size_t n) { bytes_.append(static_cast<const char*>(data), n); }
  void zeros(std::size_t n) { bytes_.append(n, '\0'); }
  void align(std::size_t to) {
    while (bytes_.size() % to != 0) bytes_.push_back('\0');
  }
  void put32(std::uint32_t at, std::uint32_t v) { std::memcpy(bytes_.data() + at, &v, 4); }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

struct Location {
  std::uint32_t size = 0;
  std::uint32_t rva = 0;
};

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<ProcMapping> parse_maps(const std::string& text) {
  std::vector<ProcMapping> maps;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    ProcMapping m;
    char perms[8] = {};
    unsigned long long start = 0, end = 0, offset = 0;
    int path_at = 0;
    // %n is not counted in the result, so 4 means start, end, permissions and offset were read.
    // path_at holds where the path begins, spaces included, and stays 0 when the line ends too
    // early.
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s %n", &start, &end, perms, &offset, &path_at) < 4) continue;
    m.start = start;
    m.end = end;
    m.offset = offset;
    m.executable = perms[2] == 'x';
    if (path_at > 0 && static_cast<std::size_t>(path_at) <= line.size()) m.path = line.substr(static_cast<std::size_t>(path_at));
    if (m.path.ends_with(" (deleted)")) m.path.resize(m.path.size() - 10);
    maps.push_back(std::move(m));
  }
  return maps;
}

// All or nothing: process_vm_readv may copy fewer bytes than asked when part of the range is
// unmapped, and that counts as failure here.
bool read_memory(pid_t pid, std::uint64_t address, void* out, std::size_t size) {
  iovec local{out, size};
  iovec remote{reinterpret_cast<void*>(address), size};
  const ssize_t n = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
  return n == static_cast<ssize_t>(size);
}

// The GNU build id of the ELF image loaded at `base`, read from the process's memory.
std::string loaded_build_id(pid_t pid, std::uint64_t base) {
  Elf64_Ehdr header{};
  if (!read_memory(pid, base, &header, sizeof(header))) return {};
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return {};
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 || header.e_phnum > 256) return {};
  std::vector<Elf64_Phdr> phdrs(header.e_phnum);
  if (!read_memory(pid, base + header.e_phoff, phdrs.data(), phdrs.size() * sizeof(Elf64_Phdr))) return {};
  std::optional<std::uint64_t> lowest;
  for (const Elf64_Phdr& ph : phdrs) {
    if (ph.p_type == PT_LOAD && (!lowest || ph.p_vaddr < *lowest)) lowest = ph.p_vaddr;
  }
  if (!lowest) return {};
  // Turns link-time addresses into run-time ones. A library with lowest segment 0 loaded at
  // 0x7f0000000000 gets that base as bias; a fixed executable linked and loaded at 0x400000 gets
  // 0.
  const std::uint64_t bias = base - (*lowest & ~std::uint64_t{0xfff});
  for (const Elf64_Phdr& ph : phdrs) {
    // A note segment that is empty, over 64 KiB or unreadable is skipped, and the search goes on
    // with the next one.
    if (ph.p_type != PT_NOTE || ph.p_memsz == 0 || ph.p_memsz > 65536) continue;
    std::string notes(ph.p_memsz, '\0');
    if (!read_memory(pid, bias + ph.p_vaddr, notes.data(), notes.size())) continue;
    std::size_t at = 0;
    while (at + 12 <= notes.size()) {
      std::uint32_t namesz, descsz, type;
      std::memcpy(&namesz, notes.data() + at, 4);
      std::memcpy(&descsz, notes.data() + at + 4, 4);
      std::memcpy(&type, notes.data() + at + 8, 4);
      const std::size_t name_at = at + 12;
      const std::size_t desc_at = name_at + ((namesz + 3u) & ~3u);
      const std::size_t next = desc_at + ((descsz + 3u) & ~3u);
      // Both tests are needed because the rounding is done in 32 bits: a descsz of 0xfffffffe
      // rounds to 0, so next looks fine while desc_at + descsz, summed in 64 bits, does not fit.
      if (next > notes.size() || desc_at + descsz > notes.size()) break;
      if (type == NT_GNU_BUILD_ID && namesz == 4 && std::memcmp(notes.data() + name_at, "GNU", 4) == 0) {
        return notes.substr(desc_at, descsz);
      }
      at = next;
    }
  }
  return {};
}

// Invalid bytes are repaired first, so the decoder sees valid UTF-8. Code points from 0x10000 up
// become two units: 0x1f600 leaves 0xf600, giving 0xd83d and 0xde00.
std::u16string utf16_of(std::string_view bytes) {
  const std::string text = ovik_kl::js::to_valid_utf8(bytes);
  std::u16string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = ovik_kl::js::decode_utf8(text, pos);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xd800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xdc00 + (cp & 0x3ff)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Writes the form read_string decodes: a length in bytes without the terminator, the units, then a
// zero unit. For /a that is length 4 and 10 bytes in all. The returned rva is that of the length.
std::uint32_t append_string(Out& out, std::string_view text) {
  out.align(4);
  const std::uint32_t rva = out.size();
  const std::u16string wide = utf16_of(text);
  out.u32(static_cast<std::uint32_t>(wide.size() * 2));
  for (char16_t c : wide) out.u16(static_cast<std::uint16_t>(c));
  out.u16(0);
  return rva;
}

#if defined(__x86_64__)
constexpr std::uint16_t kHostCpu = kCpuAmd64;

ThreadRegs regs_from_ptrace(pid_t tid) {
  ThreadRegs out;
  out.tid = tid;
  user_regs_struct r{};
  iovec io{&r, sizeof(r)};
  if (::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &io) != 0) return out;
  // In the order of mcontext_t's general registers.
  const std::uint64_t g[23] = {r.r8, r.r9, r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rdi, r.rsi, r.rbp, r.rbx,
                               r.rdx, r.rax, r.rcx, r.rsp, r.rip, r.eflags, r.cs | (r.gs << 16) | (r.fs << 32), 0, 0, 0, 0};
  std::memcpy(out.regs, g, sizeof(g));
  out.have = true;
  return out;
}

std::uint64_t stack_pointer(const ThreadRegs& t) { return t.regs[15]; }

Location append_context(Out& out, const ThreadRegs& t) {
  out.align(16);
  const std::uint32_t rva = out.size();
  std::string ctx(kAmd64ContextSize, '\0');
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(ctx.data() + at, &v, 2); };
  auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(ctx.data() + at, &v, 4); };
  auto put64 = [&](std::size_t at, std::uint64_t v) { std::memcpy(ctx.data() + at, &v, 8); };
  put32(kAmd64FlagsOffset, kAmd64ContextFlags);
  const std::uint64_t* g = t.regs;
  // Slot 18 packs cs in the low 16 bits, with gs and fs above it; only cs is written out, and the
  // other selectors stay zero.
  put16(kAmd64SegmentsOffset, static_cast<std::uint16_t>(g[18] & 0xffff));
  put32(kAmd64SegmentsOffset + 12, static_cast<std::uint32_t>(g[17]));
  // rax rcx rdx rbx rsp rbp rsi rdi r8..r15
  const std::uint64_t ordered[16] = {g[13], g[14], g[12], g[11], g[15], g[10], g[9], g[8],
                                     g[0],  g[1],  g[2],  g[3],  g[4],  g[5],  g[6], g[7]};
  for (int i = 0; i < 16; ++i) put64(kAmd64RaxOffset + 8 * i, ordered[i]);
  put64(kAmd64RipOffset, g[16]);
  out.raw(ctx.data(), ctx.size());
  return {kAmd64ContextSize, rva};
}
#elif defined(__aarch64__)
constexpr std::uint16_t kHostCpu = kCpuArm64;

ThreadRegs regs_from_ptrace(pid_t tid) {
  ThreadRegs out;
  out.tid = tid;
  user_regs_struct r{};
  iovec io{&r, sizeof(r)};
  if (::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &io) != 0) return out;
  for (int i = 0; i < 31; ++i) out.regs[i] = r.regs[i];
  out.regs[31] = r.sp;
  out.regs[32] = r.pc;
  out.regs[33] = r.pstate;
  out.have = true;
  return out;
}

std::uint64_t stack_pointer(const ThreadRegs& t) { return t.regs[31]; }

Location append_context(Out& out, const ThreadRegs& t) {
  out.align(16);
  const std::uint32_t rva = out.size();
  std::string ctx(kArm64ContextSize, '\0');
  const std::uint32_t flags = kArm64ContextFlags;
  const auto cpsr = static_cast<std::uint32_t>(t.regs[33]);
  std::memcpy(ctx.data(), &flags, 4);
  std::memcpy(ctx.data() + 4, &cpsr, 4);
  // Slots 0 to 32 are x0 to x30, sp and pc, which the context holds in the same order, so one copy
  // moves them all. The pstate in slot 33 was already stored as cpsr.
  std::memcpy(ctx.data() + kArm64RegsOffset, t.regs, 33 * 8);
  out.raw(ctx.data(), ctx.size());
  return {kArm64ContextSize, rva};
}
#else
#error "the minidump writer knows the thread contexts of x86-64 and AArch64 only"
#endif

// Names that are not a positive number, such as . and .., are passed over. When the folder cannot
// be opened the list is empty and the dump is written without threads.
std::vector<pid_t> list_tids(pid_t pid) {
  std::vector<pid_t> tids;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return tids;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (tid > 0 && end != nullptr && *end == '\0') tids.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
  return tids;
}

// Stops one thread for the dump; true when it is held.
bool seize_thread(pid_t tid) {
  // PTRACE_SEIZE attaches without stopping the thread, so the interrupt asks for the stop and
  // waitpid waits for it; registers can only be read after that.
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return false;
  }
  int status = 0;
  while (::waitpid(tid, &status, __WALL) < 0) {
    if (errno != EINTR) return true;
  }
  return true;
}

const ProcMapping* mapping_at(const std::vector<ProcMapping>& maps, std::uint64_t address) {
  for (const ProcMapping& m : maps) {
    if (address >= m.start && address < m.end) return &m;
  }
  return nullptr;
}

struct ModuleInfo {
  std::uint64_t base = 0;
  std::uint64_t end = 0;
  std::string path;
  std::string build_id;
};

// Builds one module per loaded ELF file, starting at a mapping with file offset 0. Mappings of
// 0x1000-0x2000 at offset 0 and 0x2000-0x5000 at offset 0x1000 with the same path give a module
// from 0x1000 to 0x5000.
std::vector<ModuleInfo> loaded_modules(pid_t pid, const std::vector<ProcMapping>& maps) {
  std::vector<ModuleInfo> modules;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const ProcMapping& first = maps[i];
    if (first.offset != 0 || first.path.empty() || first.path.front() != '/') continue;
    char magic[4] = {};
    if (!read_memory(pid, first.start, magic, 4) || std::memcmp(magic, ELFMAG, SELFMAG) != 0) continue;
    ModuleInfo module{first.start, first.end, first.path, {}};
    for (std::size_t j = i + 1; j < maps.size(); ++j) {
      // Mappings with other paths in between, such as anonymous ones, do not end the module, but a
      // second mapping of the file at offset 0 does: it is taken as the start of another module.
      if (maps[j].path != first.path) continue;
      if (maps[j].offset == 0) break;
      module.end = maps[j].end;
    }
    bool executable = false;
    for (const ProcMapping& m : maps) {
      if (m.path == first.path && m.start >= module.base && m.end <= module.end && m.executable) executable = true;
    }
    if (!executable) continue;
    module.build_id = loaded_build_id(pid, first.start);
    modules.push_back(std::move(module));
  }
  return modules;
}

// Reads up to three dotted numbers: 6.1.0-13 gives 6, 1 and 0. Stopping early leaves later slots
// untouched, so the caller must pass the array zeroed.
void version_numbers(const std::string& release, std::uint32_t (&numbers)[3]) {
  std::size_t at = 0;
  for (std::uint32_t& n : numbers) {
    n = 0;
    while (at < release.size() && release[at] >= '0' && release[at] <= '9') n = n * 10 + static_cast<std::uint32_t>(release[at++] - '0');
    if (at < release.size() && release[at] == '.') ++at;
    else break;
  }
}

// A write may take only part of the bytes, so the loop goes on from `done`. Zero bytes written is
// reported as an error, since retrying could loop forever.
std::error_code write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {errno, std::system_category()};
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace minidump_writer_detail

std::error_code write_minidump(int fd, pid_t pid, const CrashContext& context) {
  using namespace minidump_writer_detail;
  const std::vector<pid_t> tids = list_tids(pid);
  std::vector<pid_t> held;
  std::vector<ThreadRegs> threads;
  for (pid_t tid : tids) {
    const bool seized = seize_thread(tid);
    if (seized) held.push_back(tid);
    ThreadRegs regs;
    // Registers in `context` do not depend on ptrace, so the crashing thread keeps them even when
    // it could not be seized.
    if (tid == context.tid && context.regs_kind != 0) {
      regs.tid = tid;
      regs.have = true;
      std::memcpy(regs.regs, context.regs, sizeof(regs.regs));
    } else if (seized) {
      regs = regs_from_ptrace(tid);
    } else {
      regs.tid = tid;
    }
    threads.push_back(regs);
  }
  const std::string maps_text = read_text_file("/proc/" + std::to_string(pid) + "/maps");
  const std::vector<ProcMapping> maps = parse_maps(maps_text);
  const std::vector<ModuleInfo> modules = loaded_modules(pid, maps);

  Out out;
  out.zeros(kHeaderSize);
  constexpr std::uint32_t kStreams = 6;
  const std::uint32_t directory_rva = out.size();
  out.zeros(kStreams * kDirectoryEntrySize);
  std::uint32_t next_entry = directory_rva;
  // Fills the next 12-byte directory slot. kStreams has to equal the number of calls: the header
  // states it as the stream count, and a further call would overwrite the data behind the
  // directory.
  auto add_stream = [&](std::uint32_t type, std::uint32_t rva, std::uint32_t size) {
    out.put32(next_entry, type);
    out.put32(next_entry + 4, size);
    out.put32(next_entry + 8, rva);
    next_entry += kDirectoryEntrySize;
  };

  // Thread contexts and stacks first; the records that point at them follow.
  struct ThreadBlob {
    Location context;
    std::uint64_t stack_start = 0;
    Location stack;
  };
  std::vector<ThreadBlob> blobs(threads.size());
  Location crash_context;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (!threads[i].have) continue;
    blobs[i].context = append_context(out, threads[i]);
    if (threads[i].tid == context.tid) crash_context = blobs[i].context;
    const std::uint64_t sp = stack_pointer(threads[i]);
    if (const ProcMapping* m = mapping_at(maps, sp)) {
      // Starts 128 bytes under sp, but not before the mapping, rounded down to 16. With sp
      // 0x7ffc1238 in a mapping 0x7ffc0000-0x7fff0000, `from` is 0x7ffc11b0; 0x2ee50 bytes remain,
      // so the cap puts `to` at 0x7ffe11b0.
      const std::uint64_t from = (sp - m->start > kStackBelowSp ? sp - kStackBelowSp : m->start) & ~std::uint64_t{15};
      const std::uint64_t to = m->end - from > kStackCap ? from + kStackCap : m->end;
      std::string stack(to - from, '\0');
      if (read_memory(pid, from, stack.data(), stack.size())) {
        out.align(16);
        blobs[i].stack_start = from;
        blobs[i].stack = {static_cast<std::uint32_t>(stack.size()), out.size()};
        out.raw(stack.data(), stack.size());
      }
    }
  }
  // Detaching lets the threads run again, so it must wait until the stacks are copied, or they
  // would no longer match the registers. No memory of the process is read after this.
  for (pid_t tid : held) ::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);

  out.align(8);
  const std::uint32_t thread_list = out.size();
  out.u32(static_cast<std::uint32_t>(threads.size()));
  for (std::size_t i = 0; i < threads.size(); ++i) {
    // Each record is 48 bytes, with the stack at offset 24 and the context location at 40, where
    // read_minidump looks for them. A thread without registers has zeros there.
    out.u32(static_cast<std::uint32_t>(threads[i].tid));
    out.u32(0);
    out.u32(0);
    out.u32(0);
    out.u64(0);
    out.u64(blobs[i].stack_start);
    out.u32(blobs[i].stack.size);
    out.u32(blobs[i].stack.rva);
    out.u32(blobs[i].context.size);
    out.u32(blobs[i].context.rva);
  }
  add_stream(kThreadList, thread_list, out.size() - thread_list);

  std::vector<std::uint32_t> name_rvas;
  std::vector<Location> cv_records;
  for (const ModuleInfo& module : modules) {
    name_rvas.push_back(append_string(out, module.path));
    out.align(4);
    const std::uint32_t rva = out.size();
    out.u32(kCvSignatureElf);
    // Without a build id the record is only the 4-byte signature, for which module_code_id gives
    // no identifier.
    out.raw(module.build_id.data(), module.build_id.size());
    cv_records.push_back({out.size() - rva, rva});
  }
  out.align(8);
  const std::uint32_t module_list = out.size();
  out.u32(static_cast<std::uint32_t>(modules.size()));
  for (std::size_t i = 0; i < modules.size(); ++i) {
    out.u64(modules[i].base);
    out.u32(static_cast<std::uint32_t>(modules[i].end - modules[i].base));
    out.u32(0);
    out.u32(0);
    out.u32(name_rvas[i]);
    out.zeros(52);
    out.u32(cv_records[i].size);
    out.u32(cv_records[i].rva);
    out.zeros(8 + 16);
  }
  add_stream(kModuleList, module_list, out.size() - module_list);

  out.align(8);
  const std::uint32_t memory_list = out.size();
  std::uint32_t ranges = 0;
  // The count must use the same test as the loop below. The ranges point at the stack bytes
  // already written, so nothing is stored twice.
  for (const ThreadBlob& blob : blobs) ranges += blob.stack.size > 0 ? 1 : 0;
  out.u32(ranges);
  for (const ThreadBlob& blob : blobs) {
    if (blob.stack.size == 0) continue;
    out.u64(blob.stack_start);
    out.u32(blob.stack.size);
    out.u32(blob.stack.rva);
  }
  add_stream(kMemoryList, memory_list, out.size() - memory_list);

  out.align(8);
  const std::uint32_t exception = out.size();
  out.u32(static_cast<std::uint32_t>(context.tid));
  out.u32(0);
  out.u32(static_cast<std::uint32_t>(context.signo));
  out.u32(static_cast<std::uint32_t>(context.code));
  out.u64(0);
  out.u64(context.fault_address);
  out.u32(0);
  out.u32(0);
  out.zeros(15 * 8);
  // Stays zero when the crashing thread was not among the listed threads or had no registers;
  // read_minidump then yields an empty context.
  out.u32(crash_context.size);
  out.u32(crash_context.rva);
  add_stream(kException, exception, out.size() - exception);

  utsname names{};
  ::uname(&names);
  std::uint32_t version[3] = {};
  version_numbers(names.release, version);
  const std::uint32_t csd =
      append_string(out, std::string(names.sysname) + " " + names.release + " " + names.version + " " + names.machine);
  out.align(8);
  const std::uint32_t system_info = out.size();
  out.u16(kHostCpu);
  out.u16(0);
  out.u16(0);
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  out.u8(static_cast<std::uint8_t>(cpus > 0 && cpus < 256 ? cpus : 255));
  out.u8(0);
  out.u32(version[0]);
  out.u32(version[1]);
  out.u32(version[2]);
  out.u32(kPlatformLinux);
  out.u32(csd);
  out.u16(0);
  out.u16(0);
  out.zeros(24);
  add_stream(kSystemInfo, system_info, out.size() - system_info);

  const std::uint32_t maps_rva = out.size();
  out.raw(maps_text.data(), maps_text.size());
  add_stream(kLinuxMaps, maps_rva, static_cast<std::uint32_t>(maps_text.size()));

  out.put32(0, kSignature);
  out.put32(4, kVersion);
  out.put32(8, kStreams);
  out.put32(12, directory_rva);
  out.put32(16, 0);
  out.put32(20, static_cast<std::uint32_t>(std::time(nullptr)));
  return write_all(fd, out.bytes());
}

}  // namespace tellvane
