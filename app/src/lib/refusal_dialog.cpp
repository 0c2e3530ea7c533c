#include "app/src/lib/refusal_dialog.hpp"

namespace zelto::lib {

void show_refusal_dialog(RefusalDialog& dialog, std::string_view title, std::string_view text) {
  dialog.show(title, text);
}

void RecordingRefusalDialog::show(std::string_view title, std::string_view text) {
  const std::lock_guard lock(mutex_);
  shown_.push_back({std::string(title), std::string(text)});
}

std::vector<RecordingRefusalDialog::Shown> RecordingRefusalDialog::shown() const {
  const std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace zelto::lib
