/*
 * Checks how a crashed program's images are identified, from raw dump bytes up to the converted
 * summary. The lower tests feed identifiers, paths, mapping lines and CodeView records straight to
 * the helpers, while the later ones build whole dumps in memory, write them to a temporary folder
 * and convert them. Files to match are either built here (Mach-O) or taken from the linked crash
 * probe (ELF). Builders take a byte-order flag and patch sizes and offsets in after the data they
 * describe has been written, so the order of their writes is part of the format.
 */
#include "tellvane/native/module_images.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>

#include "kl/js/hex_text.hpp"
#include "tellvane/events/code_id.hpp"
#include "tellvane/native/crash_summary.hpp"
#include "tellvane/native/minidump_format.hpp"
#include "tellvane/native/tests/crash_child.hpp"
#include "tellvane/native/tests/dump_builder.hpp"

namespace tellvane {
namespace {

namespace fs = std::filesystem;
using crash_test::TempFolder;

using dump_test::Bytes;

// Accepted ids have 32 or 40 hex digits here once dashes are dropped, and 31 or 65 are refused.
// The third bad value is 32 characters long, so only its "g" can be the reason it fails.
TEST(CodeIds, NormaliseAndHex) {
  EXPECT_EQ(events::normalize_code_id("ABCDEF01-2345-6789-ABCD-EF0123456789"), "abcdef0123456789abcdef0123456789");
  EXPECT_EQ(events::normalize_code_id(std::string(40, 'C')), std::string(40, 'c'));
  for (const std::string& bad : {std::string(31, 'a'), std::string(65, 'a'), std::string(31, 'a') + "g", std::string()}) {
    EXPECT_FALSE(events::normalize_code_id(bad)) << bad;
  }
  const unsigned char bytes[] = {0x01, 0xab, 0x00};
  EXPECT_EQ(ovik_kl::js::hex_lower(std::span<const unsigned char>(bytes)), "01ab00");
  // Folding only drops dashes and lowers case. It does not check for hex digits, which is why the
  // z survives.
  EXPECT_EQ(fold_code_id_text("A-b-Z-9"), "abz9");
}

// The root matches as a whole folder, not as a text prefix: "/tmp/.mount_AB/x.so" begins with the
// recorded root's text but lies in another folder. The bare root stays as it is too, and with
// either root absent nothing is remapped.
TEST(BundlePaths, RemapOnlyBelowTheRecordedRoot) {
  const BundleRoots roots{"/tmp/.mount_A", "/tmp/.mount_B"};
  EXPECT_EQ(remap_bundle_path("/tmp/.mount_A/usr/lib/x.so", roots), "/tmp/.mount_B/usr/lib/x.so");
  for (const std::string same : {"/tmp/.mount_AB/x.so", "/tmp/.mount_A", "/usr/lib/x.so"}) {
    EXPECT_EQ(remap_bundle_path(same, roots), same);
  }
  EXPECT_EQ(remap_bundle_path("/tmp/.mount_A/x.so", {std::nullopt, "/tmp/.mount_B"}), "/tmp/.mount_A/x.so");
  EXPECT_EQ(remap_bundle_path("/tmp/.mount_A/x.so", {"/tmp/.mount_A", std::nullopt}), "/tmp/.mount_A/x.so");
}

// Builds a Mach-O header with two segments and, if asked, a UUID command that declares uuid_size
// bytes. The command's real content is 24 bytes (8 of header, 16 of UUID), so a uuid_size of 16
// makes a command that ends before its own identifier does.
std::string macho_with_uuid(bool big, std::uint32_t uuid_size, bool with_uuid) {
  Bytes b{big, {}};
  b.put<std::uint32_t>(0xfeedfacf);
  b.put<std::uint32_t>(0x01000007);
  b.put<std::uint32_t>(3);
  b.put<std::uint32_t>(2);
  b.put<std::uint32_t>(with_uuid ? 3 : 2);  // ncmds
  b.put<std::uint32_t>(0);                  // sizeofcmds, patched
  b.put<std::uint32_t>(0);
  b.put<std::uint32_t>(0);
  const std::size_t start = b.data.size();
  // __PAGEZERO: vmaddr 0, no file bytes; __TEXT: vmaddr 0x100000000 with file bytes.
  for (const auto& [vmaddr, filesize] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {0x100000000, 0x4000}}) {
    // Each segment command takes exactly the 72 bytes it declares: 8 for type and size, 16 for the
    // name, 32 for the four 64-bit fields and 16 for the last four. A field added here must change
    // that size, or a reader stepping by it lands off the next command.
    b.put<std::uint32_t>(0x19);
    b.put<std::uint32_t>(72);
    b.raw(std::string(16, '\0'));
    b.put<std::uint64_t>(vmaddr);
    b.put<std::uint64_t>(0x4000);
    b.put<std::uint64_t>(0);
    b.put<std::uint64_t>(filesize);
    b.put<std::uint32_t>(7);
    b.put<std::uint32_t>(5);
    b.put<std::uint32_t>(0);
    b.put<std::uint32_t>(0);
  }
  if (with_uuid) {
    b.put<std::uint32_t>(0x1b);
    b.put<std::uint32_t>(uuid_size);
    b.raw("\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89");
    if (uuid_size > 24) b.raw(std::string(uuid_size - 24, '\0'));
  }
  // Offset 20 is the sixth 32-bit header field, left zero above. With a 24-byte UUID command it
  // becomes 2 * 72 + 24 = 168, without one 144.
  b.put_at<std::uint32_t>(20, static_cast<std::uint32_t>(b.data.size() - start));
  return b.data;
}

// The match yields the file's lowest load address. __PAGEZERO has address 0 but no file bytes, so
// it must not count, or the answer would be 0 instead of 0x100000000. The dump's id is upper case
// with dashes and still equals the raw UUID bytes, which are the same in both byte orders.
TEST(ModuleFiles, MachOUuidAndLowestAddress) {
  TempFolder dir;
  const std::string dump_id = "ABCDEF01-2345-6789-ABCD-EF0123456789";
  for (const bool big : {false, true}) {
    const fs::path file = dir.path / (big ? "be" : "le");
    std::ofstream(file, std::ios::binary) << macho_with_uuid(big, 24, true);
    EXPECT_EQ(match_module_file(file.string(), dump_id, {}), 0x100000000u) << big;
  }
  EXPECT_EQ(lowest_load_address(macho_with_uuid(false, 24, true)), 0x100000000u);
  const fs::path without = dir.path / "none";
  std::ofstream(without, std::ios::binary) << macho_with_uuid(false, 24, false);
  EXPECT_FALSE(match_module_file(without.string(), dump_id, {}));
  const fs::path small = dir.path / "small";
  std::ofstream(small, std::ios::binary) << macho_with_uuid(false, 16, true);
  // The UUID bytes are present in the data, but the command's declared size of 16 does not reach
  // their end, so no identifier may be read.
  EXPECT_FALSE(object_identifier(macho_with_uuid(false, 16, true)));
  EXPECT_FALSE(match_module_file(small.string(), dump_id, {}));
}

TEST(ModuleFiles, ElfBuildIdsAndOddFiles) {
  TempFolder dir;
  // The probe is linked with a build id; a copy without its note never matches.
  const std::string self = TELLVANE_CRASH_PROBE;
  std::ifstream in(self, std::ios::binary);
  std::string bytes(fs::file_size(self), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const auto id = object_identifier(bytes);
  ASSERT_TRUE(id);
  const std::string hex = ovik_kl::js::hex_lower(*id);
  // This checks that a result is present, not its value: the probe's load address is 0, which is
  // still a match.
  EXPECT_TRUE(match_module_file(self, hex, {}));
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(match_module_file(self, upper, {}));
  EXPECT_FALSE(match_module_file(self, std::string(hex.size(), '0'), {}));
  std::string stripped = bytes;
  // An ELF file can hold several notes named "GNU", so the search adds the first four id bytes,
  // which follow the name directly in the build-id note. The assertion must come before the write,
  // as npos is no valid index.
  const std::size_t note = stripped.find(std::string("GNU\0", 4) + id->substr(0, 4));
  ASSERT_NE(note, std::string::npos);
  stripped[note] = 'X';  // the note's name is no longer "GNU"
  const fs::path copy = dir.path / "copy";
  std::ofstream(copy, std::ios::binary) << stripped;
  EXPECT_FALSE(object_identifier(stripped));
  EXPECT_FALSE(match_module_file(copy.string(), hex, {}));
  // A PIE's first loadable segment is at 0.
  EXPECT_EQ(lowest_load_address(bytes), 0u);
  // Devices, FIFOs and missing files end promptly without a match.
  const fs::path fifo = dir.path / "fifo";
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never reaches
  // an end, so a matcher that simply opened and read these paths would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo.string(), (dir.path / "missing").string()}) {
    EXPECT_FALSE(match_module_file(path, hex, {})) << path;
  }
}

// Two processor codes, 12 and 0x8003, both give aarch64. File names split at backslashes as well
// as slashes, whatever system runs the test, since a dump may come from another one.
TEST(CrashImages, ArchitecturesAndCodeFileNames) {
  EXPECT_EQ(crash_arch_name(9), "x86_64");
  EXPECT_EQ(crash_arch_name(12), "aarch64");
  EXPECT_EQ(crash_arch_name(0x8003), "aarch64");
  EXPECT_EQ(crash_arch_name(0), "x86");
  EXPECT_EQ(crash_arch_name(0x7777), "unknown");
  EXPECT_EQ(code_file_name("C:\\a\\b.dll"), "b.dll");
  EXPECT_EQ(code_file_name("dir/"), "");
  EXPECT_EQ(code_file_name("plain"), "plain");
}

minidump::Mapping mapping(std::uint64_t start, std::uint64_t end, std::uint64_t offset, std::string backing) {
  return {start, end, offset, std::move(backing), true};
}

TEST(ImageSpans, FollowTheMappingsOfTheSameFile) {
  // The 16 bytes after the four-byte signature become the 32 digits expected as code_id below.
  const std::string a_record = std::string("LEpB") + std::string(16, '\xaa');
  minidump::Dump dump;
  dump.modules = {{0x2000, 0x1000, "/lib/a.so", a_record}, {0x9000, 0x100, "/lib/b.so", {}}};
  // a.so: offset-0 mapping at 0x1000, the module base inside its second mapping, another
  // file between, a second load of a.so at 0x8000.
  dump.maps = std::vector<minidump::Mapping>{
      mapping(0x1000, 0x2000, 0, "/lib/a.so"),    mapping(0x2000, 0x3000, 0x1000, "/lib/a.so"),
      mapping(0x3000, 0x4000, 0, "/lib/c.so"),    mapping(0x4000, 0x5000, 0x3000, "/lib/a.so"),
      mapping(0x8000, 0x8800, 0, "/lib/a.so"),    mapping(0x8800, 0x9000, 0x800, "/lib/a.so"),
  };
  CrashSymbolSource source(dump, {});
  // The base 0x2000 lies in the second mapping, so the start moves back to the offset-0 mapping at
  // 0x1000. The end runs on past c.so to 0x5000, and stops there because the a.so mapping at
  // 0x8000 has offset 0 again and begins another load.
  const ImageSpan a = source.module_image_span(dump.modules[0]);
  EXPECT_EQ(a.start, 0x1000u);
  EXPECT_EQ(a.end, 0x5000u);
  EXPECT_EQ(a.code_id, std::string(32, 'a'));
  // Without a mapping list: the module's own base and size.
  minidump::Dump bare;
  bare.modules = dump.modules;
  CrashSymbolSource plain(bare, {});
  // b.so has base 0x9000 and size 0x100, hence the end 0x9100. Its CodeView record is empty, so it
  // has no code id.
  const ImageSpan b = plain.module_image_span(bare.modules[1]);
  EXPECT_EQ(b.start, 0x9000u);
  EXPECT_EQ(b.end, 0x9100u);
  EXPECT_FALSE(b.code_id);
}

TEST(ModuleCodeIds, CodeViewRecordsInBothByteOrders) {
  for (const bool big : {false, true}) {
    auto record = [big](std::uint32_t signature, std::string_view rest) {
      Bytes b{big, {}};
      b.put<std::uint32_t>(signature);
      b.raw(rest);
      return b.data;
    };
    // A PDB 7.0 GUID: u32, u16, u16 in the dump's byte order, then 8 bytes as they are.
    Bytes guid{big, {}};
    guid.put<std::uint32_t>(0xabcdef01);
    guid.put<std::uint16_t>(0x2345);
    guid.put<std::uint16_t>(0x6789);
    guid.raw("\xab\xcd\xef\x01\x23\x45\x67\x89");
    guid.put<std::uint32_t>(1);  // the age
    // True when the dump's byte order differs from the host's. On a little-endian host that is the
    // big-endian round, so the expectations hold on either kind of machine.
    const bool swapped = big != (std::endian::native == std::endian::big);
    // The first ELF id contains a zero byte, so its view needs an explicit length. An id of zeros
    // only counts as none. The PDB record cut to 15 bytes is one short of a GUID, and "BpE" is too
    // short for a signature. The age never shows in the result.
    const struct {
      std::string record;
      std::optional<std::string> want;
    } cases[] = {
        {record(minidump::kCvSignatureElf, std::string_view("\x01\xab\x00\xff", 4)), "01ab00ff"},
        {record(minidump::kCvSignatureElf, std::string(20, '\0')), std::nullopt},
        {record(minidump::kCvSignatureElf, ""), std::nullopt},
        {record(minidump::kCvSignaturePdb70, guid.data), "ABCDEF01-2345-6789-ABCD-EF0123456789"},
        {record(minidump::kCvSignaturePdb70, guid.data.substr(0, 15)), std::nullopt},
        {record(0x12345678, guid.data), std::nullopt},
        {"BpE", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(module_code_id(c.record, swapped), c.want) << big << " " << c.record.size();
  }
}

// Lines as /proc/<pid>/maps writes them: the backing is everything after the inode.
TEST(LinuxMaps, TheBackingIsTheRestOfTheLine) {
  const std::vector<minidump::Mapping> maps = minidump::parse_linux_maps(
      "55a3db972000-55a3db991000 r--p 00000000 fe:00 5439579                    /usr/bin/zelto\n"
      "55a3db991000-55a3dbb74000 r-xp 0001f000 fe:00 5439579                    /opt/My App/zelto (deleted)\n"
      "7f66b1000000-7f66b1021000 rw-p 00000000 00:00 0 \n"
      "7fff89b67000-7fff89b88000 rw-p 00000000 00:00 0                          [stack]\n"
      "7fff89b90000-7fff89b91000 r-xp 00000000 00:00 0\n"
      "not a mapping line\n"
      "2000-1000 r-xp 00000000 00:00 0 /reversed\n");
  // Seven lines go in and five come out: the one that is no mapping and the one whose end lies
  // below its start are dropped. The count is asserted because the loop below indexes want by it.
  ASSERT_EQ(maps.size(), 5u);
  const struct {
    std::uint64_t start, end, offset;
    bool executable;
    std::string backing;
  } want[] = {
      {0x55a3db972000, 0x55a3db991000, 0, false, "/usr/bin/zelto"},
      {0x55a3db991000, 0x55a3dbb74000, 0x1f000, true, "/opt/My App/zelto"},
      {0x7f66b1000000, 0x7f66b1021000, 0, false, ""},
      {0x7fff89b67000, 0x7fff89b88000, 0, false, "[stack]"},
      {0x7fff89b90000, 0x7fff89b91000, 0, true, ""},
  };
  for (std::size_t i = 0; i < maps.size(); ++i) {
    EXPECT_EQ(maps[i].start, want[i].start) << i;
    EXPECT_EQ(maps[i].end, want[i].end) << i;
    EXPECT_EQ(maps[i].offset, want[i].offset) << i;
    EXPECT_EQ(maps[i].executable, want[i].executable) << i;
    EXPECT_EQ(maps[i].backing, want[i].backing) << i;
  }
}

TEST(StackFrames, TrustFilterKeepsUpToTheLastFramePointerFrame) {
  using T = FrameTrust;
  // Addresses are all zero because only the trust values decide the result. In the first case the
  // last frame-pointer frame has index 3, so four frames stay, including the scanned one at index
  // 2. When nothing but the context is trusted, the scanned frames are all kept.
  auto frames_of = [](std::vector<T> trusts) {
    std::vector<WalkedFrame> frames;
    for (T t : trusts) frames.push_back({0, 0, t, nullptr, std::nullopt});
    return keep_trusted_frames(frames).size();
  };
  EXPECT_EQ(frames_of({T::context, T::frame_pointer, T::scan, T::frame_pointer, T::scan, T::scan}), 4u);
  EXPECT_EQ(frames_of({T::context, T::scan, T::scan}), 3u);
  // A frame found by call-frame information is as trusted as one found by its frame pointer.
  EXPECT_EQ(frames_of({T::context, T::cfi, T::scan, T::cfi, T::scan, T::scan}), 4u);
}

// A hand-built minidump: system information, one module, an exception, optionally maps.
std::string synthetic_dump(bool big, std::uint32_t platform, std::uint16_t cpu, std::string_view cv_id) {
  Bytes b{big, {}};
  b.put<std::uint32_t>(minidump::kSignature);
  b.put<std::uint32_t>(minidump::kVersion);
  b.put<std::uint32_t>(4);
  b.put<std::uint32_t>(32);
  b.put<std::uint32_t>(0);
  b.put<std::uint32_t>(1700000000);
  b.put<std::uint64_t>(0);
  const std::size_t dir = b.data.size();
  b.raw(std::string(4 * 12, '\0'));
  // Fills one directory slot with type, size and offset. The size is whatever has been written
  // since rva, so this must be called right after a stream's last byte and before anything else is
  // appended.
  auto entry = [&](int i, std::uint32_t type, std::uint32_t rva) {
    b.put_at<std::uint32_t>(dir + i * 12, type);
    b.put_at<std::uint32_t>(dir + i * 12 + 4, b.size() - rva);
    b.put_at<std::uint32_t>(dir + i * 12 + 8, rva);
  };
  // An unknown stream first: readers skip it.
  std::uint32_t at = b.size();
  b.raw("unknown stream");
  entry(0, 0x12345, at);
  // The name and the CodeView record come before the module list because the module record stores
  // their offsets. The name's length counts bytes without the terminator: 14 characters give 28.
  const std::uint32_t name = b.size();
  const std::u16string path = u"/usr/bin/zelto";
  b.put<std::uint32_t>(static_cast<std::uint32_t>(path.size() * 2));
  for (char16_t c : path) b.put<std::uint16_t>(static_cast<std::uint16_t>(c));
  b.put<std::uint16_t>(0);
  const std::uint32_t cv = b.size();
  b.put<std::uint32_t>(minidump::kCvSignatureElf);
  b.raw(cv_id);
  // The size includes the four signature bytes, so a 20-byte id gives 24.
  const std::uint32_t cv_size = b.size() - cv;
  at = b.size();
  // One module follows the count. Its record must be 108 bytes: 24 up to the name offset, 52 of
  // zeros, 8 for the CodeView size and offset, and 24 more zeros.
  b.put<std::uint32_t>(1);
  b.put<std::uint64_t>(0x555500000000);
  b.put<std::uint32_t>(0x3000);
  b.put<std::uint32_t>(0);
  b.put<std::uint32_t>(0);
  b.put<std::uint32_t>(name);
  b.raw(std::string(52, '\0'));
  b.put<std::uint32_t>(cv_size);
  b.put<std::uint32_t>(cv);
  b.raw(std::string(24, '\0'));
  entry(1, minidump::kModuleList, at);
  at = b.size();
  b.put<std::uint16_t>(cpu);
  b.put<std::uint16_t>(0);
  b.put<std::uint16_t>(0);
  b.put<std::uint8_t>(4);
  b.put<std::uint8_t>(0);
  b.put<std::uint32_t>(6);
  b.put<std::uint32_t>(1);
  b.put<std::uint32_t>(0);
  b.put<std::uint32_t>(platform);
  b.put<std::uint32_t>(0);
  b.raw(std::string(28, '\0'));
  entry(2, minidump::kSystemInfo, at);
  at = b.size();
  b.put<std::uint32_t>(77);
  b.put<std::uint32_t>(0);
  b.put<std::uint32_t>(7);  // SIGBUS
  b.put<std::uint32_t>(2);  // BUS_ADRERR
  b.put<std::uint64_t>(0);
  b.put<std::uint64_t>(0xdead);
  // Pads the stream to 168 bytes, of which 32 are written above. The last eight locate the
  // thread's context, and zeros there mean it has none.
  b.raw(std::string(168 - 32, '\0'));
  entry(3, minidump::kException, at);
  return b.data;
}

TEST(MinidumpReader, BothByteOrdersAndPlatforms) {
  TempFolder dir;
  const std::string id(20, '\x5a');
  for (const bool big : {false, true}) {
    const fs::path file = dir.path / "d.dmp";
    std::ofstream(file, std::ios::binary) << synthetic_dump(big, minidump::kPlatformLinux, minidump::kCpuArm64, id);
    ConvertOptions options;
    // This path differs from the module's recorded one, and the main image must be found all the
    // same.
    options.executable_path = "/somewhere/else/zelto";
    auto summary = convert_crash_file(file.string(), {}, options);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->reason, "SIGBUS / BUS_ADRERR");
    EXPECT_FALSE(summary->crash_address);
    EXPECT_EQ(summary->crash_time, 1700000000u);
    EXPECT_TRUE(summary->frames.empty());  // no thread list
    ASSERT_TRUE(summary->main_image) << big;
    EXPECT_EQ(summary->main_image->arch, "aarch64");
    // The replace covers all 40 characters, so the expected value is simply the id in hex.
    EXPECT_EQ(summary->main_image->code_id, std::string(40, 'a').replace(0, 40, ovik_kl::js::hex_lower(id)));
    EXPECT_EQ(summary->main_image->image_addr, 0x555500000000u);
    EXPECT_EQ(summary->main_image->image_size, 0x3000u);
  }
  // Each row has one reason to lack a main image: the first three have a usable id but another
  // platform, the last has the right platform but an id of zeros. The conversion itself must still
  // succeed.
  const struct {
    std::uint32_t platform;
    std::string id;
  } no_image[] = {{minidump::kPlatformWindowsNt, id}, {minidump::kPlatformIos, id}, {minidump::kPlatformAndroid, id},
                  {minidump::kPlatformLinux, std::string(20, '\0')}};
  for (const auto& c : no_image) {
    const fs::path file = dir.path / "n.dmp";
    std::ofstream(file, std::ios::binary) << synthetic_dump(false, c.platform, minidump::kCpuAmd64, c.id);
    auto summary = convert_crash_file(file.string(), {});
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_FALSE(summary->main_image) << c.platform;
    // The exception record is the same in every row, yet its address 0xdead is reported for the
    // three other platforms and not for Linux.
    EXPECT_EQ(summary->crash_address.has_value(), c.platform != minidump::kPlatformLinux);
  }
}

// A list stream's count and records lie inside the stream: a stream shorter than its
// count names nothing, even when the bytes after it would read as records.
TEST(MinidumpReader, ListStreamsShorterThanTheirCountNameNothing) {
  dump_test::DumpParts parts;
  parts.threads.push_back({77, 0x7ffc00000000, std::string(64, '\0'), dump_test::amd64_context(false, 1, 2, 3)});
  parts.modules.push_back({0x555500000000, 0x3000, "/usr/bin/zelto", dump_test::elf_code_view(false, std::string(20, 'z'))});
  const std::string whole = dump_test::build_dump(parts);
  minidump::Dump dump;
  ASSERT_FALSE(minidump::read_minidump(whole, dump));
  ASSERT_EQ(dump.threads.size(), 1u);
  ASSERT_EQ(dump.modules.size(), 1u);
  ASSERT_EQ(dump.memory.size(), 1u);
  // Both sizes are below the four bytes of a list's count. The same Dump is read into again, so
  // the empty lists also show that a new read discards the earlier entries.
  for (const std::uint32_t size : {0u, 3u}) {
    Bytes cut{false, whole};
    // Patches the size field, four bytes into each 12-byte entry: offsets 36, 48 and 60 after the
    // 32-byte header. The stream bytes themselves stay in place.
    for (int entry = 0; entry < 3; ++entry) cut.put_at<std::uint32_t>(minidump::kHeaderSize + entry * 12 + 4, size);
    ASSERT_FALSE(minidump::read_minidump(cut.data, dump));
    EXPECT_TRUE(dump.threads.empty()) << size;
    EXPECT_TRUE(dump.modules.empty()) << size;
    EXPECT_TRUE(dump.memory.empty()) << size;
  }
}

TEST(MinidumpReader, TruncatedAndOversizedFiles) {
  TempFolder dir;
  const std::string whole = synthetic_dump(false, minidump::kPlatformLinux, minidump::kCpuAmd64, std::string(20, 'z'));
  // A cut may fall anywhere, in the header, the directory or a stream. Either outcome is allowed,
  // but a failure must carry a text and a success must not invent frames.
  for (std::size_t cut = 0; cut < whole.size(); cut += 7) {
    const fs::path file = dir.path / "t.dmp";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, cut);
    auto summary = convert_crash_file(file.string(), {});
    if (summary) {
      EXPECT_TRUE(summary->frames.empty());
    } else {
      EXPECT_FALSE(summary.error().empty());
    }
  }
  const fs::path exact = dir.path / "exact";
  {
    std::ofstream out(exact, std::ios::binary);
    out << std::string(kMaxCrashFileBytes, 'x');
  }
  // A file of exactly the limit passes the size check and fails only on its content, so the limit
  // is inclusive. The block above closes the stream first, so that every byte is on disk.
  auto at_limit = convert_crash_file(exact.string(), {});
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error(), "the file has no minidump signature");
  const fs::path sparse = dir.path / "sparse";
  { std::ofstream(sparse) << ""; }
  // Growing an empty file reaches 60 * 1048576 = 62914560 bytes without writing them. The error
  // names the size, not the signature, so the size is checked first.
  fs::resize_file(sparse, 60ull << 20);
  auto big = convert_crash_file(sparse.string(), {});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "the crash file has 62914560 bytes, more than 52428800");
  auto missing = convert_crash_file((dir.path / "missing").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace tellvane
