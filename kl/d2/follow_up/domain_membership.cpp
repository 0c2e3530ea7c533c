/*
 * Derives member-of claims by joining tables recomputed from the ledger on each run.
 * `domain_membership_pass` first gathers the merged identities, the pairs already claimed, the
 * organisation for each folded domain and a citable header line for each address. It then walks
 * people and their addresses in sorted order and writes a claim where a domain leads to an
 * organisation, the pair is new and a mail can be cited. Slugs are compared only after the
 * identity merges are applied, and addresses only in canonical form, so the tables can be joined
 * by key.
 */
#include "kl/d2/follow_up/domain_membership.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/identity/contacts.hpp"
#include "kl/d2/identity/header_markers.hpp"
#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/intake/addresses.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/read/read_preparation.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/d2/text/mail_dates.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/vocab_fold.hpp"
#include "kl/js/date.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {

namespace {

namespace json = boost::json;
using core::fsl::Row;
using core::fsl::SharedRow;

constexpr std::string_view kMemberOf = "member-of";
constexpr std::string_view kResolved = "resolved";
constexpr std::string_view kRuleProvider = "rule";
constexpr std::uint64_t kClaimVersion = 6;

// One merged identity as the pass sees it.
struct DomainIdentity {
  // Label and kind come only from the marker whose own slug is the canonical one. Without such a
  // marker both stay empty, and the identity then counts neither as a person nor as an
  // organisation.
  std::string label;
  std::string entity_kind;
  core::OrderedTextSet handles;
};

using Identities = core::OrderedTextMap<DomainIdentity>;

// Where a canonical address stands in a real mail's header.
struct HandleCitation {
  std::string artifact_key;
  // The whole trimmed value of the line, so addresses named together on one line share the same
  // quote.
  std::string header_value;
  GroundedQuote span;
};

// The NUL between the slugs keeps different pairs apart: "ab" with "c" and "a" with "bc" would
// otherwise both give "abc". The order matters too, person first and organisation second.
std::string pair_key(std::string_view subject, std::string_view object) {
  std::string key(subject);
  key.push_back('\0');
  key.append(object);
  return key;
}

// The domain when it may name an organisation: not empty and no consumer mailbox.
std::optional<std::string_view> organisation_domain(std::string_view handle) {
  const std::string_view domain = address_domain(handle);
  if (domain.empty() || is_mail_provider_domain(domain)) return std::nullopt;
  return domain;
}

// Folds all markers of one merged identity into a single entry. If "bo" is merged into "bob", the
// addresses of both markers gather under "bob", while the label and kind come from the "bob"
// marker alone.
Identities read_identities(const core::fsl::FslLog& log, const VocabFold& merges) {
  Identities identities;
  for (const SharedRow& row : core::fsl::current_rows_of_schema(log, "identity-marker")) {
    const std::string slug = core::fsl::row_field_text(*row, "slug");
    if (slug.empty()) continue;
    const std::string merged = vocab_canonical(merges, slug);
    DomainIdentity& identity = identities.slot(merged);
    if (slug == merged) {
      identity.label = core::fsl::row_field_text(*row, "label");
      identity.entity_kind = core::fsl::row_field_text(*row, "entity_kind");
    }
    // Canonical form is also what `handle_evidence` uses for its keys, so an address stored
    // otherwise would find no citation. A handle with no canonical form is dropped.
    for (const std::string& handle : core::fsl::row_field_texts(*row, "handles")) {
      if (std::optional<std::string> canonical = canonical_address(handle)) identity.handles.insert(*canonical);
    }
  }
  return identities;
}

// False for a slug without an identity too, so a true answer also means that `identities.find`
// gives a non-null pointer.
bool has_kind(const Identities& identities, std::string_view slug, std::string_view kind) {
  const DomainIdentity* identity = identities.find(slug);
  return identity != nullptr && identity->entity_kind == kind;
}

// The trimmed value of each address header line (From, To, Cc) of the header block,
// unfolded as the address walk reads it; "" where the mail has no such line.
std::array<std::string, 3> address_header_values(std::string_view raw_content) {
  // Without a blank line the whole text is taken as the header block.
  std::string_view head = raw_content;
  if (std::optional<js::RegexMatch> blank = ADDRESS_BLANK_LINE_RE->first_match(raw_content))
    head = raw_content.substr(0, blank->begin());
  const std::string block = ADDRESS_FOLD_RE->replace_all(head, " ");
  std::array<std::string, 3> values;
  for (std::size_t field = 0; field < values.size(); ++field) {
    if (std::optional<js::RegexMatch> line = ADDRESS_HEADER_LINES[field].pattern->first_match(block))
      values[field] = std::string(js::js_trim(line->group(1)));
  }
  return values;
}

// Gives the position in the array from `address_header_values`, so the two must keep the same
// order: From, To, Cc. Another kind of header has no position there, and its address cannot be
// cited from it.
std::optional<std::size_t> header_field(AddressHeader header) {
  switch (header) {
    case AddressHeader::from:
      return 0;
    case AddressHeader::to:
      return 1;
    case AddressHeader::cc:
      return 2;
    default:
      return std::nullopt;
  }
}

// Keeps one citation per address, from the first mail in the given order that can supply one. The
// order of `artifacts` therefore decides which mail is cited.
core::OrderedTextMap<HandleCitation> handle_evidence(const std::vector<ArtifactRecord>& artifacts) {
  core::OrderedTextMap<HandleCitation> evidence;
  for (const ArtifactRecord& artifact : artifacts) {
    const std::vector<HeaderAddress> addresses = parse_address_list(artifact.raw_content);
    if (addresses.empty()) continue;
    const std::array<std::string, 3> values = address_header_values(artifact.raw_content);
    for (const HeaderAddress& entry : addresses) {
      const std::optional<std::string> canonical = canonical_address(entry.address);
      if (!canonical || evidence.contains(*canonical)) continue;
      const std::optional<std::size_t> field = header_field(entry.header);
      if (!field) continue;
      const std::string& value = values[*field];
      // The value comes from the unfolded block but is looked up in the raw text. If it is not
      // found there nothing is stored, so a later entry or mail can still supply the address.
      auto grounded = ground_quote(std::string_view(artifact.raw_content), value);
      if (!grounded) continue;
      evidence.put(*canonical, HandleCitation{artifact.key, value, *grounded});
    }
  }
  return evidence;
}

}  // namespace

std::string_view address_domain(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos) return {};
  const std::string_view rest = address.substr(at + 1);
  return rest.substr(0, rest.find('@'));
}

std::expected<std::uint64_t, core::GateError> domain_membership_pass(core::KlRuntime& runtime) {
  const core::fsl::FslLog& log = *runtime.log;
  const VocabFold merges = load_identity_merges(log);
  const ContactDirectory directory = build_contact_directory(log);
  const Identities identities = read_identities(log, merges);

  core::OrderedTextSet member_pairs;
  core::OrderedTextMap<core::OrderedTextSet> learned_org_domains;
  for (const SharedRow& row : core::fsl::current_rows_of_schema(log, "entity-claim")) {
    // A retracted claim neither blocks its pair nor teaches a domain.
    if (core::fsl::row_field_is_true(*row, "retracted")) continue;
    if (core::fsl::row_field_text(*row, "predicate_kind") != kMemberOf) continue;
    const std::string subject = vocab_canonical(merges, core::fsl::row_field_text(*row, "subject_slug"));
    const std::string object = vocab_canonical(merges, core::fsl::row_field_text(*row, "object_slug"));
    if (subject.empty() || object.empty()) continue;
    // Recorded before the filters below, so a claim by this rule or about the owner still blocks a
    // second claim for its pair.
    member_pairs.insert(pair_key(subject, object));
    // The pass's own claims and the owner's claims teach no domain.
    if (core::fsl::row_field_text(*row, "worker_provider") == kRuleProvider) continue;
    if (directory.owner_slugs.contains(subject)) continue;
    if (!has_kind(identities, subject, "person") || !has_kind(identities, object, "org")) continue;
    for (const std::string& handle : identities.find(subject)->handles.texts()) {
      const std::optional<std::string_view> domain = organisation_domain(handle);
      if (!domain) continue;
      const std::string folded = fold_name(*domain);
      // Organisations are collected as a set, so several claims that agree on one still count as a
      // single candidate.
      if (!folded.empty()) learned_org_domains.slot(folded).insert(object);
    }
  }

  core::OrderedTextMap<std::string> org_by_label;
  for (const auto& [slug, identity] : identities.entries()) {
    if (identity.entity_kind != "org") continue;
    const std::string folded = fold_name(identity.label);
    if (folded.empty()) continue;
    const std::string* standing = org_by_label.find(folded);
    // When two organisation labels fold alike, the lesser slug wins, whatever order the markers
    // came in: "alder" is kept over "alder-2".
    if (standing == nullptr || js::js_less(slug, *standing)) org_by_label.put(folded, slug);
  }

  std::vector<ArtifactRecord> artifacts = artifact_rows(log);
  // Sorting by key makes the choice of cited mail independent of ledger order. It must come before
  // `artifact_by_key` is filled, because that map points into this vector.
  std::ranges::stable_sort(artifacts, js::js_less, &ArtifactRecord::key);
  const core::OrderedTextMap<HandleCitation> evidence = handle_evidence(artifacts);
  core::TextMap<const ArtifactRecord*> artifact_by_key;
  for (const ArtifactRecord& artifact : artifacts) artifact_by_key.try_emplace(artifact.key, &artifact);

  // Read once, so every claim of the run is checked against the same instant.
  const std::string reference = js::js_iso_string(runtime.clock()).value_or("");

  std::vector<std::string> people;
  for (const auto& [slug, identity] : identities.entries())
    if (identity.entity_kind == "person") people.push_back(slug);
  std::ranges::stable_sort(people, js::js_less);

  std::uint64_t written = 0;
  for (const std::string& person_slug : people) {
    const DomainIdentity& person = *identities.find(person_slug);
    std::vector<std::string> handles = person.handles.texts();
    // With two addresses at one organisation, the first in this order that has a citation grounds
    // the claim, and the other is then skipped as a known pair.
    std::ranges::stable_sort(handles, js::js_less);
    for (const std::string& handle : handles) {
      const std::optional<std::string_view> domain = organisation_domain(handle);
      if (!domain) continue;
      const std::string folded = fold_name(*domain);
      if (folded.empty()) continue;
      if (is_automated_sender(handle, person.label)) continue;
      std::string org_slug;
      // A label match wins over learned domains. A learned domain counts only when it points to
      // exactly one organisation: if claims tie it to both "alder" and "birch", it is ambiguous
      // and yields no claim.
      if (const std::string* by_label = org_by_label.find(folded)) {
        org_slug = *by_label;
      } else if (const core::OrderedTextSet* learned = learned_org_domains.find(folded);
                 learned != nullptr && learned->size() == 1) {
        org_slug = learned->texts().front();
      } else {
        continue;
      }
      if (org_slug == person_slug || member_pairs.contains(pair_key(person_slug, org_slug))) continue;
      const HandleCitation* citation = evidence.find(handle);
      // An identity may hold an address that no mail header shows; without a line to cite there is
      // no claim.
      if (citation == nullptr) continue;

      const DomainIdentity* org = identities.find(org_slug);
      const std::string value =
          person.label + " is a member of " + (org != nullptr ? org->label : std::string()) + ".";
      const json::object attributes;
      // The key is built from the same values that go into the payload below, so a change to one
      // must be made in both.
      std::string key = claim_key(person_slug, kMemberOf, attributes, kResolved, value, citation->artifact_key,
                                  org_slug);

      const auto cited = artifact_by_key.find(citation->artifact_key);
      const std::string_view raw_content =
          cited != artifact_by_key.end() ? std::string_view(cited->second->raw_content) : std::string_view();
      std::optional<std::string> sent_at;
      if (std::optional<FoundEnvelope> found = find_artifact_envelope(log.index(), citation->artifact_key))
        sent_at = found->envelope.sent_at;
      const std::optional<std::string> asserted_at =
          checked_asserted_at(sent_at ? std::optional<std::string_view>(*sent_at) : std::nullopt, raw_content,
                              reference);

      json::object payload;
      payload["subject_slug"] = person_slug;
      payload["subject_label"] = person.label;
      payload["holder"] = person_slug;
      payload["predicate_kind"] = kMemberOf;
      payload["attributes"] = attributes;
      payload["settledness"] = kResolved;
      payload["value"] = value;
      payload["attribution"] = "first-party";
      payload["confidence"] = 1;
      payload["terms"] = json::array{};
      payload["object_slug"] = org_slug;
      // The field is left out, not written empty, when no date was accepted.
      if (asserted_at) payload["asserted_at"] = *asserted_at;
      payload["cited_ref"] = citation->artifact_key;
      payload["cited_quote"] = citation->header_value;
      payload["cited_span"] = cited_span_value(citation->span.start, citation->span.end);
      payload["realm"] = "business-ground";
      // This mark is what the learning loop above tests, so that a later run does not take the
      // rule's own conclusions as evidence for a domain.
      payload["worker_provider"] = kRuleProvider;

      RowDraft draft(std::move(key), "entity-claim", std::string(kDomainMembershipIntent),
                     core::fsl::Epistemic::derived);
      draft.version = kClaimVersion;
      draft.with_fields(std::move(payload));
      DerivedWrite stored = write_derived_row(runtime, std::move(draft));
      // Ends the whole pass. The next run finds the pairs already written among the current claims
      // and goes on with the rest.
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (stored->has_value()) ++written;
      // Done also when the writer skipped the row, so the person's next address at this
      // organisation is not tried again.
      member_pairs.insert(pair_key(person_slug, org_slug));
    }
  }
  return written;
}

}  // namespace ovik_kl::d2
