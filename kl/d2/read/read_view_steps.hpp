#pragma once
// The small list steps that the read views, the judges and the prompt builders share:
// rows that point at one claim, the tokens of a slug, unretired slugs, names holding a
// text, the refs with an identity retry counter, short and code-like tokens and the
// live commitments. Two more sit below the layers of their callers and are included
// here: the framing of mails for a prompt (kl/d2/text/mail_blocks.hpp) and the keys of
// one counterparty (kl/d2/rows/key_selections.hpp). Each is a pure function of its
// arguments (some read the index); none writes, and each keeps its input's order. The
// texts they give go into prompts, keys and comparisons, so their rules must not drift
// between callers.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/commitments/commitments.hpp"
#include "kl/d2/rows/key_selections.hpp"
#include "kl/d2/text/mail_blocks.hpp"
#include "kl/d2/text/word_tokens.hpp"

namespace ovik_kl::d2 {

/// Copies of the rows whose `claim_ref` is the JSON string equal to the claim key.
std::vector<boost::json::object> collect_rows_for_claim_ref(std::span<const core::fsl::SharedRow> rows,
                                                            std::string_view claim_key);

/// For each row whose `retired` is not JSON true: the text of its `slug`.
std::vector<std::string> unretired_slugs(std::span<const core::fsl::SharedRow> rows);

/// A name with the texts filed under it.
struct NamedTexts {
  std::string name;
  std::vector<std::string> texts;
};

/// The names of the entries that are allowed and whose own texts hold `text`.
std::vector<std::string> names_with_text(std::span<const NamedTexts> entries, std::span<const std::string> allowed,
                                         std::string_view text);

/// Whether the mail has an identity retry counter of the recognition stage on the
/// ledger (any row under its key, whatever its attempts or settled value).
bool identity_retry_pending(const core::fsl::FslIndex& index, std::string_view ref);

/// The refs for which `identity_retry_pending` holds, in order.
std::vector<std::string> refs_with_identity_retry(std::span<const std::string> refs, const core::fsl::FslIndex& index);

/// The commitments still proposed or open, in order.
std::vector<Commitment> live_commitments(std::vector<Commitment> commitments);

}  // namespace ovik_kl::d2
