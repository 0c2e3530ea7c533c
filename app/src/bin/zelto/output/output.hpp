#pragma once
// The tool's two streams: answers go to standard output, diagnostics to standard error.
// Commands write through `Output`, so a test hands them one that keeps the bytes. The
// run hands its command a `CommandOutput` in front of its own, which an interrupt
// closes: nothing the abandoned command would print afterwards appears.

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string_view>

namespace zelto::cli {

class Output {
 public:
  virtual ~Output() = default;
  /// Standard output: answers, and help or version text that was asked for.
  virtual void out(std::string_view bytes) = 0;
  /// Standard error: notes, usage errors and failure texts.
  virtual void err(std::string_view bytes) = 0;
  /// Writes `line` on standard error as the last bytes this output passes for the
  /// command: the end of an interrupted command. Here only the line; `CommandOutput`
  /// closes itself after it and `ProcessOutput` first silences every other writer of
  /// the process.
  virtual void end_with(std::string_view line) { err(line); }
};

/// The process's file descriptors 1 and 2.
class ProcessOutput final : public Output {
 public:
  void out(std::string_view bytes) override;
  void err(std::string_view bytes) override;
  /// Points descriptors 1 and 2 at /dev/null and keeps the real streams for this
  /// output alone, then writes `line`: the log sink, the read's progress lines and
  /// whatever else writes to the descriptors directly (work an interrupt left running)
  /// reaches the user no more, while the run's own later lines still do. Done once; a
  /// later call only writes the line.
  void end_with(std::string_view line) override;

 private:
  std::mutex sealing_;
  bool sealed_ = false;
  std::atomic<int> out_fd_{1};
  std::atomic<int> err_fd_{2};
};

/// What a command writes through: `sink`, until `end_with` closes it; from then on every
/// write is dropped. Safe from any thread: a write under way when it closes finishes
/// before the closing line.
class CommandOutput final : public Output {
 public:
  explicit CommandOutput(Output& sink) : sink_(sink) {}

  void out(std::string_view bytes) override;
  void err(std::string_view bytes) override;
  /// The first call passes `line` to the sink's own `end_with` and closes this output;
  /// a later call does nothing.
  void end_with(std::string_view line) override;
  /// Whether `end_with` has closed it.
  bool closed() const;

 private:
  Output& sink_;
  mutable std::shared_mutex mutex_;
  bool closed_ = false;
};

/// Writes the bytes to `fd` with one write(2) when the descriptor takes them whole (so
/// writers on several threads never interleave within a call), continuing after a short
/// write. A failed write drops the rest: there is nowhere left to report it.
void write_to_descriptor(int fd, std::string_view bytes);

}  // namespace zelto::cli
