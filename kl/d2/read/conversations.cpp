/*
 * Joins mail threads into conversations by subject and shared participants, then maps an artifact
 * to the thread key of its conversation's root. Data runs one way: picked envelope rows become
 * numbered thread records, records with the same subject form a group, and a union-find joins
 * those in a group that share a participant. A record's number is its index in the thread vector;
 * the groups, the forest and the returned roots all speak in these indexes, so the vector must
 * keep its order between the steps. The owner's addresses are gathered before the records, because
 * an owner handle kept as a participant would join unrelated threads.
 */
#include "kl/d2/read/conversations.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include <boost/json.hpp>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/index.hpp"
#include "kl/d2/identity/identity_merges.hpp"
#include "kl/d2/identity/identity_readers.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/intake/envelope_index.hpp"
#include "kl/d2/read/read_preparation.hpp"
#include "kl/d2/text/mail_text.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/text.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;
namespace fsl = core::fsl;


// The order of the map's entries becomes the order of the rows, and through it the numbering of
// the thread records, which settles ties between equal send times later on.
std::vector<fsl::SharedRow> picked_envelopes(const fsl::FslLog& log) {
  const core::OrderedTextMap<fsl::SharedRow> by_artifact = envelopes_by_artifact(log.index());
  std::vector<fsl::SharedRow> rows;
  rows.reserve(by_artifact.size());
  for (const auto& [ref, row] : by_artifact.entries()) rows.push_back(row);
  return rows;
}

// Keeps a reference to the thread records, not a copy, so they must outlive the forest and stay
// unchanged while it is in use.
class ThreadForest {
 public:
  explicit ThreadForest(const std::vector<ConversationThread>& threads) : threads_(threads), parent_(threads.size()) {
    // Each record starts as its own root, so a thread that is never joined reports its own number.
    for (std::size_t i = 0; i < parent_.size(); ++i) parent_[i] = i;
  }

  std::size_t root(std::size_t node) {
    while (parent_[node] != node) {
      // Pointing the node at its grandparent shortens the path for later lookups; a root is its
      // own parent, so the step is harmless next to the top.
      parent_[node] = parent_[parent_[node]];
      node = parent_[node];
    }
    return node;
  }

  /// `earlier` < `later`: on equal first sent the earlier record's root stays.
  void join(std::size_t earlier, std::size_t later) {
    const std::size_t ra = root(earlier);
    const std::size_t rb = root(later);
    if (ra == rb) return;
    // The comparison is on text, and the empty text is the smallest, so a thread without a send
    // time becomes the root over a dated one. With "2024-03-02" at ra and "2024-03-01" at rb, ra
    // goes under rb.
    if (threads_[ra].first_sent > threads_[rb].first_sent) {
      parent_[ra] = rb;
    } else {
      parent_[rb] = ra;
    }
  }

 private:
  const std::vector<ConversationThread>& threads_;
  std::vector<std::size_t> parent_;
};

/// Joins one subject group (record numbers ascending) in the pair order (a, b), a < b.
///
/// A pair shares a participant p. Once the first record of p's list (within the group)
/// has had its turn as a, every record of that list stands in one set, so every later
/// pair through p joins nothing. Only the lists a record leads can therefore change the
/// forest on its turn, and each list is walked once: the work grows with the number of
/// participant entries, not with the square of the group.
void join_group(ThreadForest& forest, const std::vector<ConversationThread>& threads,
                const std::vector<std::size_t>& group) {
  // The group is ascending and a participant set holds a text once, so each list is ascending
  // without repeats and its front is the first record with that participant.
  core::TextMap<std::vector<std::size_t>> members_of;
  for (std::size_t number : group) {
    for (const std::string& participant : threads[number].participants.texts()) {
      members_of[participant].push_back(number);
    }
  }
  std::vector<std::size_t> partners;
  for (std::size_t a : group) {
    partners.clear();
    for (const std::string& participant : threads[a].participants.texts()) {
      const std::vector<std::size_t>& members = members_of.find(participant)->second;
      // With records 2, 5 and 7 sharing one participant, the turn of 2 joins 2-5 and 2-7; on the
      // turns of 5 and 7 the front is still 2 and the list is passed over.
      if (members.front() != a) continue;
      partners.insert(partners.end(), members.begin() + 1, members.end());
    }
    // The lists of several participants were appended one after another, so they are merged into
    // one ascending run to keep b ascending, as the tie rule for roots requires.
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    for (std::size_t b : partners) forest.join(a, b);
  }
}

}  // namespace

std::string normalize_subject(std::string_view subject) {
  std::string text(js::js_trim(subject));
  for (;;) {
    // One match goes per pass, and stacked prefixes need the loop; a pass that changes nothing
    // ends it.
    std::string stripped = REPLY_PREFIX_RE->replace_first(text, "");
    if (stripped == text) break;
    text = std::move(stripped);
  }
  text = SUBJECT_AT_TAIL_RE->replace_first(text, "");
  // Trimmed again because removing the prefixes or the tail can leave white space at the ends,
  // which would otherwise become a single space and split equal subjects.
  return CONV_SPACE_RE->replace_all(js::js_trim(text), " ");
}

core::OrderedTextSet owner_addresses(const fsl::FslLog& log) {
  core::OrderedTextSet addresses = prospects_by_handle(log);
  const std::string owner = owner_identity_slug(log);
  // A missing owner, identity row or handle array ends the work early with the prospect addresses
  // gathered so far.
  if (owner.empty()) return addresses;
  const fsl::SharedRow row = fsl::latest_row_by_key(log.index(), "d2:identity:" + owner);
  if (row == nullptr) return addresses;
  js::ValueView handles = row->if_contains("handles");
  if (handles == nullptr || !handles->is_array()) return addresses;
  for (js::ValueView handle : handles->get_array()) {
    if (std::optional<std::string> address = canonical_address(js::js_to_string(handle))) addresses.insert(*address);
  }
  return addresses;
}

namespace {

std::vector<ConversationThread> threads_of(const fsl::FslLog& log, std::span<const fsl::SharedRow> envelopes) {
  const core::OrderedTextSet owner = owner_addresses(log);
  core::TextMap<std::string> subject_of;
  for (const ArtifactRecord& artifact : artifact_rows(log)) {
    // When two artifact rows have the same key, the later one's subject stands.
    subject_of.insert_or_assign(artifact.key, normalize_subject(subject_line(artifact.raw_content)));
  }

  std::vector<ConversationThread> threads;
  core::TextMap<std::size_t> number_of;
  for (const fsl::SharedRow& row : envelopes) {
    const std::string_view ref = fsl::row_field_string(*row, "artifact_ref").value_or("");
    const std::string_view thread_key = fsl::row_field_string(*row, "thread_key").value_or("");
    if (ref.empty() || thread_key.empty()) continue;
    // The number offered is the index the new record will get, so the push must follow at once
    // whenever the key is fresh.
    auto [slot, fresh] = number_of.try_emplace(std::string(thread_key), threads.size());
    if (fresh) threads.push_back(ConversationThread{std::string(thread_key), {}, {}, {}});
    // Taken after the push, which may move the records in memory.
    ConversationThread& thread = threads[slot->second];
    if (thread.subject.empty()) {
      if (auto subject = subject_of.find(ref); subject != subject_of.end()) thread.subject = subject->second;
    }
    const std::string_view sent_at = fsl::row_field_string(*row, "sent_at").value_or("");
    if (!sent_at.empty() && (thread.first_sent.empty() || sent_at < thread.first_sent)) {
      thread.first_sent = std::string(sent_at);
    }
    js::ValueView participants = row->if_contains("participants");
    // This skips the rest of the row, so the subject and send time have to be read before it.
    if (participants == nullptr || !participants->is_array()) continue;
    for (js::ValueView participant : participants->get_array()) {
      if (!participant.is_object()) continue;
      js::ValueView handle = participant.get_object().if_contains("handle");
      if (handle == nullptr || !handle->is_string()) continue;
      const std::string_view text = handle->get_string();
      // The canonical form serves only to recognise the owner. A handle without a canonical
      // address is kept, and what is stored is the trimmed original, so two spellings of one
      // address count as two participants.
      if (std::optional<std::string> address = canonical_address(text); address && owner.contains(*address)) continue;
      thread.participants.insert(js::js_trim(text));
    }
  }
  return threads;
}

}  // namespace

std::vector<ConversationThread> conversation_threads(const fsl::FslLog& log) {
  return threads_of(log, picked_envelopes(log));
}

std::vector<std::size_t> join_conversation_threads(const std::vector<ConversationThread>& threads) {
  core::OrderedTextMap<std::vector<std::size_t>> groups;
  for (std::size_t number = 0; number < threads.size(); ++number) {
    // Threads with an empty subject enter no group and so stay alone; otherwise mails without a
    // subject would be joined through one common participant.
    if (!threads[number].subject.empty()) groups.slot(threads[number].subject).push_back(number);
  }
  ThreadForest forest(threads);
  for (const auto& [subject, group] : groups.entries()) join_group(forest, threads, group);
  std::vector<std::size_t> roots(threads.size());
  // Roots are read after the last join, since a later join can still put an earlier root under
  // another.
  for (std::size_t number = 0; number < threads.size(); ++number) roots[number] = forest.root(number);
  return roots;
}

core::OrderedTextMap<std::string> conversations(const fsl::FslLog& log) {
  const std::vector<fsl::SharedRow> envelopes = picked_envelopes(log);
  const std::vector<ConversationThread> threads = threads_of(log, envelopes);
  const std::vector<std::size_t> roots = join_conversation_threads(threads);
  // The values are views into the thread keys held by `threads`, which therefore has to stay alive
  // and unchanged until the result is filled.
  core::TextMap<std::string_view> conversation_of;
  for (std::size_t number = 0; number < threads.size(); ++number) {
    conversation_of.emplace(threads[number].thread_key, threads[roots[number]].thread_key);
  }
  core::OrderedTextMap<std::string> result;
  const core::OrderedTextMap<std::string> thread_of = thread_of_artifact(log);
  for (const auto& [ref, thread] : thread_of.entries()) {
    auto found = conversation_of.find(thread);
    // An artifact whose thread has no record keeps its own thread key as its conversation.
    result.put(ref, found == conversation_of.end() ? thread : std::string(found->second));
  }
  return result;
}

}  // namespace ovik_kl::d2
