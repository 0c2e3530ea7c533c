#pragma once
// How a mail is framed for a prompt: the identity and claims prompts show each mail
// between "=== ref=<ref> ===" and "=== end ===", the role repair prompt after
// "MAIL ref=<ref>". The model cites mails by these refs, so every prompt builder frames
// them here and nowhere else.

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

/// "MAIL ref=<ref>\n<text>" per pair, in order.
std::vector<std::string> mail_ref_blocks(std::span<const RefText> mails);

}  // namespace ovik_kl::d2
