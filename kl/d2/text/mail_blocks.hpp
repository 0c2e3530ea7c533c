#pragma once
// How a mail is framed for a prompt: the identity and claims prompts show each mail
// between "=== ref=<ref> ===" and "=== end ===", the role repair prompt after
// "MAIL ref=<ref>". The model cites mails by these refs, so every prompt builder frames
// them here and nowhere else.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovik_kl::d2 {

/// A mail for a prompt: its ref and its text (views: the caller owns the mails).
using RefText = std::pair<std::string_view, std::string_view>;

/// "=== ref=<ref> ===\n<text>\n=== end ===" per pair, in order.
std::vector<std::string> labelled_mail_blocks(std::span<const RefText> mails);

/// The bytes one labelled block takes, so a caller joining large mails can reserve once.
std::size_t labelled_mail_block_size(const RefText& mail);
/// Appends one labelled block to `out` (the same bytes `labelled_mail_blocks` gives).
void append_labelled_mail_block(std::string& out, const RefText& mail);

/// "MAIL ref=<ref>\n<text>" per pair, in order.
std::vector<std::string> mail_ref_blocks(std::span<const RefText> mails);

}  // namespace ovik_kl::d2
