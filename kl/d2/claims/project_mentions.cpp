/*
 * Applies three sections of a claims answer item by item, grounding quotes in the batch's mails
 * and writing through the writer's runtime. The projects step fills the mention index and the
 * new-program slugs; the alias step reads both to learn which slugs it may touch and under which
 * names, so it has to run later. The correspondence step shares just the writer with them. An
 * absent section succeeds with nothing done and an unusable item is skipped, while a failed write
 * returns its error at once and leaves the effects of earlier items in place.
 */
#include "kl/d2/claims/project_mentions.hpp"

#include <algorithm>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/claims/ask_types.hpp"
#include "kl/d2/projects/project_grounding.hpp"
#include "kl/d2/projects/project_suggestions.hpp"
#include "kl/d2/projects/project_wordings.hpp"
#include "kl/d2/rows/abstentions.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/text/mail_text.hpp"
#include "kl/js/text.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

namespace {

std::string text_of(js::ObjectView item, std::string_view field) { return core::fsl::row_field_text(item, field); }

// A section of the wrong type reads like an absent one, so callers return success for both instead
// of failing the whole answer.
std::optional<js::ArrayView> section(js::ObjectView answer, std::string_view name) {
  js::ValueView value = answer.if_contains(name);
  if (value != nullptr && value->is_array()) return value->get_array();
  return std::nullopt;
}

// At least one ASCII digit must follow the prefix, and nothing else may: "@new:12" is a handle,
// "@new:" and "@new:1a" are not and are treated as references to live projects.
bool is_new_program_handle(std::string_view ref) {
  constexpr std::string_view kPrefix = "@new:";
  if (!ref.starts_with(kPrefix) || ref.size() == kPrefix.size()) return false;
  return std::ranges::all_of(ref.substr(kPrefix.size()), [](char c) { return c >= '0' && c <= '9'; });
}

MentionsStep abstain(MentionsWriter& writer, std::string subject, AbstentionReason reason, std::string detail) {
  Abstention abstention;
  abstention.stage = AbstentionStage::recognition;
  abstention.reason = reason;
  abstention.subject = std::move(subject);
  abstention.detail = std::move(detail);
  abstention.worker_provider = std::string(writer.worker_provider);
  // Success here means the refusal was recorded, so the caller moves on to its next item; the
  // error path is for a write that failed.
  auto recorded = record_abstention(writer.runtime, writer.intent_id, abstention, true);
  if (!recorded) return std::unexpected(recorded.error());
  return {};
}

// The closing parenthesis pairs with the one that ends the caller's message, so a caller must open
// it: "... not found in the mail (" + word + "): " + message.
std::string failure_text(const GroundFailure& failure) {
  return std::string(ground_failure_word(failure.kind)) + "): " + failure.message;
}

}  // namespace

std::optional<ProjectMention> resolve_project_mention(const ProjectMentionIndex& mentions, std::string_view text) {
  // The exact text is tried first because it keeps the quote and span the answer gave; the project
  // match at the end can supply no more than a slug.
  if (const ProjectMention* exact = mentions.by_text.find(text)) return *exact;
  if (const ProjectMention* compact = mentions.by_compact.find(project_match_key(text))) return *compact;
  if (mentions.projects == nullptr) return std::nullopt;
  std::optional<ProjectNameMatch> match = match_live_project(*mentions.projects, text);
  if (!match) return std::nullopt;
  // The quote, reference and reason stay empty and the span stays (0, 0), since no mail passage
  // backs this mention. Both slugs are set because the match is a project already on file.
  ProjectMention made_up;
  made_up.slug = match->slug;
  made_up.known_slug = match->slug;
  return made_up;
}

std::vector<std::string> project_names_for(const ProjectRecords& projects, const NewProgramSlugs& new_programs,
                                           std::string_view slug) {
  if (const ProjectRecord* record = projects.find(slug)) {
    // The label must come first: mail_names_program takes the front entry as the label and the
    // rest as aliases.
    std::vector<std::string> names{record->label};
    for (const ProjectAlias& alias : record->aliases) names.push_back(alias.text);
    return names;
  }
  if (new_programs.contains(slug)) return {std::string(slug)};
  return {};
}

bool mail_names_program(const std::vector<std::string>& names, std::string_view quote, std::string_view subject_line,
                        std::optional<std::string_view> heading, const core::OrderedTextSet& non_naming) {
  // Without names there is nothing to look for, and the front() below needs at least one entry.
  if (names.empty()) return false;
  ProgramWordings wordings;
  wordings.label = names.front();
  wordings.aliases.assign(names.begin() + 1, names.end());
  return program_grounded_in_texts(wordings, quote, subject_line, heading, non_naming);
}

bool subject_in_mail(std::string_view subject, const std::vector<std::string>& names, std::string_view mail_text) {
  return name_in_text(subject, names, mail_text);
}

MentionsStep apply_answer_projects(MentionsWriter& writer, const json::object& answer, ProjectMentionIndex& mentions,
                                   NewProgramSlugs& new_programs) {
  std::optional<js::ArrayView> items = section(answer, "projects");
  if (!items) return {};
  for (js::ValueView value : *items) {
    if (!value.is_object()) continue;
    js::ObjectView item = value.get_object();
    const std::string ref = core::fsl::row_field_trimmed_text(item, "ref");
    const std::string cited_ref = text_of(item, "cited_ref");
    const std::string quote = text_of(item, "quote");
    const std::string why = text_of(item, "why");
    std::optional<std::string_view> mail = writer.mail_texts.text(cited_ref);
    // The mail lookup serves as a membership test: an item that cites a mail outside the batch is
    // dropped before its quote is grounded, as is one without a ref.
    if (ref.empty() || !mail) continue;

    auto grounded = writer.mail_texts.ground(cited_ref, quote);
    if (!grounded) {
      if (auto step = abstain(writer, "project:" + ref, AbstentionReason::unquoted,
                              "project quote not found in the mail (" + failure_text(grounded.error()));
          !step) {
        return step;
      }
      continue;
    }
    if (grounded->folded) ++writer.folded_quotes;
    // The slug and known slug start empty because they depend on the branch taken below; the
    // quote, its source and its span are the same for both.
    ProjectMention mention{"", quote, cited_ref, why, "", grounded->start, grounded->end};

    if (!is_new_program_handle(ref)) {
      std::optional<ProjectNameMatch> match =
          mentions.projects == nullptr ? std::nullopt : match_live_project(*mentions.projects, ref);
      // A ref that is neither a handle nor the name of a live project is not turned into an offer;
      // new programs enter through the handle form.
      if (!match) continue;
      mention.slug = match->slug;
      mention.known_slug = match->slug;
      // The key is the ref as the answer wrote it, not the matched slug, so a claim that repeats
      // the same wording finds this mention with its quote.
      mentions.by_text.put(ref, std::move(mention));
      continue;
    }

    const std::string label = core::fsl::row_field_trimmed_text(item, "label");
    if (label.empty()) {
      if (auto step = abstain(writer, "project:" + ref, AbstentionReason::malformed_output,
                              "a new project needs a label the mail supports; \"" + ref + "\" came back with none");
          !step) {
        return step;
      }
      continue;
    }
    ProjectOffer offer;
    offer.label = label;
    offer.cited_ref = cited_ref;
    offer.cited_quote = quote;
    offer.rationale = why;
    offer.candidate = true;
    auto offered = offer_project_suggestion(writer.runtime, writer.intent_id, offer);
    if (!offered) return std::unexpected(offered.error());
    // A closed offer gets no mention, so neither its handle nor its label is added to the index by
    // this item.
    if (offered->outcome == OfferOutcome::closed) continue;
    // The comparison is with the records read before the apply, so a slug absent from them counts
    // as new whatever outcome the offer reported. Without any records, each slug that gets here
    // counts as new.
    if (mentions.projects == nullptr || mentions.projects->find(offered->slug) == nullptr) {
      new_programs.insert(offered->slug);
    }
    mention.slug = offered->slug;
    // For any other outcome the known slug stays empty, which marks the program as not yet a
    // project.
    if (offered->outcome == OfferOutcome::tracked) mention.known_slug = offered->slug;
    // Claims may name the program by its handle, its label or a variant with the same compact
    // form, hence three entries. The move belongs in the last one, since the first two still copy
    // the mention.
    mentions.by_text.put(ref, mention);
    mentions.by_text.put(label, mention);
    mentions.by_compact.put(project_match_key(label), std::move(mention));
  }
  return {};
}

MentionsStep apply_answer_correspondence(MentionsWriter& writer, const json::object& answer,
                                         CorrespondenceMap& correspondence) {
  std::optional<js::ArrayView> items = section(answer, "correspondence");
  if (!items) return {};
  for (js::ValueView value : *items) {
    if (!value.is_object()) continue;
    js::ObjectView item = value.get_object();
    const std::string cited_ref = text_of(item, "cited_ref");
    std::optional<std::string_view> mail = writer.mail_texts.text(cited_ref);
    if (!mail) continue;
    const std::string type = core::fsl::row_field_trimmed_text(item, "type");
    // The type is checked before the quote, so an item that fails on both counts leaves a single
    // malformed-output abstention.
    if (!is_ask_type(type)) {
      if (auto step = abstain(writer, "correspondence:" + cited_ref, AbstentionReason::malformed_output,
                              "correspondence: type \"" + type + "\" outside the ten");
          !step) {
        return step;
      }
      continue;
    }
    auto grounded = writer.mail_texts.ground(cited_ref, text_of(item, "quote"));
    if (!grounded) {
      if (auto step = abstain(writer, "correspondence:" + cited_ref, AbstentionReason::unquoted,
                              "correspondence: quote not found in the mail (" + failure_text(grounded.error()));
          !step) {
        return step;
      }
      continue;
    }
    if (grounded->folded) ++writer.folded_quotes;
    // The first accepted type stays: if one mail comes back as type A and later as type B, A is
    // kept. The later item is still grounded and may still raise the folded-quote count.
    if (correspondence.find(cited_ref) == nullptr) correspondence.put(cited_ref, type);
  }
  return {};
}

MentionsStep apply_answer_project_aliases(MentionsWriter& writer, const json::object& answer,
                                          const ProjectMentionIndex& mentions, const NewProgramSlugs& new_programs,
                                          const core::OrderedTextSet& non_naming,
                                          std::vector<std::pair<std::string, std::string>>& aliases_added) {
  std::optional<js::ArrayView> items = section(answer, "project_aliases");
  if (!items) return {};
  // The compact index is filled by the projects step for offers that were not closed, so its slugs
  // are the programs this answer itself put forward. An alias may target one of these or a project
  // on file; other slugs are skipped.
  core::OrderedTextSet offered_program_slugs;
  for (const auto& [compact, mention] : mentions.by_compact.entries()) offered_program_slugs.insert(mention.slug);
  // An empty record set stands in when no records were given, so the lookups below need no null
  // test. It is static because the reference outlives this statement.
  static const ProjectRecords kNoProjects;
  const ProjectRecords& projects = mentions.projects != nullptr ? *mentions.projects : kNoProjects;

  for (js::ValueView value : *items) {
    if (!value.is_object()) continue;
    js::ObjectView item = value.get_object();
    const std::string slug = core::fsl::row_field_trimmed_text(item, "slug");
    const std::string text = core::fsl::row_field_trimmed_text(item, "text");
    const std::string cited_ref = text_of(item, "cited_ref");
    const std::string quote = text_of(item, "quote");
    if (slug.empty() || text.empty()) continue;
    if (projects.find(slug) == nullptr && !offered_program_slugs.contains(slug)) continue;
    std::optional<std::string_view> mail = writer.mail_texts.text(cited_ref);
    auto grounded = writer.mail_texts.ground(cited_ref, quote);
    if (!grounded) continue;
    if (grounded->folded) ++writer.folded_quotes;

    const std::vector<std::string> names = project_names_for(projects, new_programs, slug);
    const std::string subject = subject_line(*mail);
    std::optional<std::string> heading = heading_above(*mail, grounded->start);
    // The view points into the heading string, which therefore has to stay alive until the naming
    // test has run.
    std::optional<std::string_view> heading_view;
    if (heading) heading_view = *heading;
    // The test uses the names the program already has, not the offered wording. If "Borealis" is
    // offered for "Atlas" and neither the quote, the subject line nor the heading names Atlas,
    // "Borealis" becomes a suggestion of its own with offered_for pointing at Atlas.
    if (!mail_names_program(names, quote, subject, heading_view, non_naming)) {
      // The record is null for a program offered in this same answer, and the rationale then shows
      // its slug in place of a label.
      const ProjectRecord* record = projects.find(slug);
      ProjectOffer offer;
      offer.label = text;
      offer.cited_ref = cited_ref;
      offer.cited_quote = quote;
      offer.offered_for = slug;
      offer.rationale = "the read offered \"" + text + "\" as another wording of " +
                        (record != nullptr ? record->label : slug) + "; this mail shows it as a program of its own";
      auto offered = offer_project_suggestion(writer.runtime, writer.intent_id, offer);
      if (!offered) return std::unexpected(offered.error());
      continue;
    }
    ProjectAlias alias;
    alias.text = text;
    alias.cited_ref = cited_ref;
    alias.cited_quote = quote;
    alias.confidence = 0.9;
    alias.kind = AliasKind::name;
    alias.source = AliasSource::read;
    auto added = add_project_alias(writer.runtime, writer.intent_id, slug, alias);
    if (!added) return std::unexpected(added.error());
    // A false result is no error: the writer added nothing, so the pair stays out of the list of
    // added aliases.
    if (*added) aliases_added.emplace_back(slug, text);
  }
  return {};
}

}  // namespace ovik_kl::d2
