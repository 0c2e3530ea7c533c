#pragma once
// An output of the command-line tool that drops what it gets and counts the bytes, for
// timing printers without a terminal or a pipe.

#include <cstddef>
#include <string_view>

#include "app/src/bin/zelto/output/output.hpp"

namespace zelto_bench {

class NullOutput final : public zelto::cli::Output {
 public:
  void out(std::string_view bytes) override { bytes_ += bytes.size(); }
  void err(std::string_view bytes) override { bytes_ += bytes.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

}  // namespace zelto_bench
