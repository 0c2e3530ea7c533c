/*
 * Checks the embedded tray pictures after decoding, as 44 by 44 RGBA with a white figure on a
 * clear ground, and that bad input is refused.
 */
#include "app/src/tray/tray_frames.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zelto::tray {
namespace {

TEST(TrayFrames, EightDistinctWhiteFiguresOnATransparentGround) {
  auto frames = decode_tray_frames();
  ASSERT_TRUE(frames) << frames.error();
  std::set<std::vector<std::uint8_t>> distinct;
  for (const TrayImage& frame : *frames) {
    ASSERT_EQ(frame.width, 44);
    ASSERT_EQ(frame.height, 44);
    ASSERT_EQ(frame.rgba.size(), 44u * 44u * 4u);
    std::size_t drawn = 0;
    for (std::size_t i = 0; i < frame.rgba.size(); i += 4) {
      // The colour of a fully transparent pixel is left unchecked.
      if (frame.rgba[i + 3] == 0) continue;
      ++drawn;
      EXPECT_EQ(frame.rgba[i], 255);
      EXPECT_EQ(frame.rgba[i + 1], 255);
      EXPECT_EQ(frame.rgba[i + 2], 255);
    }
    // The figure must cover more than 100 and fewer than 968 of the 1936 pixels, so neither a
    // blank nor a filled frame passes.
    EXPECT_GT(drawn, 100u);
    EXPECT_LT(drawn, 44u * 44u / 2);
    EXPECT_EQ(frame.rgba[3], 0) << "the corner is transparent";
    distinct.insert(frame.rgba);
  }
  EXPECT_EQ(distinct.size(), kTrayFrameCount);
}

TEST(TrayFrames, APictureThatIsNotAPngIsRefused) {
  const std::uint8_t junk[] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  EXPECT_FALSE(decode_png(junk));
  // The frames are 0 to 7, so 8 is the first index past the end.
  EXPECT_TRUE(embedded_tray_frame_png(8).empty());
}

}  // namespace
}  // namespace zelto::tray
