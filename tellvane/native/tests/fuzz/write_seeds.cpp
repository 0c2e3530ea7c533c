// Writes the fuzz run's seed corpus into the folder given: hand-built dumps with every
// stream the reader knows, in both byte orders, so mutations start from deep inside
// each stream's parsing.

#include <cstdio>
#include <fstream>
#include <string>

#include "tellvane/native/tests/dump_builder.hpp"

// Writes four files: seed-0 and seed-1 are little-endian for Linux and macOS, seed-2 and seed-3
// the same pair big-endian.
int main(int argc, char** argv) {
  using namespace tellvane;
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_seeds <folder>\n");
    return 64;
  }
  const std::string folder = argv[1];
  int written = 0;
  for (const bool big : {false, true}) {
    for (const std::uint32_t platform : {minidump::kPlatformLinux, minidump::kPlatformMacOs}) {
      dump_test::DumpParts parts;
      parts.big = big;
      parts.platform = platform;
      const std::uint64_t base = 0x555500000000;
      const std::uint64_t stack = 0x7ffc00000000;
      // Two linked frames for a frame-pointer walk: the word at stack points to stack + 16 and is
      // followed by a return address inside the first module. The word at stack + 16 is zero,
      // which ends the chain.
      dump_test::Bytes frames{big, {}};
      frames.put<std::uint64_t>(stack + 16);  // saved frame pointer
      frames.put<std::uint64_t>(base + 0x1234);
      frames.put<std::uint64_t>(0);
      frames.put<std::uint64_t>(base + 0x2345);
      const std::string context = dump_test::amd64_context(big, base + 0x1100, stack, stack);
      parts.threads.push_back({77, stack, frames.data, context});
      parts.threads.push_back({78, stack + 0x1000, std::string(64, '\0'), context});
      parts.modules.push_back({base, 0x4000, "/usr/bin/zelto", dump_test::elf_code_view(big, std::string(20, '\x5a'))});
      dump_test::Bytes pdb{big, {}};
      pdb.put<std::uint32_t>(minidump::kCvSignaturePdb70);
      pdb.raw(std::string(20, '\x01'));
      parts.modules.push_back({base + 0x10000, 0x2000, "C:\\w\\b.dll", pdb.data});
      // Thread id 77 has to equal the first thread's, so that the exception refers to a thread
      // with a filled stack.
      parts.exception = dump_test::BuiltException{77, 11, 1, 0xdead, context};
      // The mapped ranges agree with the parts above: zelto's two cover its 0x4000 bytes, and the
      // stack range holds both threads' stacks.
      if (platform == minidump::kPlatformLinux) {
        parts.maps = "555500000000-555500001000 r--p 00000000 08:01 12 /usr/bin/zelto\n"
                     "555500001000-555500004000 r-xp 00001000 08:01 12 /usr/bin/zelto\n"
                     "7ffc00000000-7ffc00002000 rw-p 00000000 00:00 0 [stack]\n";
      }
      // The folder must already exist, since ofstream does not create it.
      std::ofstream(folder + "/seed-" + std::to_string(written++) + ".dmp", std::ios::binary) << dump_test::build_dump(parts);
    }
  }
  return 0;
}
