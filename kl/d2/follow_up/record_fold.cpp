/*
 * Rebuilds the record of each subject (person, organisation, project, topic or other) from the
 * rows in the ledger index. A `Fold` object serves one run: it reads the rows into tables, maps
 * slugs to the subject that stands for them, gathers claims and links between subjects, and then
 * writes retirements, stubs and full records. Each step fills member tables that later steps read,
 * so the order of calls in `run` is part of the logic. An optional memo from an earlier run lets a
 * subject be skipped when neither its inputs nor its standing row have changed.
 */
#include "kl/d2/follow_up/record_fold.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include <boost/json/object.hpp>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/core/text_map.hpp"
#include "kl/d2/claims/claim_folding.hpp"
#include "kl/d2/commitments/row_requester.hpp"
#include "kl/d2/follow_up/subject_claims.hpp"
#include "kl/d2/follow_up/subject_records.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/projects/claim_project_links.hpp"
#include "kl/d2/projects/project_listing.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/reader_filters.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/d2/text/subject_record_retirement.hpp"
#include "kl/d2/text/vocab_fold.hpp"
#include "kl/js/number.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

// What the fold keeps of an identity-marker row. `refs` become sources of the subject, and
// `handles` become further slugs that lead to it through `alias_handles`.
struct IdentityEntry {
  std::string label;
  std::string entity_kind;
  std::vector<std::string> refs;
  std::vector<std::string> handles;
};

// What the fold keeps of a marker row. `source_file` is empty when the row cites no source;
// `article_refs` lead to more source files and also decide which conflicts touch the subject.
struct RealmEntry {
  std::string label;
  std::string source_file;
  std::vector<std::string> article_refs;
};

// One direction of a link between two subjects. The tags say how it was found: "claim", "artifact"
// or "edge". A missing weight is not the same as 0 to the digest, though `next_removal` ranks both
// alike.
struct InvolveLink {
  core::OrderedTextSet tags;
  std::optional<double> weight;
};

using LinkTable = core::OrderedTextMap<core::OrderedTextMap<InvolveLink>>;

// A missing field and one that is no array both give an empty list, so callers can loop without
// checking.
std::vector<std::string> text_list(js::ObjectView object, std::string_view field) {
  js::ValueView value = object.if_contains(field);
  if (value == nullptr || !value->is_array()) return {};
  return js::js_to_strings(value->get_array());
}

std::string object_text(js::ObjectView object, std::string_view field) {
  js::ValueView value = object.if_contains(field);
  return value == nullptr || value->is_null() ? std::string() : js::js_to_string(*value);
}

/// The larger of two weights; NaN when either is NaN.
double larger_weight(double a, double b) {
  // `std::max` alone would depend on the argument order: with NaN first it gives NaN, with NaN
  // second it gives the other number. The check makes the result the same whichever weight arrives
  // first.
  if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
  return std::max(a, b);
}

// The involves entries and the slug tie-break in `next_removal` use the same comparison; another
// order here would leave the lists of one record sorted by different rules.
void sort_texts(std::vector<std::string>& texts) { std::stable_sort(texts.begin(), texts.end(), js::js_less); }

std::vector<std::string> sorted_texts(const core::OrderedTextSet& set) {
  std::vector<std::string> texts = set.texts();
  sort_texts(texts);
  return texts;
}

template <class Value>
std::vector<std::string> sorted_keys(const core::OrderedTextMap<Value>& map) {
  std::vector<std::string> keys = first_texts(map.entries());
  sort_texts(keys);
  return keys;
}

/// "d2:identity:<slug>" or "d2:marker:<slug>" → the slug; anything else → "".
std::string edge_slug(std::string_view text) {
  constexpr std::string_view kIdentity = "d2:identity:";
  constexpr std::string_view kMarker = "d2:marker:";
  // A bare prefix gives the empty text too, and `link_edges` leaves out a row with an empty end.
  if (text.size() >= kIdentity.size() && text.starts_with(kIdentity)) return std::string(text.substr(kIdentity.size()));
  if (text.size() >= kMarker.size() && text.starts_with(kMarker)) return std::string(text.substr(kMarker.size()));
  return {};
}

/// Appends a number to a digest input as its eight bytes.
void digest_number(std::string& text, std::uint64_t number) {
  // The bytes are in the machine's own order, so digests can be compared only between runs on
  // machines of the same byte order.
  text.append(reinterpret_cast<const char*>(&number), sizeof number);
}

/// Appends one field of a digest input: its length, then its bytes, so no two lists of
/// fields give the same text.
void digest_field(std::string& text, std::string_view field) {
  // For example, "ab", "c" goes in as 2, ab, 1, c and "a", "bc" as 1, a, 2, bc, although the
  // joined letters are equal.
  digest_number(text, field.size());
  text.append(field);
}

void digest_fields(std::string& text, const std::vector<std::string>& fields) {
  // The count comes first so that neighbouring lists keep their border: a list holding "a"
  // followed by an empty one differs from an empty one followed by a list holding "a".
  digest_number(text, fields.size());
  for (const std::string& field : fields) digest_field(text, field);
}

/// The byte length of a record's JSON text, in record order.
std::size_t json_length(const json::object& record) {
  std::string text;
  js::js_stringify_object(text, record);
  return text.size();
}

/// Everything one fold run works with.
class Fold {
 public:
  Fold(core::KlRuntime& runtime, const RecordFoldOptions& options, RecordFoldMemo* memo)
      : runtime_(runtime),
        index_(runtime.log->index()),
        intent_id_(options.intent_id.value_or(std::string(kDefaultRecordFoldIntent))),
        size_cap_(options.size_cap.value_or(kDefaultRecordSizeCap)),
        memo_(memo) {}

  std::expected<RecordFoldReport, core::GateError> run(const OpenConflictReader& open_conflicts) {
    // The schema row goes in before any record that uses it, and under its own intent rather than
    // this run's. A failure here ends the run before any record is written.
    auto registered = write_row(runtime_, schema_definition_of("SUBJECT_RECORD_V1"), kSubjectRecordSchemaIntent);
    if (!registered) return std::unexpected(std::move(registered.error()));

    read_identities();
    read_realm_markers();
    const fsl::SharedRowList claims = live_entity_claims(runtime_);
    supersessions_ = live_claim_supersessions(runtime_);
    std::vector<fsl::SharedRow> relatedness = fsl::current_rows_of_schema(index_, "relatedness");
    // An empty reader function means that there are no conflicts to show, not an error.
    std::vector<OpenConflict> conflicts = open_conflicts ? open_conflicts(runtime_) : std::vector<OpenConflict>{};
    VocabFold vocab = vocab_merges(index_);
    projects_ = project_markers_by_slug(index_);
    tracked_ = sorted_projects(index_);
    for (const ProjectRecord& project : tracked_) tracked_slugs_.insert(project.slug);

    // Has to run after `tracked_slugs_` is filled and before the adoption steps, since those ask
    // which slugs are identities and would otherwise still see the shadows.
    drop_project_shadows();
    ProjectLinkIndex link_index = build_project_link_index(index_);
    read_articles();
    adopt_vocabulary(vocab);
    adopt_identities();
    // Needs the identity adoptions, because an alias is stored with the surviving identity as its
    // owner.
    alias_handles();
    collect_subjects();
    collect_topics();
    collect_sources();
    // `resolve` needs the projects, adoptions and aliases, and `add_link` refuses ends that are
    // not yet subjects, so all of those tables must be complete by now.
    build_claim_index(claims.rows(), link_index);
    gather_claims();
    link_artifacts();
    link_edges(relatedness);
    // Needs the gathered claims, and runs after the edges so that a peer count is compared with
    // the edge weight already on the link.
    weigh_project_peers();
    collect_conflicts(conflicts);
    auto written = write_all();
    if (!written) return std::unexpected(std::move(written.error()));
    // Reached only when all writes succeeded. After a failed run the memo keeps its older entries,
    // which do no harm: a hit still requires equal inputs and the same standing row.
    if (memo_ != nullptr) memo_->keep(std::move(remembered_));
    return RecordFoldReport{std::move(lists_.written), std::move(lists_.unchanged)};
  }

 private:
  bool is_identity(std::string_view slug) const { return identities_.contains(slug); }
  bool is_subject(std::string_view slug) const { return subjects_.contains(slug); }

  /// The identity adoption, else the handle alias, else nothing.
  const std::string* adopted_or_aliased(std::string_view slug) const {
    // One step is enough for an alias, since `alias_handles` stores the adopted owner and not the
    // identity that listed the handle. No chain of adoptions is followed here.
    if (const std::string* target = identity_adoptions_.find(slug)) return target;
    return handle_aliases_.find(slug);
  }

  std::string resolve(std::string_view slug) const {
    // A project slug is settled by project merges before adoptions or aliases get a say. An
    // unknown slug comes back unchanged, so the result need not be a subject and callers have to
    // check.
    if (projects_.contains(slug)) return resolve_project_merge(projects_, slug);
    if (const std::string* target = adopted_or_aliased(slug)) return *target;
    return std::string(slug);
  }

  std::string label_of(std::string_view slug) const {
    // When a slug is in several tables, the identity's label wins over the project's, and the
    // project's over the marker's.
    if (const IdentityEntry* identity = identities_.find(slug)) return identity->label;
    if (const std::string* label = project_labels_.find(slug)) return *label;
    if (const RealmEntry* realm = realm_.find(slug)) return realm->label;
    return std::string(slug);
  }

  void read_identities() {
    for (const fsl::SharedRow& row : fsl::current_rows_of_schema(index_, "identity-marker")) {
      std::string slug = fsl::row_field_text(*row, "slug");
      if (slug.empty()) continue;
      IdentityEntry entry;
      js::ValueView label = row->if_contains("label");
      // A null label counts as missing and falls back to the slug; a label that is present but
      // empty is kept empty.
      entry.label = label == nullptr || label->is_null() ? slug : js::js_to_string(*label);
      js::ValueView kind = row->if_contains("entity_kind");
      entry.entity_kind = kind == nullptr || kind->is_null() ? std::string("other") : js::js_to_string(*kind);
      entry.refs = text_list(*row, "refs");
      entry.handles = text_list(*row, "handles");
      identities_.put(std::move(slug), std::move(entry));
    }
  }

  void read_realm_markers() {
    // Gives the view something to refer to when the row cites no source object; `source_file` then
    // reads as empty text.
    static const json::object kNoSource;
    for (const fsl::SharedRow& row : fsl::current_rows_of_schema(index_, "marker")) {
      std::string slug = fsl::row_field_text(*row, "slug");
      if (slug.empty()) continue;
      js::ValueView cited = row->if_contains("cited_source");
      js::ObjectView source = cited != nullptr && cited->is_object() ? cited->get_object() : js::ObjectView(kNoSource);
      RealmEntry entry;
      js::ValueView label = row->if_contains("label");
      entry.label = label == nullptr || label->is_null() ? slug : js::js_to_string(*label);
      entry.source_file = object_text(source, "source_file");
      entry.article_refs = text_list(*row, "article_refs");
      realm_.put(std::move(slug), std::move(entry));
    }
  }

  /// A tracked project's slug also minted as a bare "other" identity is the project.
  void drop_project_shadows() {
    std::vector<std::string> shadows;
    for (const auto& [slug, entry] : identities_.entries()) {
      // The entry must be a bare one: an identity with refs, or of another kind, stays an identity
      // beside the project. Slugs are collected first because erasing inside this loop would
      // change the table being walked.
      if (tracked_slugs_.contains(slug) && entry.entity_kind == "other" && entry.refs.empty()) shadows.push_back(slug);
    }
    for (const std::string& slug : shadows) identities_.erase(slug);
  }

  void read_articles() {
    for (const fsl::SharedRow& row : fsl::current_rows_of_schema(index_, "article")) {
      std::string slug = fsl::row_field_text(*row, "slug");
      if (slug.empty()) continue;
      articles_.put(std::move(slug), text_list(*row, "source_files"));
    }
  }

  void adopt_vocabulary(const VocabFold& vocab) {
    for (const auto& [slug, entry] : realm_.entries()) {
      std::string master = vocab_canonical(vocab, slug);
      // A marker whose slug is also an identity is not adopted. Otherwise `write_stubs` would
      // write a topic stub for the same slug that the identity's own record uses.
      if (master != slug && !is_identity(slug)) vocab_adoptions_.put(slug, std::move(master));
    }
  }

  void adopt_identities() {
    VocabFold merges = load_identity_merges(*runtime_.log);
    for (const auto& [slug, entry] : identities_.entries()) {
      const std::string* target = merges.find(slug);
      // The target has to be a known identity. `collect_subjects` leaves out adopted slugs, so
      // adopting into an unknown target would remove this identity's record without any record to
      // take its place.
      if (target != nullptr && *target != slug && is_identity(*target)) identity_adoptions_.put(slug, *target);
    }
  }

  void alias_handles() {
    // The sorted order decides who gets a shared handle, whatever the order of the rows: if
    // "a-team" and "b-team" list the same address, the alias goes to "a-team".
    for (const std::string& slug : sorted_keys(identities_)) {
      const std::string* adopted = identity_adoptions_.find(slug);
      const std::string& owner = adopted != nullptr ? *adopted : slug;
      for (const std::string& handle : identities_.find(slug)->handles) {
        std::optional<std::string> address = canonical_address(handle);
        if (!address) continue;
        std::string alias = marker_slug(*address);
        // An alias never hides an identity that has that slug itself, and the first owner of an
        // alias keeps it.
        if (alias == owner || is_identity(alias) || handle_aliases_.contains(alias)) continue;
        handle_aliases_.put(std::move(alias), owner);
      }
    }
  }

  void collect_subjects() {
    for (const auto& [slug, entry] : identities_.entries()) {
      // Adopted identities are no subjects; they get a stub that names the survivor.
      if (!identity_adoptions_.contains(slug)) subjects_.insert(slug);
    }
    for (const auto& [slug, entry] : realm_.entries()) {
      if (vocab_adoptions_.contains(slug)) continue;
      // A marker whose slug is an alias, such as one made from a mail address, counts as the
      // identity that owns it, so no second subject appears.
      const std::string* target = adopted_or_aliased(slug);
      subjects_.insert(target != nullptr ? *target : slug);
    }
    for (const ProjectRecord& project : tracked_) subjects_.insert(project.slug);
  }

  void collect_topics() {
    for (const auto& [slug, entry] : realm_.entries()) {
      const std::string* master = vocab_adoptions_.find(slug);
      // Two steps, in this order: first the vocabulary merge, then adoption or alias of its
      // result. If marker x merges into y and y is an alias of z, x is listed under z. The
      // marker's own slug is what gets stored, so that `realm_` can be asked for it later.
      std::string result = master != nullptr ? *master : slug;
      if (const std::string* target = adopted_or_aliased(result)) result = *target;
      if (is_subject(result)) topics_.slot(result).push_back(slug);
    }
  }

  void collect_sources() {
    // The adoptions turned round, so that a survivor also takes over the refs of each identity
    // merged into it.
    core::OrderedTextMap<std::vector<std::string>> adopted_into;
    for (const auto& [slug, target] : identity_adoptions_.entries()) adopted_into.slot(target).push_back(slug);
    for (const std::string& subject : subjects_.texts()) {
      // Makes an entry even when no source follows; later steps dereference the lookup for a
      // subject without a check.
      core::OrderedTextSet& sources = sources_.slot(subject);
      if (const IdentityEntry* identity = identities_.find(subject)) {
        for (const std::string& ref : identity->refs) sources.insert(ref);
      }
      if (const auto* adopted = adopted_into.find(subject)) {
        for (const std::string& slug : *adopted) {
          for (const std::string& ref : identities_.find(slug)->refs) sources.insert(ref);
        }
      }
      if (const auto* topics = topics_.find(subject)) {
        for (const std::string& marker : *topics) {
          // Can be dereferenced unchecked because `topics_` is filled with slugs taken from
          // `realm_`.
          const RealmEntry& realm = *realm_.find(marker);
          if (!realm.source_file.empty()) sources.insert(realm.source_file);
          for (const std::string& ref : realm.article_refs) {
            if (const auto* files = articles_.find(ref)) {
              for (const std::string& file : *files) sources.insert(file);
            }
          }
        }
      }
    }
  }

  void add_link(std::string_view from, std::string_view to, std::string_view tag,
                std::optional<double> weight = std::nullopt) {
    // Callers may pass any pair: a link to itself, or one with an end that is no subject, is
    // dropped here. Only one direction is stored, so a two-way link takes two calls.
    if (from == to || !is_subject(from) || !is_subject(to)) return;
    InvolveLink& link = links_.slot(from).slot(to);
    link.tags.insert(tag);
    // A weight is taken only with the "edge" tag. Repeated rows for a pair keep the larger one:
    // 0.3 and then 0.7 leaves 0.7.
    if (tag == "edge" && weight) link.weight = link.weight ? larger_weight(*link.weight, *weight) : *weight;
  }

  void build_claim_index(const std::vector<fsl::SharedRow>& claims, const ProjectLinkIndex& link_index) {
    auto resolver = [this](std::string_view slug) { return resolve(slug); };
    // Gives the project slugs linked to a claim key, or an empty list for a claim without links.
    auto projects_of = [&link_index](std::string_view key) {
      std::vector<std::string> slugs;
      if (const auto* links = link_index.links.find(key)) {
        for (const ClaimProjectLink& link : *links) slugs.push_back(link.project_slug);
      }
      return slugs;
    };
    auto tracked = [this](std::string_view slug) { return tracked_slugs_.contains(slug); };
    std::vector<IndexedClaim> records = indexed_claims(claims, resolver, projects_of, tracked);
    for (const IndexedClaim& record : records) {
      // The links are made before the records are moved into the claim index below, where this
      // loop could no longer read them.
      if (!record.subject.empty() && !record.object.empty()) {
        add_link(record.subject, record.object, "claim");
        add_link(record.object, record.subject, "claim");
      }
    }
    claim_index_ = index_claims(std::move(records));
  }

  void gather_claims() {
    for (const std::string& subject : subjects_.texts()) {
      // Makes the entry even when no kind is added, since the digest and the record writer look it
      // up without a check.
      core::OrderedTextSet& kinds = kinds_.slot(subject);
      if (const IdentityEntry* identity = identities_.find(subject)) kinds.insert(identity->entity_kind);
      if (const auto* topics = topics_.find(subject); topics != nullptr && !topics->empty()) kinds.insert("topic");
      if (tracked_slugs_.contains(subject)) kinds.insert("project");
      std::string_view primary = "other";
      // The first kind present in this order rules how claims are gathered, so a subject that is
      // both topic and project is gathered as a project. The record still lists all of its kinds.
      for (std::string_view kind : {"person", "org", "project", "topic"}) {
        if (kinds.contains(kind)) {
          primary = kind;
          break;
        }
      }
      gathered_.slot(subject) = gather_subject_claims(primary, subject, claim_index_);
    }
    // `label_of` reads this table, so a project's label is available from here on and not during
    // the earlier steps.
    for (const ProjectRecord& project : tracked_) project_labels_.put(project.slug, project.label);
  }

  /// Who asked for the claim's newest row: the requester of that row's intent, looked up
  /// once per intent (many claims share one read's intent).
  const std::optional<AuthoredBy>* requester_of(std::string_view claim_key) {
    const std::span<const fsl::SharedRow> rows = index_.rows_for_key(claim_key);
    // A null pointer means that the claim has no row; a pointer to an empty optional means that
    // the row's requester is not known.
    if (rows.empty()) return nullptr;
    const std::string_view intent = fsl::row_intent_id(*rows.back());
    auto known = requesters_.find(intent);
    if (known == requesters_.end()) {
      known = requesters_.emplace(std::string(intent), row_requester(index_, intent)).first;
    }
    // Points into the cache. Both callers finish with it before they ask for the next claim.
    return &known->second;
  }

  FoldedClaims folded_claims_of(std::string_view subject) {
    FoldedClaims folded = fold_attribute_claims(*gathered_.find(subject), supersessions_);
    // Only the current entries get a requester; one whose claim has no row keeps the `authored_by`
    // it came with.
    for (ClaimEntry& entry : folded.current) {
      if (const std::optional<AuthoredBy>* requester = requester_of(entry.claim_ref)) entry.authored_by = *requester;
    }
    return folded;
  }

  void link_artifacts() {
    // The sources turned round: for each source, the subjects that hold it.
    core::OrderedTextMap<std::vector<std::string>> holders;
    for (const std::string& subject : subjects_.texts()) {
      for (const std::string& ref : sources_.find(subject)->texts()) holders.slot(ref).push_back(subject);
    }
    for (const auto& [ref, subjects] : holders.entries()) {
      if (subjects.size() < 2) continue;
      // Each ordered pair is offered, and `add_link` drops a subject paired with itself. Three
      // holders give six one-way links, so the work grows with the square of the number of
      // holders.
      for (const std::string& a : subjects) {
        for (const std::string& b : subjects) add_link(a, b, "artifact");
      }
    }
  }

  std::string adopted_edge_slug(std::string_view text) const {
    std::string slug = edge_slug(text);
    // Follows adoptions and aliases but not project merges, unlike `resolve`; an end that is no
    // subject is then dropped by `add_link`.
    if (const std::string* target = adopted_or_aliased(slug)) return *target;
    return slug;
  }

  void link_edges(const std::vector<fsl::SharedRow>& relatedness) {
    for (const fsl::SharedRow& row : relatedness) {
      std::string from = adopted_edge_slug(fsl::row_field_text(*row, "from_marker"));
      std::string to = adopted_edge_slug(fsl::row_field_text(*row, "to_marker"));
      // The ECMAScript conversion gives NaN for text that is no number, and `larger_weight` keeps
      // a NaN once it is on a link.
      const double weight = js::js_to_number(row->if_contains("weight"));
      if (from.empty() || to.empty()) continue;
      add_link(from, to, "edge", weight);
      add_link(to, from, "edge", weight);
    }
  }

  void weigh_link(std::string_view from, std::string_view to, double count) {
    core::OrderedTextMap<InvolveLink>* of = links_.find(from);
    InvolveLink* link = of == nullptr ? nullptr : of->find(to);
    // `add_link` may have refused the pair, in which case there is nothing to weigh.
    if (link == nullptr) return;
    link->weight = link->weight ? larger_weight(*link->weight, count) : count;
  }

  void weigh_project_peers() {
    for (const ProjectRecord& project : tracked_) {
      const std::vector<GatheredClaim>* gathered = gathered_.find(project.slug);
      if (gathered == nullptr) continue;
      core::TextMap<std::size_t> counts;
      for (const GatheredClaim& claim : *gathered) {
        // Only claims that reached the project through a project link are counted, not those
        // gathered by another rule.
        if (claim.via != ClaimVia::link) continue;
        // A set, so a claim counts once for a peer that is both its holder and its subject. Three
        // linked claims that each name the peer give a count of 3, even if one names it twice.
        core::OrderedTextSet peers;
        for (std::string_view field : {"holder", "subject_slug"}) {
          std::string peer = resolve(fsl::row_field_text(*claim.row, field));
          if (!peer.empty() && peer != project.slug && is_identity(peer)) peers.insert(peer);
        }
        for (const std::string& peer : peers.texts()) ++counts[peer];
      }
      std::vector<std::string> peers;
      peers.reserve(counts.size());
      for (const auto& [peer, count] : counts) peers.push_back(peer);
      // Fixes the order in which new links are added, since `record_inputs_digest` reads the links
      // as the table holds them, without sorting.
      sort_texts(peers);
      for (const std::string& peer : peers) {
        const double count = static_cast<double>(counts.find(peer)->second);
        add_link(project.slug, peer, "claim");
        add_link(peer, project.slug, "claim");
        // The link must exist before it can be weighed, hence the two `add_link` calls first. The
        // larger number wins: an edge weight of 0.8 with a count of 3 becomes 3.
        weigh_link(project.slug, peer, count);
        weigh_link(peer, project.slug, count);
      }
    }
  }

  void collect_conflicts(const std::vector<OpenConflict>& conflicts) {
    for (const OpenConflict& conflict : conflicts) {
      core::OrderedTextSet articles;
      articles.insert(conflict.neighbor_article);
      if (const fsl::SharedRow row = fsl::latest_row_by_key(index_, conflict.key)) {
        // A conflict has two sides: the neighbour article comes with the conflict itself, the seed
        // article from the conflict's latest row if there is one.
        if (std::optional<std::string> seed = fsl::row_field_truthy_text(*row, "seed_article")) articles.insert(*seed);
      }
      for (const std::string& subject : subjects_.texts()) {
        const auto* topics = topics_.find(subject);
        if (topics == nullptr) continue;
        // One topic marker that refers to either article is enough. A subject without topic
        // markers gets no conflicts.
        const bool touched = std::any_of(topics->begin(), topics->end(), [&](const std::string& marker) {
          const RealmEntry& realm = *realm_.find(marker);
          return std::any_of(realm.article_refs.begin(), realm.article_refs.end(),
                             [&](const std::string& ref) { return articles.contains(ref); });
        });
        if (touched) conflicts_.slot(subject).insert(conflict.key);
      }
    }
  }

  std::expected<void, core::GateError> write_retired_copies() {
    std::vector<std::string> slugs;
    for (const auto& [slug, project] : projects_.entries()) {
      // Tracked projects are all subjects, so what remains are unmerged projects that are no
      // longer a subject in any other way. Merged ones are left to `write_stubs`.
      if (!project.merged_into && !is_subject(slug)) slugs.push_back(slug);
    }
    sort_texts(slugs);
    for (const std::string& slug : slugs) {
      auto retirement = subject_record_retirement(index_, slug);
      // No retirement for this slug means that there is nothing to write.
      if (!retirement) continue;
      RowDraft draft(subject_record_key(slug), std::string(kSubjectRecordKind), intent_id_, fsl::Epistemic::derived);
      draft.payload = std::move(retirement->second);
      draft.force = true;
      DerivedWrite written = write_derived_row(runtime_, std::move(draft));
      if (!written) return std::unexpected(std::move(written.error()));
      lists_.written.push_back(slug);
    }
    return {};
  }

  std::expected<void, core::GateError> write_stubs() {
    // A stub is a short record under the old slug that names the slug now standing for it. The
    // three groups, each in sorted order, are merged topics, adopted identities and merged
    // projects.
    for (const std::string& slug : sorted_keys(vocab_adoptions_)) {
      const RealmEntry* realm = realm_.find(slug);
      auto written = write_subject_record(runtime_, intent_id_, lists_, slug,
                                          subject_record_stub(slug, realm != nullptr ? realm->label : slug, "topic",
                                                              *vocab_adoptions_.find(slug)));
      if (!written) return std::unexpected(std::move(written.error()));
    }
    for (const std::string& slug : sorted_keys(identity_adoptions_)) {
      const IdentityEntry& identity = *identities_.find(slug);
      auto written = write_subject_record(
          runtime_, intent_id_, lists_, slug,
          subject_record_stub(slug, identity.label, identity.entity_kind, *identity_adoptions_.find(slug)));
      if (!written) return std::unexpected(std::move(written.error()));
    }
    std::vector<std::string> merged;
    for (const auto& [slug, project] : projects_.entries()) {
      if (project.merged_into) merged.push_back(slug);
    }
    sort_texts(merged);
    for (const std::string& slug : merged) {
      const ProjectRecord& project = *projects_.find(slug);
      auto written = write_subject_record(
          runtime_, intent_id_, lists_, slug,
          subject_record_stub(slug, project.label, "project", resolve_project_merge(projects_, slug)));
      // The stub names what `resolve_project_merge` gives rather than the raw `merged_into`, so it
      // agrees with where `resolve` sends the project's claims.
      if (!written) return std::unexpected(std::move(written.error()));
    }
    return {};
  }

  std::vector<InvolveEntry> involves_of(std::string_view subject) const {
    std::vector<InvolveEntry> entries;
    const core::OrderedTextMap<InvolveLink>* links = links_.find(subject);
    if (links == nullptr) return entries;
    entries.reserve(links->size());
    for (const auto& [slug, link] : links->entries()) {
      entries.push_back(InvolveEntry{slug, label_of(slug), sorted_texts(link.tags), link.weight});
    }
    // The slug order matters beyond looks: `next_removal` walks from the end and so drops the
    // artifact link with the greatest slug first.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const InvolveEntry& a, const InvolveEntry& b) { return js::js_less(a.slug, b.slug); });
    return entries;
  }

  /// The position of the involves entry the size cap removes next, or nothing.
  static std::optional<std::size_t> next_removal(const std::vector<InvolveEntry>& entries) {
    for (std::size_t at = entries.size(); at-- > 0;) {
      const auto& via = entries[at].via;
      // Links known only from a shared source go first, before any weight is looked at.
      if (std::all_of(via.begin(), via.end(), [](const std::string& tag) { return tag == "artifact"; })) return at;
    }
    std::optional<std::size_t> pick;
    // After those, the edge link with the lowest weight goes, and among equal weights the one with
    // the greater slug. With a at 0.9, m at 0.2 and p at 0.2, p is removed first, then m, then a.
    for (std::size_t at : edge_records_without_claim(entries)) {
      const InvolveEntry& entry = entries[at];
      if (!pick) {
        pick = at;
        continue;
      }
      const InvolveEntry& best = entries[*pick];
      const double weight = entry.weight.value_or(0);
      const double best_weight = best.weight.value_or(0);
      // A NaN weight can't be ranked, so such a pair is decided by slug alone. A missing weight
      // counts as 0.
      const bool comparable = !std::isnan(weight) && !std::isnan(best_weight);
      if (comparable && weight != best_weight) {
        if (weight < best_weight) pick = at;
      } else if (js::js_less(best.slug, entry.slug)) {
        pick = at;
      }
    }
    return pick;
  }

  json::object capped_record(std::string_view subject, const FoldedClaims* folded, SubjectRecordParts& parts) const {
    const std::string label = label_of(subject);
    // The length of the JSON text is the record without involves entries plus each
    // entry's own text and the commas between them, so removals are measured without
    // building the record again.
    std::vector<InvolveEntry> entries = std::move(parts.involves);
    std::vector<std::size_t> lengths;
    lengths.reserve(entries.size());
    std::size_t total = 0;
    for (const InvolveEntry& entry : entries) {
      std::string text;
      js::js_stringify_object(text, record_involve_json(entry));
      lengths.push_back(text.size());
      total += text.size();
    }
    parts.involves.clear();
    // Measured with the involves list empty and before the loop below sets the truncated mark, so
    // both have to be added back in `length`.
    const std::size_t bare = json_length(subject_record_body(subject, label, folded, parts));
    constexpr std::size_t kTruncatedLength = std::string_view(",\"truncated\":true").size();
    auto length = [&] {
      // With a bare length of 300 and entries of 100 and 80, the length is 300 + 180 + 1 comma =
      // 481. Removing the entry of 80 gives 300 + 17 for the truncated mark + 100 = 417.
      return bare + (parts.truncated ? kTruncatedLength : 0) + total + (entries.empty() ? 0 : entries.size() - 1);
    };
    while (length() > size_cap_) {
      std::optional<std::size_t> removal = next_removal(entries);
      // Links backed by a claim are not offered for removal, so a record can stay above the cap
      // once the others are gone.
      if (!removal) break;
      total -= lengths[*removal];
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*removal));
      lengths.erase(lengths.begin() + static_cast<std::ptrdiff_t>(*removal));
      parts.truncated = true;
    }
    parts.involves = std::move(entries);
    return subject_record_body(subject, label, folded, parts);
  }

  /// SHA-256 over everything the subject's record is built from, as the fold's tables
  /// hold it (before any sorting): its slug and label, the size cap, its kinds, sources
  /// and conflicts, every linked subject with its label, tags and weight, and per
  /// gathered claim its row, subject, rule, supersession and requester. The claims'
  /// cited mails are part of their rows.
  std::string record_inputs_digest(std::string_view subject) {
    // Whatever comes to influence a record must be added here as well; otherwise a change in it
    // would leave the old record standing as unchanged.
    std::string text;
    digest_field(text, subject);
    digest_field(text, label_of(subject));
    digest_number(text, size_cap_);
    digest_fields(text, kinds_.find(subject)->texts());
    digest_fields(text, sources_.find(subject)->texts());
    const core::OrderedTextSet* conflicts = conflicts_.find(subject);
    digest_fields(text, conflicts != nullptr ? conflicts->texts() : std::vector<std::string>{});
    const core::OrderedTextMap<InvolveLink>* links = links_.find(subject);
    digest_number(text, links != nullptr ? links->size() : 0);
    if (links != nullptr) {
      for (const auto& [slug, link] : links->entries()) {
        digest_field(text, slug);
        digest_field(text, label_of(slug));
        digest_fields(text, link.tags.texts());
        // The flag separates a missing weight from a weight of 0, whose eight bytes are the same.
        // The bits are taken directly, so the exact value counts, not a printed form of it.
        digest_number(text, link.weight ? 1 : 0);
        digest_number(text, link.weight ? std::bit_cast<std::uint64_t>(*link.weight) : 0);
      }
    }
    const std::vector<GatheredClaim>& gathered = *gathered_.find(subject);
    digest_number(text, gathered.size());
    for (const GatheredClaim& claim : gathered) {
      digest_field(text, fsl::row_hash_field(*claim.row));
      digest_field(text, claim.subject_slug);
      digest_field(text, claim_via_name(claim.via));
      const std::string key = fsl::row_field_text(*claim.row, "_key");
      const std::string* replacing = supersessions_.find(key);
      // The sign in front separates a present value from a missing one: a replacing key "-" would
      // read "+-", while none reads "-".
      digest_field(text, replacing != nullptr ? "+" + *replacing : std::string("-"));
      const std::optional<AuthoredBy>* requester = requester_of(key);
      if (requester == nullptr || !*requester) {
        digest_field(text, "-");
      } else {
        digest_field(text, "+" + (*requester)->actor);
        digest_field(text, (*requester)->agent ? "+" + (*requester)->agent->name : std::string("-"));
        // Written even without an agent, so a known requester adds the same number of fields in
        // either case.
        digest_field(text, (*requester)->agent ? (*requester)->agent->version : std::string());
      }
    }
    return fsl::sha256_hex(text);
  }

  /// Whether the memo shows the subject's record as built from these very inputs and
  /// still standing as the fold left it.
  bool remembered_unchanged(std::string_view subject, const std::string& inputs) const {
    if (memo_ == nullptr) return false;
    const RecordFoldMemo::Entry* entry = memo_->find(subject);
    if (entry == nullptr || entry->inputs != inputs) return false;
    // Equal inputs are not enough: if something else has written the record since, the row hash
    // differs and the record is built again.
    const fsl::SharedRow standing = fsl::latest_row_by_key(index_, subject_record_key(subject));
    return standing != nullptr && fsl::row_hash_field(*standing) == entry->standing_row;
  }

  std::expected<void, core::GateError> write_subject_records() {
    for (const std::string& subject : sorted_texts(subjects_)) {
      std::string inputs;
      // Without a memo there is nothing to compare with, so the digest is not computed.
      if (memo_ != nullptr) {
        inputs = record_inputs_digest(subject);
        if (remembered_unchanged(subject, inputs)) {
          lists_.unchanged.push_back(subject);
          // Carried over because `keep` replaces the whole memo; without this a skipped subject
          // would be forgotten and rebuilt in the next run.
          remembered_.emplace(subject, *memo_->find(subject));
          continue;
        }
      }
      SubjectRecordParts parts;
      parts.kinds = sorted_texts(*kinds_.find(subject));
      // A copy: cited refs belong in the record, but in `sources_` they would count as sources the
      // subject holds itself.
      core::OrderedTextSet sources = *sources_.find(subject);
      for (const GatheredClaim& claim : *gathered_.find(subject)) {
        std::string cited = fsl::row_field_text(*claim.row, "cited_ref");
        if (!cited.empty()) sources.insert(cited);
      }
      parts.sources = sorted_texts(sources);
      parts.involves = involves_of(subject);
      if (const core::OrderedTextSet* conflicts = conflicts_.find(subject)) parts.conflicts = sorted_texts(*conflicts);
      const FoldedClaims folded = folded_claims_of(subject);
      auto standing =
          write_subject_record(runtime_, intent_id_, lists_, subject, capped_record(subject, &folded, parts));
      if (!standing) return std::unexpected(std::move(standing.error()));
      // When the write gives back no standing row, the subject is not remembered, and the next run
      // builds it afresh.
      if (memo_ != nullptr && *standing) {
        std::string row(fsl::row_hash_field(**standing));
        remembered_.emplace(subject, RecordFoldMemo::Entry{std::move(inputs), std::move(row)});
      }
    }
    return {};
  }

  std::expected<void, core::GateError> write_all() {
    // The first failing group ends the run, and the groups after it are not started.
    if (auto done = write_retired_copies(); !done) return done;
    if (auto done = write_stubs(); !done) return done;
    return write_subject_records();
  }

  core::KlRuntime& runtime_;
  // Borrowed from the runtime's log, so a fold must not outlive the runtime.
  const fsl::FslIndex& index_;
  std::string intent_id_;
  std::size_t size_cap_;

  core::OrderedTextMap<IdentityEntry> identities_;
  core::OrderedTextMap<RealmEntry> realm_;
  core::OrderedTextMap<std::vector<std::string>> articles_;
  ProjectRecords projects_;
  std::vector<ProjectRecord> tracked_;
  core::OrderedTextSet tracked_slugs_;
  core::OrderedTextMap<std::string> project_labels_;
  core::OrderedTextMap<std::string> vocab_adoptions_;
  // From the merged identity to the surviving one; the keys are no subjects and get stubs.
  core::OrderedTextMap<std::string> identity_adoptions_;
  core::OrderedTextMap<std::string> handle_aliases_;
  core::OrderedTextSet subjects_;
  // From a subject to the marker slugs that file under it, its own included when it is a marker.
  core::OrderedTextMap<std::vector<std::string>> topics_;
  core::OrderedTextMap<core::OrderedTextSet> sources_;
  ClaimIndex claim_index_;
  core::OrderedTextMap<std::vector<GatheredClaim>> gathered_;
  core::OrderedTextMap<core::OrderedTextSet> kinds_;
  SupersessionMap supersessions_;
  core::TextMap<std::optional<AuthoredBy>> requesters_;
  // From one subject to another and then the link; the two directions are separate entries with
  // their own tags and weight.
  LinkTable links_;
  core::OrderedTextMap<core::OrderedTextSet> conflicts_;
  SubjectRecordLists lists_;
  RecordFoldMemo* memo_;
  // The entries for the next run, kept apart from the memo so that lookups during this run still
  // see the earlier state.
  core::TextMap<RecordFoldMemo::Entry> remembered_;
};

}  // namespace

const RecordFoldMemo::Entry* RecordFoldMemo::find(std::string_view slug) const {
  auto found = entries_.find(slug);
  // The pointer leads into the memo and is good until `keep` replaces the entries.
  return found == entries_.end() ? nullptr : &found->second;
}

// Replaces instead of adding, so subjects that no longer exist drop out of the memo.
void RecordFoldMemo::keep(core::TextMap<Entry> entries) { entries_ = std::move(entries); }

std::expected<RecordFoldReport, core::GateError> record_fold(core::KlRuntime& runtime,
                                                             const RecordFoldOptions& options,
                                                             const OpenConflictReader& open_conflicts,
                                                             RecordFoldMemo* memo) {
  return Fold(runtime, options, memo).run(open_conflicts);
}

}  // namespace ovik_kl::d2
