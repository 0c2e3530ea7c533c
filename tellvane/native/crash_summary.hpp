#pragma once
// A minidump of an earlier run turned into what its crash event needs: the crash
// reason, the crashing thread's frames (walked, trust-filtered, named from the module
// files on this computer), the main module's debug image, the OS version and the time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tellvane/native/crash_symbols.hpp"
#include "tellvane/native/minidump_reader.hpp"
#include "tellvane/native/module_images.hpp"

namespace tellvane {

inline constexpr std::uint64_t kMaxCrashFileBytes = 52428800;

struct CrashFrame {
  /// File name of the frame's module; empty outside every module.
  std::string module;
  std::optional<std::string> function;
  std::optional<std::string> source_path;
  std::optional<std::uint32_t> line;
  /// The instruction address minus the module's image start (the address itself outside
  /// every module).
  std::uint64_t offset = 0;
  /// The resume address: the program counter of the crashing frame, the return address
  /// of a caller.
  std::uint64_t instruction_addr = 0;
  /// The frame's module is the main module; in-app when the function is unknown.
  bool in_app_default = false;
};

struct CrashSummary {
  /// Only for a dump of another system than Linux that has an exception record.
  std::optional<std::uint64_t> crash_address;
  std::string reason;
  /// The crashing thread, innermost first, inlined calls expanded.
  std::vector<CrashFrame> frames;
  std::optional<std::string> os_version;
  std::optional<CrashImage> main_image;
  std::uint64_t crash_time = 0;
};

/// How a frame was found: the thread's context, the module's call-frame information,
/// the frame-pointer chain, or a scan of the stack for a return address.
enum class FrameTrust { context, cfi, frame_pointer, scan };

/// One frame of the stack walk.
struct WalkedFrame {
  std::uint64_t instruction = 0;
  std::uint64_t resume = 0;
  FrameTrust trust = FrameTrust::context;
  const minidump::Module* module = nullptr;
  std::optional<std::string> walk_name;
};

/// Keeps every frame up to the last one found through call-frame information or the
/// frame pointer and drops the scanned frames after it; with no such frame, keeps every
/// frame.
std::vector<WalkedFrame> keep_trusted_frames(std::vector<WalkedFrame> frames);

/// Walks one thread from its context: each caller by the call-frame information of the
/// frame's module (its matched file's .eh_frame or .debug_frame), and only where none
/// covers the frame by its frame pointer, then by a scan of the stack for a return
/// address into executable module code that follows a call instruction.
std::vector<WalkedFrame> walk_stack(const minidump::Dump& dump, std::string_view context, const minidump::MemoryRange& stack,
                                    CrashSymbolSource& symbols);

/// The frames of one walked frame: one per symbol frame (inlined calls first), or one.
std::vector<CrashFrame> crash_frames_of(const WalkedFrame& frame, CrashSymbolSource& symbols,
                                        const std::optional<std::string>& main_module_path);

/// The dump's main-module image and the main module's full code file.
struct MainModule {
  std::optional<CrashImage> image;
  std::optional<std::string> code_file;
};
MainModule build_crash_image(const minidump::Dump& dump, CrashSymbolSource& symbols,
                             const std::optional<std::string>& executable_path);

/// A signal name and " / " and the code's name for Linux; the exception's names for
/// other systems.
std::string crash_reason_text(const minidump::Dump& dump);

struct ConvertOptions {
  /// Counts or replaces the opening of module files.
  ModuleFileOpener opener;
  /// Stands in for the running executable's path, which picks the main module.
  std::optional<std::string> executable_path;
};

std::expected<CrashSummary, std::string> convert_crash_file(const std::string& path, const BundleRoots& roots,
                                                            const ConvertOptions& options = {});

}  // namespace tellvane
