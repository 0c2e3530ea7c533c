#pragma once
// Constants and record sizes of the minidump file format, shared by the writer in the
// monitor and the reader of the conversion. Records are packed, little-endian on disk
// from this writer; the reader also takes the byte-swapped form.

#include <cstdint>

namespace tellvane::minidump {

inline constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
inline constexpr std::uint32_t kVersion = 0xa793;

enum StreamType : std::uint32_t {
  kThreadList = 3,
  kModuleList = 4,
  kMemoryList = 5,
  kException = 6,
  kSystemInfo = 7,
  kLinuxMaps = 0x47670009,
};

inline constexpr std::uint32_t kHeaderSize = 32;
inline constexpr std::uint32_t kDirectoryEntrySize = 12;
inline constexpr std::uint32_t kThreadSize = 48;
inline constexpr std::uint32_t kModuleSize = 108;
inline constexpr std::uint32_t kMemoryDescriptorSize = 16;
inline constexpr std::uint32_t kExceptionStreamSize = 168;
inline constexpr std::uint32_t kSystemInfoSize = 56;

inline constexpr std::uint32_t kCvSignatureElf = 0x4270454c;   // "BpEL"
inline constexpr std::uint32_t kCvSignaturePdb70 = 0x53445352;  // "RSDS"

inline constexpr std::uint16_t kCpuX86 = 0;
inline constexpr std::uint16_t kCpuArm = 5;
inline constexpr std::uint16_t kCpuAmd64 = 9;
inline constexpr std::uint16_t kCpuArm64 = 12;
inline constexpr std::uint16_t kCpuArm64Old = 0x8003;

inline constexpr std::uint32_t kPlatformWindowsNt = 2;
inline constexpr std::uint32_t kPlatformMacOs = 0x8101;
inline constexpr std::uint32_t kPlatformIos = 0x8102;
inline constexpr std::uint32_t kPlatformLinux = 0x8201;
inline constexpr std::uint32_t kPlatformAndroid = 0x8203;

/// The AMD64 thread context: 1232 bytes; offsets of what the walker reads.
inline constexpr std::uint32_t kAmd64ContextSize = 1232;
inline constexpr std::uint32_t kAmd64ContextFlags = 0x00100007;  // CONTEXT_AMD64 | control | integer | segments
inline constexpr std::uint32_t kAmd64FlagsOffset = 48;
inline constexpr std::uint32_t kAmd64RaxOffset = 120;  // rax rcx rdx rbx rsp rbp rsi rdi r8..r15
inline constexpr std::uint32_t kAmd64RipOffset = 248;
inline constexpr std::uint32_t kAmd64SegmentsOffset = 56;  // cs ds es fs gs ss (u16), then eflags (u32)

/// The ARM64 thread context: flags, cpsr, x0-x28, fp, lr, sp, pc, then the vector state.
inline constexpr std::uint32_t kArm64ContextSize = 912;
inline constexpr std::uint32_t kArm64ContextFlags = 0x00400003;  // ARM64 | control | integer
inline constexpr std::uint32_t kArm64RegsOffset = 8;             // x0..x28, fp, lr, sp, pc: 33 u64

}  // namespace tellvane::minidump
