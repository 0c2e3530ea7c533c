#include "kl/d2/text/mail_blocks.hpp"

namespace ovik_kl::d2 {

std::vector<std::string> labelled_mail_blocks(std::span<const RefText> mails) {
  std::vector<std::string> out;
  out.reserve(mails.size());
  for (const auto& [ref, text] : mails) {
    std::string block;
    block.reserve(ref.size() + text.size() + 25);
    block.append("=== ref=").append(ref).append(" ===\n").append(text).append("\n=== end ===");
    out.push_back(std::move(block));
  }
  return out;
}

std::vector<std::string> mail_ref_blocks(std::span<const RefText> mails) {
  std::vector<std::string> out;
  out.reserve(mails.size());
  for (const auto& [ref, text] : mails) {
    std::string block;
    block.reserve(ref.size() + text.size() + 10);
    block.append("MAIL ref=").append(ref).append("\n").append(text);
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace ovik_kl::d2
