/*
 * Collects the bytes written to each stream in memory so tests can compare them. One mutex guards
 * both texts, and the readers return copies, so a test may look while another thread still writes.
 */
#pragma once
// Keeps what a command writes to each stream.

#include <mutex>
#include <string>
#include <string_view>

#include "app/src/bin/zelto/output/output.hpp"

namespace zelto::cli::testing {

class CapturedOutput final : public Output {
 public:
  void out(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    out_ += bytes;
  }
  void err(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    err_ += bytes;
  }
  std::string out_text() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err_text() {
    std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  std::mutex mutex_;
  std::string out_;
  std::string err_;
};

}  // namespace zelto::cli::testing
