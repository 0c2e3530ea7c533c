#pragma once
// The tool's two streams: answers go to standard output, diagnostics to standard error.
// Commands write through `Output`, so a test hands them one that keeps the bytes.

#include <string_view>

namespace zelto::cli {

class Output {
 public:
  virtual ~Output() = default;
  /// Standard output: answers, and help or version text that was asked for.
  virtual void out(std::string_view bytes) = 0;
  /// Standard error: notes, usage errors and failure texts.
  virtual void err(std::string_view bytes) = 0;
};

/// The process's file descriptors 1 and 2.
class ProcessOutput final : public Output {
 public:
  void out(std::string_view bytes) override;
  void err(std::string_view bytes) override;
};

/// Writes the bytes to `fd` with one write(2) when the descriptor takes them whole (so
/// writers on several threads never interleave within a call), continuing after a short
/// write. A failed write drops the rest: there is nowhere left to report it.
void write_to_descriptor(int fd, std::string_view bytes);

}  // namespace zelto::cli
