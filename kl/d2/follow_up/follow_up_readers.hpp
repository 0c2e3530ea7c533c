#pragma once
// Small readers and closures the follow-ups, the backfill run and the judges share: the
// number of a project's next backfill run, the owner's mail addresses, the suggestion a
// term spread across threads offers, and the lookups the follow-ups hand around.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/core/gate.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/projects/project_suggestions.hpp"
#include "kl/d2/text/vocab_fold.hpp"

namespace ovik_kl::core {
struct KlRuntime;
}

namespace ovik_kl::d2 {

/// One more than the number of distinct `_key`s among every stored
/// "project-backfill-run" row whose `project_slug` is the project (a row without `_key`
/// counts under the empty key).
std::uint64_t next_backfill_run_number(const core::KlRuntime& runtime, std::string_view project_slug);

/// The newest "project-backfill-run" row whose `project_slug` is the text of the
/// project, or null.
core::fsl::SharedRow latest_backfill_run(const core::KlRuntime& runtime, std::string_view project_slug);

/// What a follow-up reads while it decides whether a tracked project needs its backfill.
struct BackfillClockReading {
  /// The runtime clock's time as ECMAScript ISO text; "" outside the date range.
  std::string now;
  /// `latest_backfill_run` of the project, or null.
  core::fsl::SharedRow latest_run;
};

/// Takes the slug out of `slot` (leaving it empty) and fills `reading` from the clock and
/// the ledger; with an empty slot nothing happens, so a step run twice reads once.
void backfill_clock_read(const core::KlRuntime& runtime, std::optional<std::string>& slot,
                         std::optional<BackfillClockReading>& reading);

/// The canonical addresses of the prospects' handles, then those of the handles on the
/// owner's first identity row; each address once, in first-seen order.
core::OrderedTextSet owner_address_set(const core::KlRuntime& runtime);

/// A word the judges found spread over many claims and threads.
struct TermSpreadOffer {
  /// The suggestion's label and fields; its rationale is replaced.
  ProjectOffer offer;
  std::uint64_t claims = 0;
  std::uint64_t threads = 0;
};

/// Offers the spread's suggestion with the rationale "<claims> claims across <threads>
/// threads"; the outcome or the writer's error, unchanged.
std::expected<OfferResult, core::GateError> offer_spread_suggestion(core::KlRuntime& runtime,
                                                                    std::string_view intent_id, TermSpreadOffer spread);

/// A tracked project's name gives the project it survives as; any other name its
/// vocabulary canonical.
std::function<std::string(std::string_view)> project_or_vocabulary_canonical(const ProjectRecords& tracked,
                                                                            const VocabFold& vocabulary);

/// Whether the name is a key of the tracked-project map.
std::function<bool(std::string_view)> project_membership_test(const ProjectRecords& tracked);

/// A copy of the links listed under the key; none when the key is absent.
std::function<std::vector<ClaimProjectLink>(std::string_view)> list_lookup(
    const core::OrderedTextMap<std::vector<ClaimProjectLink>>& lists);

/// Calls the held callback with its two bound values and the two given ones; without a
/// callback it gives the first given value back and does nothing.
template <class Result, class Bound1, class Bound2, class Given>
class OptionalCallbackForwarder {
 public:
  using Callback = std::function<Result(const Bound1&, const Bound2&, Result, const Given&)>;

  OptionalCallbackForwarder(Callback callback, Bound1 first, Bound2 second)
      : callback_(std::move(callback)), first_(std::move(first)), second_(std::move(second)) {}

  Result operator()(Result value, const Given& given) const {
    if (!callback_) return value;
    return callback_(first_, second_, std::move(value), given);
  }

 private:
  Callback callback_;
  Bound1 first_;
  Bound2 second_;
};

}  // namespace ovik_kl::d2
