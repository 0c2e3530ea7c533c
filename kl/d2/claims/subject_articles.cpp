/*
 * Brings one subject's article in line with its live claims, asking a model only for claims the
 * article does not cite yet. The coroutine reads the newest rows, and ArticleRender holds all
 * state from there: prepare either finishes at once or leaves a working article and a queue of
 * pending claims. Then next_call and answered alternate, each accepted answer replacing the
 * working article and shortening the queue, and conclude turns the end state into a result.
 * Nothing is stored here; the writes are returned in the order they were queued.
 */
#include "kl/d2/claims/subject_articles.hpp"

// GCC 12 at -O1 pairs the coroutine frame's own operator delete with the global new and
// reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "kl/ai/extraction.hpp"
#include "kl/ai/request.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/claims/claim_lists.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/text/prompt_blocks.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

constexpr std::size_t kMalformedAnswerUnits = 100;
constexpr std::size_t kModelErrorUnits = 120;
constexpr std::uint64_t kBaseAnswerTokens = 2048;
constexpr std::uint64_t kTokensPerClaim = 100;
// Capped at `ai::kAnswerCeiling`: a call adds at most a batch of claims and keeps the
// rest of the article by index, so the largest answer the read stages allow is room
// enough however many claims the article already cites.
constexpr std::uint64_t kRefusalsInARow = 3;

// The newest rows a render starts from, each optional.
struct StandingRows {
  // The newest rows under "d2:identity:", "d2:record:" and the article key of the same slug; each
  // is null when the key has no row.
  fsl::SharedRow marker;
  fsl::SharedRow record;
  fsl::SharedRow article;
};

// Takes the last row the index lists for the key, or null when it lists none.
fsl::SharedRow newest_row(const fsl::FslIndex& index, std::string_view key) {
  const std::span<const fsl::SharedRow> rows = index.rows_for_key(key);
  return rows.empty() ? nullptr : rows.back();
}

const fsl::StoredRow* row_object(const fsl::SharedRow& row) { return row ? row.get() : nullptr; }

// A member as text, "" when absent or null; nothing when absent or null.
std::optional<std::string> present_text(const fsl::SharedRow& row, std::string_view field) {
  // A missing row, a missing member and a null all answer nothing, but a stored empty string
  // counts as present. build_frame depends on this when it looks for a label: an empty one ends
  // the search.
  if (!row) return std::nullopt;
  js::ValueView value = row->if_contains(field);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return js::js_to_string(*value);
}

std::vector<std::string> sorted_unique(std::vector<std::string> texts) {
  // Sorting must come first, because std::unique removes only neighbouring duplicates. The fixed
  // order also keeps the basis hash independent of the order in which the claims were gathered.
  std::ranges::sort(texts, js::js_less);
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

// The claim keys the elements cite, each once, in first-seen order.
std::vector<std::string> cited_keys(const std::vector<SubjectArticleElement>& elements) {
  core::OrderedTextSet cited;
  for (const SubjectArticleElement& element : elements) {
    for (const std::string& ref : element.claim_refs) cited.insert(ref);
  }
  return cited.texts();
}

json::array text_array(const std::vector<std::string>& texts) {
  json::array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) array.emplace_back(text);
  return array;
}

json::array element_objects(const std::vector<SubjectArticleElement>& elements) {
  json::array array;
  array.reserve(elements.size());
  for (const SubjectArticleElement& element : elements) array.emplace_back(article_element_json(element));
  return array;
}

// The canonical text the unchanged test compares: [element objects, uncovered].
std::string article_state_text(const std::vector<SubjectArticleElement>& elements,
                               const std::vector<std::string>& uncovered) {
  // Uses the same element objects as the basis hash, so a difference in element kind alone does
  // not show up in this text.
  json::array state;
  state.emplace_back(basis_element_objects(elements));
  state.emplace_back(text_array(uncovered));
  return value_text(state);
}

// The standing row's fields other than those beginning with "_" and `retired`.
json::object restored_payload(fsl::RowView row) {
  json::object payload;
  for (const auto& member : row) {
    // Leaving `retired` out is what brings the article back, since the new row then no longer
    // carries the flag. The basis is among the members kept, so the restored row still matches its
    // claims.
    if (member.key().starts_with("_") || member.key() == "retired") continue;
    payload.emplace(member.key(), member.value().to_json());
  }
  return payload;
}

ArticleSubjectKind prompt_kind(SubjectKind kind) {
  switch (kind) {
    case SubjectKind::person: return ArticleSubjectKind::person;
    case SubjectKind::org: return ArticleSubjectKind::org;
    case SubjectKind::project: return ArticleSubjectKind::project;
    case SubjectKind::topic: return ArticleSubjectKind::topic;
    case SubjectKind::other: break;
  }
  return ArticleSubjectKind::other;
}

// The working state of one render.
class ArticleRender {
 public:
  ArticleRender(const ArticleRenderContext& context, std::string slug, std::string provider)
      : context_(context), slug_(std::move(slug)), provider_(std::move(provider)) {}

  // Steps up to the calls. A finished render answers its result.
  std::optional<SubjectArticleRenderResult> prepare(const StandingRows& rows) {
    rows_ = rows;
    // Membership in the project set decides before the identity and record rows are looked at.
    if (context_.projects.contains(slug_)) {
      kind_ = SubjectKind::project;
    } else {
      kind_ = article_subject_kind(row_object(rows.record), row_object(rows.marker));
    }
    // The order of these steps is fixed: extra_keys walks the gathered claims and tests the kind,
    // and the basis needs the live keys, the extra keys and the standing elements.
    gather_live_claims();
    read_standing();
    const std::vector<std::string> extra = extra_keys();
    extra_ = extra;
    // Hashes today's claims together with the elements as they stand. It equals the stored basis
    // only while neither the live keys nor the extra keys have changed since the article was
    // written.
    fresh_basis_ = article_basis(live_keys_, extra_, standing_elements_);
    const std::string standing_basis = rows_.article ? fsl::row_field_text(*rows_.article, "basis") : "";

    // Must come before the unchanged test below. A retired article whose subject is current again
    // has a matching basis too, and would otherwise be reported as unchanged and stay retired.
    if (rows_.article && is_current_subject(context_.subjects, slug_) && fsl::row_field_is_true(*rows_.article, "retired") &&
        standing_basis == fresh_basis_) {
      writes_.emplace_back(subject_article_write(slug_, article_row_version(rows_.article.get()),
                                                 fmt::format("d2-subject-article-restore-{}", slug_),
                                                 restored_payload(*rows_.article)));
      return finish(ArticleRenderOutcome::written);
    }
    // A matching basis is not enough while claims are listed as uncovered; such an article goes
    // on, so that those claims get another try.
    if (rows_.article && standing_basis == fresh_basis_ && standing_uncovered_.empty()) {
      return finish(ArticleRenderOutcome::unchanged);
    }

    if (rows_.article) {
      if (js::ValueView stored = rows_.article->if_contains("elements"); stored && stored->is_array()) {
        for (js::ValueView value : stored->get_array()) {
          // The working article is built from the stored elements against the live claims, and an
          // element for which the step answers nothing is left behind. The standing elements stay
          // untouched for the comparison in conclude.
          if (auto element = element_units_step(value, live_set_)) working_.push_back(std::move(*element));
        }
      }
    }

    // Without live claims there is nothing to ask a model. An article that is already empty stays
    // as it is, otherwise an empty one replaces it; standing elements exist only when there is an
    // article row, so the version can be read from it.
    if (live_keys_.empty()) {
      if (standing_elements_.empty()) return finish(ArticleRenderOutcome::unchanged);
      writes_.emplace_back(subject_article_write(slug_, article_row_version(rows_.article.get()),
                                                 fmt::format("d2-subject-article-empty-{}", slug_),
                                                 empty_article_payload(slug_, provider_)));
      return finish(ArticleRenderOutcome::written);
    }

    // From here on calls may follow. The pending order depends on what the working article cites,
    // so it is worked out after the elements were filtered.
    build_frame();
    order_pending();
    return std::nullopt;
  }

  // The loop ends in any case: an accepted answer takes at least one claim off the queue, and
  // three refusals without an acceptance between them stop it.
  bool wants_call() const { return !pending_.empty() && refusals_ < kRefusalsInARow; }

  // The next call's request and messages.
  ai::WorkerCall next_call() {
    // The batch is copied from the front of the queue and its claims stay pending until an
    // accepted answer cites them, so a refused batch is tried again.
    batch_.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(std::min(batch_size_, pending_.size())));
    ++calls_;
    // The counter is raised first, so ids start at 1. For slug "ada", a basis beginning 0a1b2c3d
    // and the second call the id is "d2-subject-article-ada-0a1b2c3d-2". It also serves as intent
    // id for what this answer queues.
    call_id_ = fmt::format("d2-subject-article-{}-{}-{}", slug_, fresh_basis_.substr(0, 8), calls_);
    json::object options;
    options.emplace("subject", slug_);
    options.emplace("claims", static_cast<std::uint64_t>(batch_.size()));
    options.emplace("call", calls_);
    options.emplace("pending", static_cast<std::uint64_t>(pending_.size()));

    ai::WorkerCall call;
    // Room grows with the claims in play: 5 new claims and 20 already cited give 2048 + 100 * 25 =
    // 4548 tokens, unless the ceiling is lower.
    call.max_tokens = std::min(ai::kAnswerCeiling,
                               kBaseAnswerTokens + kTokensPerClaim * (batch_.size() + cited_keys(working_).size()));
    const std::vector<std::string> lines = render_article_element_lines(working_);
    const std::vector<ClaimView> views = claim_views(batch_, folded_by_ref_, live_rows_);
    PromptTexts prompt = subject_article_prompt(subject_, lines, views, needs_restructure(working_));
    call.system = std::move(prompt.system);
    call.user = std::move(prompt.user);
    call.request = ai::build_model_call_request(kSubjectArticleStage, call_id_, kSubjectArticleOperation,
                                                std::move(options));
    return call;
  }

  void model_failed(std::string error) { last_error_ = std::move(error); }

  void answered(std::string_view text) {
    // The answer is an edit of the working article, the same one whose lines the prompt showed;
    // working_ must therefore not change between next_call and this point.
    std::optional<std::vector<SubjectArticleElement>> proposed = apply_article_edit(working_, text);
    if (!proposed) {
      abstain(AbstentionReason::malformed_output,
              fmt::format("call {} returned no elements[], or an edit list naming an index outside the standing "
                          "article (got {}); the article stands",
                          calls_, js::utf16_slice(text, 0, kMalformedAnswerUnits)));
      refused();
      return;
    }
    // The whole proposed article is checked, not only what is new. Abstentions for dropped
    // sentences go straight into writes_ and dropped_, and remain there even when the answer is
    // refused further down.
    std::vector<SubjectArticleElement> validated = check_article_elements(
        *proposed, call_id_, slug_, live_set_, provider_, writes_, dropped_);
    if (validated.empty()) {
      abstain(AbstentionReason::no_grounded_facts,
              fmt::format("call {}: 0 of {} proposed elements validated; the article stands", calls_, proposed->size()));
      refused();
      return;
    }
    // An answer may not lose a claim the article already cites. If the working article cites A, B
    // and C and the answer cites A, C and D, then B is lost and the answer is refused, although D
    // would have been progress.
    core::OrderedTextSet now_cited;
    for (const std::string& key : cited_keys(validated)) now_cited.insert(key);
    std::vector<std::string> lost;
    for (const std::string& key : cited_keys(working_)) {
      if (!now_cited.contains(key)) lost.push_back(key);
    }
    if (!lost.empty()) {
      abstain(AbstentionReason::no_grounded_facts,
              fmt::format("call {} dropped {} claim(s) the article held ({}); refused, the article stands", calls_,
                          lost.size(), fmt::join(lost, ", ")));
      refused();
      return;
    }
    // One cited claim of the batch is enough to accept; the rest stay pending. Without this test
    // an answer that adds nothing would be accepted and the loop could run on with the same queue.
    if (std::ranges::none_of(batch_, [&](const std::string& key) { return now_cited.contains(key); })) {
      abstain(AbstentionReason::no_grounded_facts,
              fmt::format("call {} cited none of its {} new claim(s) ({}); refused, the article stands", calls_,
                          batch_.size(), fmt::join(batch_, ", ")));
      refused();
      return;
    }
    working_ = std::move(validated);
    accepted_id_ = call_id_;
    // Tested against the whole queue rather than the batch, because an answer may also cite a live
    // claim that was not yet due.
    std::erase_if(pending_, [&](const std::string& key) { return now_cited.contains(key); });
    // An acceptance clears the run of refusals and restores the full batch size.
    refusals_ = 0;
    batch_size_ = kSubjectArticleBatch;
  }

  std::expected<SubjectArticleRenderResult, std::string> conclude() {
    std::string intent;
    // The intent is that of the last accepted call. Calls without any acceptance end here: a model
    // error becomes the caller's error and the queued writes are lost with it, while refusals
    // alone give a refused result that carries their abstentions. A model error after an
    // acceptance keeps the accepted work.
    if (accepted_id_) {
      intent = *accepted_id_;
    } else if (calls_ > 0) {
      if (last_error_) return std::unexpected(*last_error_);
      return finish(ArticleRenderOutcome::refused);
    } else {
      // No call was made, which means nothing was pending: the live claims are all cited, and what
      // can still differ is a claim that went away or a changed extra key.
      intent = fmt::format("d2-subject-article-strip-{}-{}", slug_, fresh_basis_.substr(0, 8));
    }
    std::vector<std::string> uncovered = pending_;
    // The row lists the uncovered claims in sorted order so that two renders with the same
    // leftovers compare equal; the abstention below names them in queue order.
    std::ranges::sort(uncovered, js::js_less);
    if (!pending_.empty()) {
      const std::string reason =
          last_error_ ? fmt::format("the model stopped answering ({})", js::utf16_slice(*last_error_, 0, kModelErrorUnits))
                      : fmt::format("{} calls in a row made no progress", kRefusalsInARow);
      writes_.emplace_back(article_abstention(
          intent, slug_, AbstentionReason::no_grounded_facts,
          fmt::format("claims not yet in the article after {} call(s) \u2014 {}: {}", calls_, reason,
                      fmt::join(pending_, ", ")),
          provider_));
    } else if (dropped_ == 0) {
      writes_.emplace_back(ArticleRetractionWrite{intent, slug_});
    }
    // Hashed over the article as it ends, not over the standing one as fresh_basis_ was, so the
    // next render can match it.
    const std::string basis = article_basis(live_keys_, extra_, working_);
    // The hash covers claims, extra keys and elements but not the uncovered list, which is why the
    // state text is compared as well. An unchanged outcome still returns the abstentions or the
    // retraction queued above.
    if (rows_.article && fsl::row_field_text(*rows_.article, "basis") == basis &&
        article_state_text(working_, uncovered) == article_state_text(standing_elements_, standing_uncovered_)) {
      return finish(ArticleRenderOutcome::unchanged);
    }
    json::object payload;
    payload.emplace("slug", slug_);
    payload.emplace("elements", element_objects(working_));
    payload.emplace("uncovered", text_array(uncovered));
    payload.emplace("basis", basis);
    // Present only when a model answer was accepted; an article that merely lost elements has no
    // call to point to.
    if (accepted_id_) payload.emplace("ai_trace_ref", "meta:ai-trace:" + *accepted_id_);
    payload.emplace("worker_provider", provider_);
    writes_.emplace_back(subject_article_write(slug_, 2, intent, std::move(payload)));
    return finish(ArticleRenderOutcome::written);
  }

 private:
  void gather_live_claims() {
    gathered_ = gather_subject_claims(kind_, slug_, context_.claims);
    folded_ = fold_attribute_claims(gathered_, context_.supersessions);
    // Holds the gathered claims, including those that folding leaves out of the current ones. The
    // first row under a key wins, and a row without `_key` is filed under "undefined".
    for (const GatheredClaim& claim : gathered_) {
      js::ValueView key = claim.row->if_contains("_key");
      live_rows_.try_emplace(key == nullptr ? std::string("undefined") : js::js_to_string(*key), claim.row);
    }
    std::vector<std::string> keys;
    keys.reserve(folded_.current.size());
    // Only the current entries of the fold become live keys, and these are the claims an article
    // may cite.
    for (const ClaimEntry& entry : folded_.current) {
      keys.push_back(entry.claim_ref);
      // The map points into folded_.current, so that vector must not be changed or replaced while
      // the render lives.
      folded_by_ref_.try_emplace(entry.claim_ref, &entry);
    }
    live_keys_ = sorted_unique(std::move(keys));
    for (const std::string& key : live_keys_) live_set_.insert(key);
  }

  // A missing article, or a member that is not an array, leaves the standing lists empty; the
  // later steps then treat the article as having no content.
  void read_standing() {
    if (!rows_.article) return;
    if (js::ValueView elements = rows_.article->if_contains("elements"); elements && elements->is_array()) {
      standing_elements_ = read_article_elements(elements->get_array());
    }
    if (js::ValueView uncovered = rows_.article->if_contains("uncovered"); uncovered && uncovered->is_array()) {
      for (js::ValueView key : uncovered->get_array()) standing_uncovered_.push_back(js::js_to_string(key));
    }
  }

  // For a project the keys of the links that tie its claims to it enter the basis, so a changed
  // link leads to a new render even when the claim keys are the same. Other kinds have no extra
  // keys.
  std::vector<std::string> extra_keys() const {
    if (kind_ != SubjectKind::project) return {};
    std::vector<std::string> keys;
    for (const GatheredClaim& claim : gathered_) {
      const std::vector<ClaimProjectLink>* links = context_.links.find(fsl::row_field_text(*claim.row, "_key"));
      if (links == nullptr) continue;
      for (const ClaimProjectLink& link : *links) {
        if (link.project_slug == slug_) keys.push_back(link.key);
      }
    }
    return sorted_unique(std::move(keys));
  }

  void build_frame() {
    subject_.slug = slug_;
    subject_.kind = prompt_kind(kind_);
    // The label comes from the first source that has one: the project record, the identity row,
    // the `subject_label` of the claim with the smallest key, and at last the slug itself.
    if (const ProjectRecord* project = context_.projects.find(slug_)) {
      subject_.label = project->label;
      subject_.description = project->description;
    } else if (std::optional<std::string> label = present_text(rows_.marker, "label")) {
      subject_.label = std::move(*label);
    } else {
      const std::string* first = nullptr;
      // Looks for the smallest key explicitly, so the chosen label does not depend on the order in
      // which the map is walked.
      for (const auto& [key, row] : live_rows_) {
        if (first == nullptr || js::js_less(key, *first)) first = &key;
      }
      std::optional<std::string> claim_label =
          first ? present_text(live_rows_.at(*first), "subject_label") : std::nullopt;
      subject_.label = claim_label ? std::move(*claim_label) : slug_;
    }
    // A person always gets a list, possibly an empty one; for other kinds the member stays unset.
    // A project without a record appears under the name the count was kept by.
    if (kind_ == SubjectKind::person) {
      std::vector<ArticleWorksOn> works_on;
      for (auto& [project, count] : holder_project_counts(slug_, context_.claims)) {
        const ProjectRecord* record = context_.projects.find(project);
        works_on.push_back({record ? record->label : project, count});
      }
      subject_.works_on = std::move(works_on);
    }
  }

  // Queues the live claims the working article does not cite, grouped by predicate kind and
  // attribute name so that related claims tend to share a batch. Claims k2 and k1 labelled "a x"
  // and k3 labelled "b y" are queued as k1, k2, k3.
  void order_pending() {
    core::OrderedTextSet cited;
    for (const std::string& key : cited_keys(working_)) cited.insert(key);
    std::vector<std::pair<std::string, std::string>> labelled;
    for (const std::string& key : live_keys_) {
      if (cited.contains(key)) continue;
      std::string label;
      if (auto entry = folded_by_ref_.find(key); entry != folded_by_ref_.end()) {
        label = entry->second->predicate_kind + " " + entry->second->attribute_name.value_or("");
      }
      labelled.emplace_back(std::move(label), key);
    }
    // The key breaks ties between equal labels, which gives the same claims the same batches on
    // each run.
    std::ranges::stable_sort(labelled, [](const auto& a, const auto& b) {
      const auto by_label = js::js_compare_strings(a.first, b.first);
      if (by_label != 0) return by_label < 0;
      return js::js_less(a.second, b.second);
    });
    for (auto& [label, key] : labelled) pending_.push_back(std::move(key));
  }

  // Files the abstention under the current call's id, so it may be used only after next_call has
  // set one.
  void abstain(AbstentionReason reason, std::string detail) {
    writes_.emplace_back(article_abstention(call_id_, slug_, reason, detail, provider_));
  }

  // Halves the next batch, so that a model that failed on many claims is asked for fewer: 5
  // becomes 2, then 1. The floor of 1 matters, since an empty batch could never pass the test for
  // progress.
  void refused() {
    ++refusals_;
    batch_size_ = std::max<std::size_t>(batch_size_ / 2, 1);
  }

  // Moves the queued writes out, so it can be called only once per render. The last member is 1
  // when a model call failed, else 0.
  SubjectArticleRenderResult finish(ArticleRenderOutcome outcome) {
    return SubjectArticleRenderResult{slug_, std::move(writes_), outcome, last_error_ ? 1u : 0u};
  }

  // A reference, not a copy: the context must outlive the render. The coroutine's own shared
  // pointer sees to that across its suspensions.
  const ArticleRenderContext& context_;
  std::string slug_;
  std::string provider_;
  StandingRows rows_;
  SubjectKind kind_ = SubjectKind::other;
  std::vector<GatheredClaim> gathered_;
  FoldedClaims folded_;
  core::TextMap<const ClaimEntry*> folded_by_ref_;
  core::TextMap<fsl::SharedRow> live_rows_;
  std::vector<std::string> live_keys_;
  core::OrderedTextSet live_set_;
  std::vector<SubjectArticleElement> standing_elements_;
  std::vector<std::string> standing_uncovered_;
  std::vector<std::string> extra_;
  std::string fresh_basis_;
  ArticleSubject subject_;
  std::vector<SubjectArticleElement> working_;
  std::vector<std::string> pending_;
  std::vector<std::string> batch_;
  std::size_t batch_size_ = kSubjectArticleBatch;
  std::uint64_t calls_ = 0;
  // Refusals since the last acceptance, not in total.
  std::uint64_t refusals_ = 0;
  // Sentences and elements dropped over all calls, refused ones included; never reset.
  std::uint64_t dropped_ = 0;
  std::string call_id_;
  std::optional<std::string> accepted_id_;
  std::optional<std::string> last_error_;
  std::vector<PendingArticleWrite> writes_;
};

}  // namespace

boost::asio::awaitable<std::expected<SubjectArticleRenderResult, std::string>> render_subject_article(
    std::shared_ptr<const ArticleRenderContext> context, std::string slug, ai::WorkerConfig worker,
    std::shared_ptr<ai::RuntimeHost> host) {
  // The three rows are read in a single visit to the runtime. They are held as shared pointers, so
  // they stay valid through the model calls that follow.
  auto rows = ai::run_on_host(*host, [&slug](core::KlRuntime& runtime) {
    const fsl::FslIndex& index = runtime.log->index();
    return StandingRows{newest_row(index, "d2:identity:" + slug), newest_row(index, "d2:record:" + slug),
                        newest_row(index, subject_article_key(slug))};
  });
  if (!rows) co_return std::unexpected(std::move(rows.error()));

  ArticleRender render(*context, slug, context->worker_provider.empty() ? worker.name : context->worker_provider);
  // A render that prepare can finish returns without a model call.
  if (std::optional<SubjectArticleRenderResult> done = render.prepare(*rows)) co_return std::move(*done);
  while (render.wants_call()) {
    ai::WorkerResult answer = co_await ai::run_model_call_judge(render.next_call(), worker, host);
    // A failed call ends the loop instead of being repeated. conclude then decides whether earlier
    // accepted answers are worth writing or the error is all there is.
    if (!answer) {
      render.model_failed(ai::fmt_ai_error(answer.error()));
      break;
    }
    render.answered(answer->text);
  }
  co_return render.conclude();
}

}  // namespace ovik_kl::d2
