#pragma once
// The modules loaded into this process, read once through dl_iterate_phdr: the
// "debug_meta" images the library attaches to every event it captures.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

namespace tellvane::events {

struct LoadedImage {
  /// The module's path; for the program itself its file name alone ("Zelto"), or ""
  /// when the running executable cannot be read.
  std::string code_file;
  std::uint64_t image_addr = 0;
  std::uint64_t image_size = 0;
  std::string code_id;  // the GNU build id in lower-case hex, "" when the module has none
};

/// The modules as the dynamic loader lists them (the program first), read on the first
/// call and kept for the life of the process.
const std::vector<LoadedImage>& loaded_images();

/// An address as crash and image records write it: "0x" and lower-case hex digits with
/// no leading zeros ("0x0" for zero).
std::string hex_address(std::uint64_t value);

/// The images as Sentry debug images: {"type":"elf","code_file","image_addr":"0x..",
/// "image_size","code_id"?,"arch"}.
boost::json::array debug_images_json();

}  // namespace tellvane::events
