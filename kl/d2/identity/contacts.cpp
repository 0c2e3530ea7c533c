#include "kl/d2/identity/contacts.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/identity/network_rulings.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/intake/header_addresses.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;
using core::fsl::RowView;
using core::fsl::SharedRow;
using core::fsl::StoredRow;

constexpr std::array<std::string_view, 13> kAutomatedWords = {
    "alert",       "alerts", "notify",       "bounce",        "bounces",     "noreply",     "automated",
    "donotreply",  "postmaster", "autoconfirm", "notification", "notifications", "mailerdaemon"};
constexpr std::size_t kLongestAutomatedWord = 13;
constexpr std::array<std::string_view, 17> kAutomatedPieces = {
    "info",     "help",     "jira",     "noc",      "sales",     "admin",     "support",    "billing",   "account",
    "invoice",  "accounts", "invoices", "receipts", "marketing", "webmaster", "newsletter", "confluence"};

// Threads above this size need support from members already in the Network.
constexpr std::size_t kUnsupportedThreadLimit = 10;
constexpr double kThreadSupportRatio = 0.25;

template <std::size_t N>
bool is_listed_word(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Whether RELAYED_SENDER_RE may match the name. In a name of ASCII characters alone it
// can match only where the name holds "(" or "via" in any case (a letter ORed with 0x20
// is its lower case; no other ASCII character gives "v", "i" or "a"); a name with any
// other character is left to the pattern.
bool may_name_a_relay(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c == '(' || c >= 0x80) return true;
    if ((c | 0x20) == 'v' && i + 2 < name.size() && (static_cast<unsigned char>(name[i + 1]) | 0x20) == 'i' &&
        (static_cast<unsigned char>(name[i + 2]) | 0x20) == 'a') {
      return true;
    }
  }
  return false;
}

std::vector<std::string> row_handles(RowView row) { return core::fsl::row_field_texts(row, "handles"); }

std::string merged(const VocabFold& merges, std::string_view slug) { return vocab_canonical(merges, slug); }

// The text after a handle's first "@", up to its next "@" or its end.
std::string_view domain_part(std::string_view handle) {
  std::size_t at = handle.find('@');
  if (at == std::string_view::npos) return {};
  std::string_view rest = handle.substr(at + 1);
  return rest.substr(0, rest.find('@'));
}

struct MailThread {
  // The participants (merged slugs) as an insertion-ordered set.
  TextSet participants;
  std::vector<std::string> participant_order;
  bool owner_wrote = false;
  bool list = false;

  void add(const std::string& slug) {
    if (participants.insert(slug).second) participant_order.push_back(slug);
  }
};

}  // namespace

MarkersBySlug contact_markers_by_slug(const core::fsl::FslLog& log) {
  core::OrderedTextMap<SharedRow> by_key;
  for (const SharedRow& row : core::fsl::rows_of_schema(log.index(), "identity-marker")) {
    by_key.put(std::string(core::fsl::row_key(*row)), row);
  }
  MarkersBySlug markers;
  for (const auto& [key, row] : by_key.entries()) {
    std::string slug = core::fsl::row_field_text(*row, "slug");
    if (!slug.empty()) markers.put(std::move(slug), row);
  }
  return markers;
}

ContactDirectory directory_from_markers(const ProspectHandleSet& prospect_handles, const MarkersBySlug& markers,
                                        const VocabFold& merges) {
  TextSet owner_core;
  for (const auto& [slug, row] : markers.entries()) {
    const std::vector<std::string> handles = row_handles(*row);
    bool holds_owner_handle = std::any_of(handles.begin(), handles.end(), [&](const std::string& handle) {
      std::optional<std::string> address = canonical_address(handle);
      return address && prospect_handles.contains(*address);
    });
    if (!holds_owner_handle) continue;
    std::string master = merged(merges, slug);
    if (const SharedRow* master_row = markers.find(master)) {
      js::ValueView kind = (*master_row)->if_contains("entity_kind");
      if (kind != nullptr && kind->is_string() && kind->get_string() == "org") continue;
    }
    owner_core.insert(std::move(master));
  }

  ContactDirectory directory;
  for (const std::string& address : prospect_handles.texts()) directory.owner_addresses.insert(address);
  for (const auto& [slug, row] : markers.entries()) {
    if (!owner_core.contains(merged(merges, slug))) continue;
    directory.owner_slugs.insert(slug);
    for (const std::string& handle : row_handles(*row)) {
      if (std::optional<std::string> address = canonical_address(handle)) directory.owner_addresses.insert(*address);
    }
  }
  return directory;
}

ContactDirectory build_contact_directory(const core::fsl::FslLog& log) {
  return directory_from_markers(prospects_by_handle(log), contact_markers_by_slug(log), load_identity_merges(log));
}

bool is_automated_sender(std::string_view handle, std::string_view display_name) {
  std::string local = js::js_to_lower_case(handle.substr(0, handle.find('@')));
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= local.size(); ++i) {
    if (i == local.size() || local[i] == '.' || local[i] == '_' || local[i] == '-' || local[i] == '+') {
      pieces.emplace_back(local.data() + start, i - start);
      start = i + 1;
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    joined.clear();
    // Joins only grow, so once one is longer than every word no later one can match.
    for (std::size_t j = i; j < pieces.size() && joined.size() <= kLongestAutomatedWord; ++j) {
      joined += pieces[j];
      if (is_listed_word(joined, kAutomatedWords)) return true;
    }
  }
  for (std::string_view piece : pieces) {
    if (is_listed_word(piece, kAutomatedPieces)) return true;
  }
  return may_name_a_relay(display_name) && RELAYED_SENDER_RE->is_match(display_name);
}

bool is_org_rule_candidate(const ContactMap& contacts, const TextSet& ruled_slugs, std::string_view slug,
                           RowView marker) {
  if (core::fsl::row_field_text(marker, "entity_kind") != "org") return false;
  const Contact* contact = contacts.find(slug);
  if (contact == nullptr || contact->automated || contact->list) return false;
  return !ruled_slugs.contains(slug);
}

namespace {

// What the mails are read against: who the owner is, whose each address is, and the
// standing rulings.
struct ContactsContext {
  VocabFold merges;
  MarkersBySlug markers;
  ContactDirectory directory;
  // Each address belongs to the least merged slug among the markers carrying it.
  core::OrderedTextMap<std::string> handle_slugs;
  NetworkRulings all_rulings;
  std::string excluded_slug;
  TextSet ruled_slugs;

  const NetworkRuling* ruling_of(std::string_view slug) const {
    if (!excluded_slug.empty() && slug == excluded_slug) return nullptr;
    return all_rulings.find(slug);
  }
};

ContactsContext read_context(const core::fsl::FslLog& log, std::string_view excluded_slug) {
  ContactsContext context;
  context.merges = load_identity_merges(log);
  context.markers = contact_markers_by_slug(log);
  context.directory = directory_from_markers(prospects_by_handle(log), context.markers, context.merges);
  for (const auto& [slug, row] : context.markers.entries()) {
    std::string master = merged(context.merges, slug);
    for (const std::string& handle : row_handles(*row)) {
      std::optional<std::string> address = canonical_address(handle);
      if (!address) continue;
      const std::string* held = context.handle_slugs.find(*address);
      if (held == nullptr || js::js_less(master, *held)) context.handle_slugs.put(std::move(*address), master);
    }
  }
  context.all_rulings =
      network_rulings(core::fsl::current_rows_of_schema(log.index(), "network-membership"), context.merges);
  context.excluded_slug = std::string(excluded_slug);
  for (const auto& [slug, ruling] : context.all_rulings.entries()) {
    if (context.ruling_of(slug) != nullptr) context.ruled_slugs.insert(slug);
  }
  return context;
}

// The mail read so far: each contact's counts and its list flag, and the threads with
// their participants, before the Network is worked out.
struct MailTally {
  ContactMap contacts;
  core::OrderedTextMap<std::size_t> thread_slots;
  std::vector<MailThread> threads;
};

MailTally first_tally(const ContactsContext& context) {
  MailTally tally;
  for (const auto& [slug, row] : context.markers.entries()) {
    if (merged(context.merges, slug) != slug) continue;
    const std::vector<std::string> handles = row_handles(*row);
    Contact contact;
    contact.slug = slug;
    contact.automated = is_automated_sender(handles.empty() ? std::string_view{} : std::string_view(handles.front()),
                                            core::fsl::row_field_text(*row, "label"));
    tally.contacts.put(slug, std::move(contact));
  }
  return tally;
}

// The chosen envelope's texts the projection reads, as `parse_envelope_row` reads them
// (a member counts only when it is a JSON string), viewed in the stored row.
struct MailEnvelope {
  std::optional<std::string_view> sent_at;
  std::optional<std::string_view> thread_key;
  std::optional<std::string_view> list_id;
  std::optional<std::string_view> list_address;
};

// `envelope_key(artifact_ref)` written into `key`, whose memory is kept from mail to mail.
void envelope_key_into(std::string& key, std::string_view artifact_ref) {
  key.assign(kEnvelopeKeyPrefix);
  append_slug_keep_case(key, artifact_ref);
}

std::optional<MailEnvelope> chosen_envelope(std::span<const SharedRow> rows) {
  if (rows.empty()) return std::nullopt;
  // Of one row there is nothing to choose.
  const std::size_t chosen = rows.size() == 1 ? 0 : pick_envelope(rows)->chosen;
  RowView row = *rows[chosen];
  return MailEnvelope{core::fsl::row_field_string(row, "sent_at"), core::fsl::row_field_string(row, "thread_key"),
                      core::fsl::row_field_string(row, "list_id"),
                      core::fsl::row_field_string(row, "list_address")};
}

// What a kept projection notes of each mail it read, to tell which new rows could
// change what it read: the hashes of the mails' artifact refs and of their envelope
// keys. A hash shared with another text only ever makes a projection afresh.
struct ReadMails {
  std::unordered_set<std::size_t> artifact_refs;
  std::unordered_set<std::size_t> envelope_keys;
};

void note_seen(Contact& contact, std::string_view sent_at) {
  if (sent_at.empty()) return;
  if (contact.first_seen.empty() || js::js_less(sent_at, contact.first_seen)) contact.first_seen = sent_at;
  if (contact.last_seen.empty() || js::js_less(contact.last_seen, sent_at)) contact.last_seen = sent_at;
}

// Adds the mails to the tally, in their order after every mail already in it. With
// `lists_settled`, a mail that would make a contact a list address for the first time
// stops the reading and gives false: the mails read before would then have left that
// contact out of their threads, which only a reading afresh gives.
bool tally_mails(const core::fsl::FslIndex& index, const ContactsContext& context, const AddressesByArtifact& mails,
                 bool lists_settled, MailTally& tally, ReadMails* read) {
  ContactMap& contacts = tally.contacts;
  std::vector<MailThread>& threads = tally.threads;

  // Threads, and the list flags that the counting below needs for every mail.
  struct ArtifactMail {
    std::string_view sent_at;
    std::size_t thread = 0;
  };
  std::vector<ArtifactMail> artifact_mails;
  artifact_mails.reserve(mails.size());
  std::string key;
  for (const auto& [artifact_ref, entries] : mails.entries()) {
    envelope_key_into(key, artifact_ref);
    if (read != nullptr) {
      read->artifact_refs.insert(std::hash<std::string_view>{}(artifact_ref));
      read->envelope_keys.insert(std::hash<std::string_view>{}(key));
    }
    const std::optional<MailEnvelope> envelope = chosen_envelope(index.rows_for_key(key));
    const std::string_view thread_key =
        envelope && envelope->thread_key && !envelope->thread_key->empty() ? *envelope->thread_key
                                                                            : std::string_view(artifact_ref);
    // Each thread key's slot is its thread's place: a key new to the map takes the next.
    std::size_t& slot = tally.thread_slots.slot(thread_key);
    if (tally.thread_slots.size() > threads.size()) {
      slot = threads.size();
      threads.emplace_back();
    }
    const std::size_t thread = slot;
    if (envelope) {
      if (envelope->list_id) threads[thread].list = true;
      if (envelope->list_address) {
        if (const std::string* slug = context.handle_slugs.find(*envelope->list_address)) {
          if (Contact* contact = contacts.find(*slug); contact != nullptr && !contact->list) {
            if (lists_settled) return false;
            contact->list = true;
          }
        }
      }
    }
    artifact_mails.push_back({envelope && envelope->sent_at ? *envelope->sent_at : std::string_view(), thread});
  }

  std::size_t mail_index = 0;
  for (const auto& [artifact_ref, entries] : mails.entries()) {
    const ArtifactMail& mail = artifact_mails[mail_index++];
    MailThread& thread = threads[mail.thread];
    const bool owner_sent = std::any_of(entries.begin(), entries.end(), [&](const HeaderAddress& entry) {
      return entry.header == AddressHeader::from && context.directory.owner_addresses.contains(entry.address);
    });
    if (owner_sent) thread.owner_wrote = true;
    for (const HeaderAddress& entry : entries) {
      const std::string* slug = context.handle_slugs.find(entry.address);
      if (slug == nullptr || context.directory.owner_addresses.contains(entry.address)) continue;
      Contact* contact = contacts.find(*slug);
      if (contact == nullptr) {
        thread.add(*slug);
        continue;
      }
      const NetworkRuling* ruling = context.ruling_of(*slug);
      const bool ruled_in = ruling != nullptr && ruling->member;
      if (!contact->list && !(contact->automated && !ruled_in)) thread.add(*slug);
      // A From entry of a mail the owner sent is the owner's own line: it counts nothing.
      if (entry.header == AddressHeader::from && owner_sent) continue;
      if (entry.header == AddressHeader::from) {
        ++contact->mails_from;
      } else if (owner_sent) {
        ++contact->mails_from_owner;
      } else {
        ++contact->mails_among_others;
      }
      note_seen(*contact, mail.sent_at);
    }
  }
  return true;
}

// The contacts of the tally with their Network places.
ContactMap network_of(const ContactsContext& context, const MailTally& tally) {
  ContactMap contacts = tally.contacts;
  const std::vector<MailThread>& threads = tally.threads;

  // Thread closure. The seed holds the slugs ruled in; a thread the owner wrote in
  // joins when it is small or a quarter of its participants are already in the seed,
  // and then brings in every participant not ruled out. The fixpoint does not depend
  // on the order of tests, so after the first sweep only the threads of newly added
  // members are tested again.
  TextSet seed;
  for (const auto& [slug, ruling] : context.all_rulings.entries()) {
    if (context.ruling_of(slug) != nullptr && ruling.member) seed.insert(slug);
  }
  std::vector<std::pair<std::string_view, std::size_t>> sorted_threads;
  sorted_threads.reserve(threads.size());
  for (const auto& [key, slot] : tally.thread_slots.entries()) sorted_threads.emplace_back(key, slot);
  std::stable_sort(sorted_threads.begin(), sorted_threads.end(),
                   [](const auto& a, const auto& b) { return js::js_less(a.first, b.first); });

  std::vector<bool> in_network_threads(threads.size(), false);
  std::vector<bool> queued(threads.size(), false);
  core::TextMap<std::vector<std::size_t>> threads_of_slug;
  std::deque<std::size_t> pending;
  for (const auto& [key, slot] : sorted_threads) {
    const MailThread& thread = threads[slot];
    if (thread.list || !thread.owner_wrote || thread.participant_order.empty()) continue;
    for (const std::string& slug : thread.participant_order) threads_of_slug[slug].push_back(slot);
    pending.push_back(slot);
    queued[slot] = true;
  }
  while (!pending.empty()) {
    std::size_t slot = pending.front();
    pending.pop_front();
    queued[slot] = false;
    if (in_network_threads[slot]) continue;
    const MailThread& thread = threads[slot];
    const std::size_t n = thread.participant_order.size();
    const std::size_t m = static_cast<std::size_t>(std::count_if(
        thread.participant_order.begin(), thread.participant_order.end(),
        [&](const std::string& slug) { return seed.contains(slug); }));
    if (n > kUnsupportedThreadLimit && static_cast<double>(m) / static_cast<double>(n) < kThreadSupportRatio) continue;
    in_network_threads[slot] = true;
    for (const std::string& slug : thread.participant_order) {
      const NetworkRuling* ruling = context.ruling_of(slug);
      if (ruling != nullptr && !ruling->member) continue;
      if (!seed.insert(slug).second) continue;
      for (std::size_t other : threads_of_slug.find(slug)->second) {
        if (!in_network_threads[other] && !queued[other]) {
          pending.push_back(other);
          queued[other] = true;
        }
      }
    }
  }

  for (std::size_t slot = 0; slot < threads.size(); ++slot) {
    if (!in_network_threads[slot]) continue;
    for (const std::string& slug : threads[slot].participant_order) {
      if (Contact* contact = contacts.find(slug)) ++contact->network_threads;
    }
  }

  for (auto& [slug, contact] : contacts.entries()) {
    if (context.directory.owner_slugs.contains(slug)) {
      contact.ruled = false;
      contact.in_network = false;
    } else if (const NetworkRuling* ruling = context.ruling_of(slug)) {
      contact.ruled = true;
      contact.in_network = ruling->member;
    } else {
      contact.ruled = false;
      contact.in_network = seed.contains(slug) && !contact.automated && !contact.list;
    }
  }

  // Organisation rule: an organisation joins when it contains a Network member, or
  // when its label folds to the words of a Network member's mail domain.
  std::vector<std::pair<std::string_view, const StoredRow*>> candidates;
  for (const auto& [slug, row] : context.markers.entries()) {
    if (is_org_rule_candidate(contacts, context.ruled_slugs, slug, *row)) candidates.emplace_back(slug, row.get());
  }
  for (bool added = !candidates.empty(); added;) {
    added = false;
    TextSet member_domains;
    for (const auto& [slug, contact] : contacts.entries()) {
      if (!contact.in_network) continue;
      const SharedRow* marker = context.markers.find(slug);
      if (marker == nullptr) continue;
      for (const std::string& handle : row_handles(**marker)) {
        std::string_view domain = domain_part(handle);
        if (!domain.empty()) member_domains.insert(fold_name(domain));
      }
    }
    for (const auto& [slug, row] : candidates) {
      Contact* contact = contacts.find(slug);
      if (contact->in_network) continue;
      bool tied = false;
      for (const std::string& member : core::fsl::row_field_texts(*row, "contains")) {
        const Contact* contained = contacts.find(merged(context.merges, member));
        if (contained != nullptr && contained->in_network) {
          tied = true;
          break;
        }
      }
      if (!tied) {
        std::string folded = fold_name(core::fsl::row_field_text(*row, "label"));
        tied = !folded.empty() && member_domains.contains(folded);
      }
      if (tied) {
        contact->in_network = true;
        added = true;
      }
    }
  }
  return contacts;
}

constexpr std::string_view kAddressesSchema = "artifact-addresses";

// A projection made afresh into `context` and `tally`, noting the mails it reads in
// `read` when given.
ContactMap project_afresh(const core::fsl::FslLog& log, std::string_view excluded_slug, ContactsContext& context,
                          MailTally& tally, ReadMails* read) {
  context = read_context(log, excluded_slug);
  tally = first_tally(context);
  // Without a contact no mail can count or place anyone.
  if (tally.contacts.empty()) return {};
  const core::fsl::FslIndex& index = log.index();
  tally_mails(index, context, addresses_by_artifact(core::fsl::rows_of_schema(index, kAddressesSchema)), false, tally,
              read);
  return network_of(context, tally);
}

}  // namespace

ContactMap project_contacts(const core::fsl::FslLog& log, std::string_view excluded_slug) {
  ContactsContext context;
  MailTally tally;
  return project_afresh(log, excluded_slug, context, tally, nullptr);
}

struct KeptContacts::State {
  // The rows read, and the last of them, held so that no other row takes its address: a
  // log whose row at that place is this one holds the rows read (rows are only ever
  // appended, or taken back newest first), whichever log it is.
  std::size_t rows_read = 0;
  SharedRow last_row;
  ContactsContext context;
  MailTally tally;
  ReadMails read;
  ContactMap contacts;
};

KeptContacts::KeptContacts() = default;
KeptContacts::~KeptContacts() = default;

namespace {

// Whether a projection over the rows before `row` and one over them and `row` read the
// same unless `row` is an artifact's addresses: true when `row` is none of what the
// projection reads (the context's schemas and marker keys, and the envelope keys of the
// mails read).
bool leaves_read_rows_alone(RowView row, const ReadMails& read) {
  const std::string_view schema = core::fsl::row_schema(row);
  if (schema == "identity-marker" || schema == "identity-merge" || schema == "prospect" ||
      schema == "network-membership") {
    return false;
  }
  const std::string_view key = core::fsl::row_key(row);
  // The merges read whether a master has any row under its marker key.
  if (key.starts_with(kIdentityKeyPrefix)) return false;
  return !read.envelope_keys.contains(std::hash<std::string_view>{}(key));
}

bool is_known_addresses_row(RowView row) {
  if (core::fsl::row_schema(row) != kAddressesSchema) return false;
  const std::span<const std::uint64_t> versions = core::fsl::known_schema_versions(kAddressesSchema);
  return std::find(versions.begin(), versions.end(), core::fsl::row_version(row)) != versions.end();
}

// The new addresses rows to fold in, or nothing when the rows since the last reading
// call for a reading afresh.
std::optional<std::vector<SharedRow>> foldable_rows(std::span<const SharedRow> rows, const ReadMails& read) {
  std::vector<SharedRow> addresses;
  std::unordered_set<std::size_t> new_refs;
  for (const SharedRow& row : rows) {
    if (!leaves_read_rows_alone(*row, read)) return std::nullopt;
    if (core::fsl::row_schema(*row) != kAddressesSchema) continue;
    // A version the schema's rows are not read in is not read here either; it is not
    // worth telling apart from one that is.
    if (!is_known_addresses_row(*row)) return std::nullopt;
    js::ValueView ref = row->if_contains("artifact_ref");
    if (ref == nullptr || !ref->is_string() || ref->get_string().empty()) continue;
    // A second addresses row of an artifact replaces the first where it stood.
    const std::size_t hash = std::hash<std::string_view>{}(std::string_view(ref->get_string()));
    if (read.artifact_refs.contains(hash) || !new_refs.insert(hash).second) return std::nullopt;
    addresses.push_back(row);
  }
  return addresses;
}

}  // namespace

ContactMap project_contacts(const core::fsl::FslLog& log, KeptContacts& kept) {
  const std::vector<SharedRow>& rows = log.rows();
  std::unique_ptr<KeptContacts::State>& state = kept.state_;
  if (state != nullptr && state->rows_read <= rows.size() &&
      (state->rows_read == 0 ? state->last_row == nullptr : rows[state->rows_read - 1] == state->last_row)) {
    const std::span<const SharedRow> since = std::span(rows).subspan(state->rows_read);
    if (std::optional<std::vector<SharedRow>> addresses = foldable_rows(since, state->read)) {
      state->rows_read = rows.size();
      state->last_row = rows.empty() ? nullptr : rows.back();
      if (addresses->empty()) {
        kept.last_made_ = KeptContacts::Made::unchanged;
        return state->contacts;
      }
      if (state->tally.contacts.empty() ||
          tally_mails(log.index(), state->context, addresses_by_artifact(*addresses), true, state->tally,
                      &state->read)) {
        if (!state->tally.contacts.empty()) state->contacts = network_of(state->context, state->tally);
        kept.last_made_ = KeptContacts::Made::folded;
        return state->contacts;
      }
    }
  }

  state = std::make_unique<KeptContacts::State>();
  state->rows_read = rows.size();
  state->last_row = rows.empty() ? nullptr : rows.back();
  state->contacts = project_afresh(log, "", state->context, state->tally, &state->read);
  kept.last_made_ = KeptContacts::Made::afresh;
  return state->contacts;
}

const ContactMap& contacts_once(ContactsOnceCell& cell, const core::fsl::FslLog& log) {
  std::call_once(cell.filled, [&] { cell.contacts = project_contacts(log, ""); });
  return cell.contacts;
}

bool in_network_by_evidence(const core::fsl::FslLog& log, std::string_view slug) {
  ContactMap contacts = project_contacts(log, slug);
  const Contact* contact = contacts.find(slug);
  return contact != nullptr && contact->in_network;
}

}  // namespace ovik_kl::d2
