/*
 * Cuts the PNG frames out of the program's read-only data and turns them into tightly packed RGBA
 * pictures. Decoding the set walks the indexes in order, passes the bytes of each frame through
 * the general PNG decoder and then checks the size. The first failure ends the walk, so a caller
 * gets the full set or an error text. The GdkPixbuf objects live only inside one decode; the
 * result owns its pixel bytes.
 */
#include "app/src/tray/tray_frames.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <fmt/format.h>
#include <memory>

// The frames follow one another in one read-only section (frames/tray_frames.S): each
// ends where the next begins.
extern "C" {
extern const std::uint8_t zelto_tray_frame_0[], zelto_tray_frame_1[], zelto_tray_frame_2[], zelto_tray_frame_3[],
    zelto_tray_frame_4[], zelto_tray_frame_5[], zelto_tray_frame_6[], zelto_tray_frame_7[], zelto_tray_frames_end[];
}

namespace zelto::tray {

namespace {

// One bound more than there are frames, so entry i + 1 exists for the last one too: frame 7 runs
// from entry 7 to entry 8, the end symbol.
const std::uint8_t* const kFrameBounds[kTrayFrameCount + 1] = {
    zelto_tray_frame_0, zelto_tray_frame_1, zelto_tray_frame_2, zelto_tray_frame_3,     zelto_tray_frame_4,
    zelto_tray_frame_5, zelto_tray_frame_6, zelto_tray_frame_7, zelto_tray_frames_end};

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};

}  // namespace

std::span<const std::uint8_t> embedded_tray_frame_png(std::size_t index) {
  if (index >= kTrayFrameCount) return {};
  return {kFrameBounds[index], static_cast<std::size_t>(kFrameBounds[index + 1] - kFrameBounds[index])};
}

std::expected<TrayImage, std::string> decode_png(std::span<const std::uint8_t> png) {
  std::unique_ptr<GdkPixbufLoader, GObjectUnref> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return std::unexpected(std::string("the PNG loader is missing"));
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error);
  // A loader must be closed before its last reference goes, even after a failed write. GLib wants
  // an empty error slot for each call, so the close gets one only when the write has not filled
  // it.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  if (!written || !closed) {
    std::string reason = error && error->message ? error->message : "the picture is not a PNG";
    if (error) g_error_free(error);
    return std::unexpected(std::move(reason));
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!pixbuf) return std::unexpected(std::string("the picture is empty"));
  // Both branches yield a reference of their own, so the unref at the end of the scope leaves the
  // loader's reference untouched.
  std::unique_ptr<GdkPixbuf, GObjectUnref> rgba(gdk_pixbuf_get_has_alpha(pixbuf)
                                                    ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                    : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8 || gdk_pixbuf_get_n_channels(rgba.get()) != 4) {
    return std::unexpected(std::string("the picture is not 8-bit RGBA"));
  }
  TrayImage image;
  image.width = gdk_pixbuf_get_width(rgba.get());
  image.height = gdk_pixbuf_get_height(rgba.get());
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  image.rgba.resize(row * static_cast<std::size_t>(image.height));
  // Copied row by row because the source may pad its rows: 44 pixels take 176 bytes here, while
  // the stride may be larger. The result has no gaps, 7744 bytes for 44 rows.
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(image.rgba.data() + row * static_cast<std::size_t>(y), pixels + static_cast<std::ptrdiff_t>(stride) * y,
                row);
  }
  return image;
}

std::expected<TrayFrames, std::string> decode_tray_frames() {
  TrayFrames frames;
  for (std::size_t i = 0; i < kTrayFrameCount; ++i) {
    auto image = decode_png(embedded_tray_frame_png(i));
    if (!image) return std::unexpected(fmt::format("tray frame {} does not decode: {}", i, image.error()));
    if (image->width != kTrayFrameSize || image->height != kTrayFrameSize) {
      return std::unexpected(fmt::format("tray frame {} is {} x {}, not {} x {}", i, image->width, image->height,
                                         kTrayFrameSize, kTrayFrameSize));
    }
    frames[i] = std::move(*image);
  }
  return frames;
}

}  // namespace zelto::tray
