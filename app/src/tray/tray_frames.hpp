#pragma once
// The eight frames of the tray's figure: PNG pictures of 44 x 44 pixels built into the
// program, a white walker on a transparent ground in eight successive poses of one
// stride. Frame 0 is the resting pose.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "app/src/tray/tray_backend.hpp"

namespace zelto::tray {

inline constexpr std::size_t kTrayFrameCount = 8;
inline constexpr int kTrayFrameSize = 44;

using TrayFrames = std::array<TrayImage, kTrayFrameCount>;

/// The PNG bytes of frame `index` (below kTrayFrameCount) as the program carries them.
std::span<const std::uint8_t> embedded_tray_frame_png(std::size_t index);

/// Decodes the embedded frames (once, at setup): each becomes 44 x 44 RGBA. Fails with
/// "tray frame <n> does not decode: <reason>" or "tray frame <n> is <w> x <h>, not 44 x 44".
std::expected<TrayFrames, std::string> decode_tray_frames();

/// Decodes one PNG picture into RGBA (the frames' decoder, also for reading them back).
std::expected<TrayImage, std::string> decode_png(std::span<const std::uint8_t> png);

}  // namespace zelto::tray
