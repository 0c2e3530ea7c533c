/*
 * Frames mails as text blocks in two styles, sizing each string before filling it so that
 * appending does not reallocate.
 */
#include "kl/d2/text/mail_blocks.hpp"

namespace ovik_kl::d2 {

std::size_t labelled_mail_block_size(const RefText& mail) {
  // The 25 fixed bytes are 8 for "=== ref=", 5 for " ===\n" and 12 for "\n=== end ===". Ref "a1"
  // with text "Hi" takes 29. Change this number together with the literals below.
  return mail.first.size() + mail.second.size() + 25;
}

void append_labelled_mail_block(std::string& out, const RefText& mail) {
  out.append("=== ref=").append(mail.first).append(" ===\n").append(mail.second).append("\n=== end ===");
}

std::vector<std::string> labelled_mail_blocks(std::span<const RefText> mails) {
  std::vector<std::string> out;
  out.reserve(mails.size());
  for (const RefText& mail : mails) {
    std::string block;
    block.reserve(labelled_mail_block_size(mail));
    append_labelled_mail_block(block, mail);
    out.push_back(std::move(block));
  }
  return out;
}

std::vector<std::string> mail_ref_blocks(std::span<const RefText> mails) {
  std::vector<std::string> out;
  out.reserve(mails.size());
  for (const auto& [ref, text] : mails) {
    std::string block;
    // 9 bytes for "MAIL ref=" and 1 for the line feed.
    block.reserve(ref.size() + text.size() + 10);
    block.append("MAIL ref=").append(ref).append("\n").append(text);
    out.push_back(std::move(block));
  }
  return out;
}

}  // namespace ovik_kl::d2
