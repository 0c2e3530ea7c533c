#pragma once
// The abstention detail of a batch whose claims answer was not the JSON the read asks
// for, and the answer it quotes. The read writes it on each mail of the batch; whoever
// reports why a mail was left unread reads the quoted answer back from it, so the
// detail's bytes have one writer and one reader.

#include <optional>
#include <string>
#include <string_view>

namespace ovik_kl::d2 {

/// "no claims answer from worker (got <excerpt>)", with the excerpt as given.
std::string no_claims_answer_detail(std::string_view excerpt);

/// The excerpt a detail made by `no_claims_answer_detail` quotes; none for any other
/// detail.
std::optional<std::string_view> unreadable_answer_of(std::string_view detail);

}  // namespace ovik_kl::d2
