/*
 * Records two refusals through show_refusal_dialog and checks that the recorder returns both pairs
 * of title and text in call order, with the line break inside the second text kept.
 */
#include "app/src/lib/refusal_dialog.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelto::lib {
namespace {

TEST(RecordingRefusalDialog, KeepsEveryBoxInOrder) {
  RecordingRefusalDialog dialog;
  show_refusal_dialog(dialog, "Zelto will not open its settings database", "first");
  show_refusal_dialog(dialog, "Zelto could not open your settings database", "second\nline");
  const std::vector<RecordingRefusalDialog::Shown> expected{
      {"Zelto will not open its settings database", "first"},
      {"Zelto could not open your settings database", "second\nline"},
  };
  EXPECT_EQ(dialog.shown(), expected);
}

}  // namespace
}  // namespace zelto::lib
