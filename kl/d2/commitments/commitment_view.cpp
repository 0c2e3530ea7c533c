/*
 * Renders commitments as JSON in two ways, as an object tree and directly as text, and streams
 * long lists in blocks of that text. The tree writer and the text writer must name the same
 * members, in the same order and under the same conditions, so a change to one has to be made in
 * the other. The list writer works in rounds with two sets of buffers, filling one while it hands
 * out the other.
 */
#include "kl/d2/commitments/commitment_view.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "kl/core/fsl/load_threads.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {

namespace json = boost::json;

json::object commitment_party_json(const CommitmentParty& party) {
  json::object object;
  // An absent slug leaves out the key, while the label is written even when empty.
  if (party.slug) object["slug"] = *party.slug;
  object["label"] = party.label;
  return object;
}

json::object commitment_project_json(const CommitmentProject& project) {
  json::object object;
  object["slug"] = project.slug;
  object["label"] = project.label;
  return object;
}

json::object commitment_citation_json(const CommitmentCitation& citation) {
  json::object object;
  object["ref"] = citation.cited_ref;
  object["quote"] = citation.cited_quote;
  return object;
}

// The order of these statements is the key order of the output, so the place where a new member is
// added is part of the format.
json::object commitment_to_json(const Commitment& commitment) {
  json::object object;
  object["id"] = commitment.id;
  object["committer"] = commitment_party_json(commitment.committer);
  object["to"] = commitment_party_json(commitment.to);
  if (commitment.requester) object["requester"] = commitment_party_json(*commitment.requester);
  object["direction"] = commitment.direction;
  if (commitment.correspondence) object["correspondence"] = *commitment.correspondence;
  if (commitment.project) object["project"] = commitment_project_json(*commitment.project);
  object["title"] = commitment.title;
  if (commitment.due_date) object["due_date"] = *commitment.due_date;
  // The flag becomes a text member, and a false flag leaves no key at all.
  if (commitment.due_date_set_by_owner) object["due_date_set_by"] = "owner";
  if (commitment.raw_temporal) object["raw_temporal"] = *commitment.raw_temporal;
  object["state"] = commitment_state_text(commitment.state);
  // The kind is shown only while the commitment is proposed; one still held in another state stays
  // out of the output.
  if (commitment.state == CommitmentState::proposed && commitment.proposal_kind) {
    object["proposal_kind"] = proposal_kind_text(*commitment.proposal_kind);
  }
  // `none` is treated like an absent optional: no key, rather than a text for it.
  if (commitment.set_by != CommitmentSetBy::none) object["set_by"] = commitment_set_by_text(commitment.set_by);
  if (commitment.reason) object["reason"] = *commitment.reason;
  if (commitment.authored_by) object["authored_by"] = record_json(*commitment.authored_by);
  if (commitment.made_at) object["made_at"] = *commitment.made_at;
  json::array citations;
  for (const CommitmentCitation& citation : commitment.citations) citations.push_back(commitment_citation_json(citation));
  // Citations and refs are written even when there are none, as empty arrays, unlike the optional
  // members above.
  object["citations"] = std::move(citations);
  object["hearsay"] = commitment.hearsay;
  object["refs"] = js::text_array(commitment.refs);
  return object;
}

namespace {

// The member names are this file's own, lower-case letters and underscores, which
// quoting leaves as they are: they are written as they stand, and only the values, which
// hold anything, go through the quoting.
void append_key(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void append_text_member(std::string& out, std::string_view key, std::string_view text) {
  append_key(out, key);
  js::js_quote_string(out, text);
}

void append_party(std::string& out, std::string_view key, const CommitmentParty& party) {
  append_key(out, key);
  out.push_back('{');
  // The comma goes with the slug because the label always follows; a party without a slug starts
  // directly with its label.
  if (party.slug) {
    append_text_member(out, "slug", *party.slug);
    out.push_back(',');
  }
  append_text_member(out, "label", party.label);
  out.push_back('}');
}

}  // namespace

void append_commitment_json(std::string& out, const Commitment& commitment) {
  // The members of `commitment_to_json`, in its order, written as text straight away:
  // a block of a million-row answer builds no object tree, only its text.
  out.push_back('{');
  // The id is always written and comes first, so each later member puts a comma before itself,
  // optional ones inside their own branch. No combination of absent members can then leave a
  // double or trailing comma.
  append_text_member(out, "id", commitment.id);
  out.push_back(',');
  append_party(out, "committer", commitment.committer);
  out.push_back(',');
  append_party(out, "to", commitment.to);
  if (commitment.requester) {
    out.push_back(',');
    append_party(out, "requester", *commitment.requester);
  }
  out.push_back(',');
  append_text_member(out, "direction", commitment.direction);
  if (commitment.correspondence) {
    out.push_back(',');
    append_text_member(out, "correspondence", *commitment.correspondence);
  }
  if (commitment.project) {
    out.push_back(',');
    append_key(out, "project");
    out.push_back('{');
    append_text_member(out, "slug", commitment.project->slug);
    out.push_back(',');
    append_text_member(out, "label", commitment.project->label);
    out.push_back('}');
  }
  out.push_back(',');
  append_text_member(out, "title", commitment.title);
  if (commitment.due_date) {
    out.push_back(',');
    append_text_member(out, "due_date", *commitment.due_date);
  }
  if (commitment.due_date_set_by_owner) {
    out.push_back(',');
    append_text_member(out, "due_date_set_by", "owner");
  }
  if (commitment.raw_temporal) {
    out.push_back(',');
    append_text_member(out, "raw_temporal", *commitment.raw_temporal);
  }
  out.push_back(',');
  append_text_member(out, "state", commitment_state_text(commitment.state));
  if (commitment.state == CommitmentState::proposed && commitment.proposal_kind) {
    out.push_back(',');
    append_text_member(out, "proposal_kind", proposal_kind_text(*commitment.proposal_kind));
  }
  if (commitment.set_by != CommitmentSetBy::none) {
    out.push_back(',');
    append_text_member(out, "set_by", commitment_set_by_text(commitment.set_by));
  }
  if (commitment.reason) {
    out.push_back(',');
    append_text_member(out, "reason", *commitment.reason);
  }
  if (commitment.authored_by) {
    // Rare (an owner's act decided it), and its agent's record has a writer of its own.
    out.push_back(',');
    append_key(out, "authored_by");
    js::append_compact_json(out, record_json(*commitment.authored_by));
  }
  if (commitment.made_at) {
    out.push_back(',');
    append_text_member(out, "made_at", *commitment.made_at);
  }
  out.push_back(',');
  append_key(out, "citations");
  out.push_back('[');
  for (std::size_t i = 0; i < commitment.citations.size(); ++i) {
    // The comma stands before each element but the first, so an empty list comes out as `[]`.
    if (i != 0) out.push_back(',');
    out.push_back('{');
    append_text_member(out, "ref", commitment.citations[i].cited_ref);
    out.push_back(',');
    append_text_member(out, "quote", commitment.citations[i].cited_quote);
    out.push_back('}');
  }
  out.append("],");
  append_key(out, "hearsay");
  out.append(commitment.hearsay ? "true" : "false");
  out.push_back(',');
  append_key(out, "refs");
  out.push_back('[');
  for (std::size_t i = 0; i < commitment.refs.size(); ++i) {
    if (i != 0) out.push_back(',');
    js::js_quote_string(out, commitment.refs[i]);
  }
  out.append("]}");
}

namespace {

// Commitments a block: small enough that a round's texts stay small, large enough that a
// block's work outweighs handing it to a thread.
constexpr std::size_t kJsonBlock = 64;

}  // namespace

// `commitment_at` is called from several tasks at once and must bear that. The text given to
// `take` lies in a buffer that the next round overwrites, so a receiver that needs it longer must
// copy it. With a count of 0 neither function is called.
void write_commitments_json(std::size_t count, const std::function<const Commitment&(std::size_t)>& commitment_at,
                            const std::function<void(std::string_view)>& take) {
  const std::size_t threads = core::fsl::load_threads(0);
  // Two rounds' texts: while one round's blocks are written side by side, the calling
  // thread hands the round before to `take`, block by block in order, so the answer's
  // output waits on no block and no block waits on the output.
  std::array<std::vector<std::string>, 2> texts{std::vector<std::string>(threads), std::vector<std::string>(threads)};
  std::size_t before_blocks = 0;
  // The loop runs one round past the last written block to hand that round's texts out. With 4
  // threads and 300 commitments, round 0 writes 4 blocks (0 to 255), round 256 writes 1 (256 to
  // 299), round 512 writes none but hands out that one, and the next returns.
  for (std::size_t round = 0, parity = 0;; round += threads * kJsonBlock, parity ^= 1) {
    // Rounds up, so a partly filled last block counts: 44 left give (44 + 63) / 64 = 1. Testing
    // `round < count` first keeps the unsigned subtraction from wrapping once the list is used up.
    const std::size_t blocks = round < count ? std::min(threads, (count - round + kJsonBlock - 1) / kJsonBlock) : 0;
    if (blocks == 0 && before_blocks == 0) return;
    // `parity` flips between 0 and 1, so the set written in this round is the one handed out in
    // the next.
    std::vector<std::string>& now = texts[parity];
    const std::vector<std::string>& before = texts[parity ^ 1];
    // Task 0 hands out the previous round and task n writes block n - 1, hence the one extra task.
    // Each writing task touches only its own string and the hand-over only the other set, so no
    // lock is needed. The buffers change roles afterwards, which relies on this call returning
    // only when all tasks are done.
    core::fsl::run_side_by_side(blocks + 1, [&](std::size_t task) {
      if (task == 0) {
        for (std::size_t block = 0; block < before_blocks; ++block) take(before[block]);
        return;
      }
      const std::size_t block = task - 1;
      std::string& text = now[block];
      // The string still holds the block written two rounds ago.
      text.clear();
      const std::size_t begin = round + block * kJsonBlock;
      const std::size_t end = std::min(begin + kJsonBlock, count);
      for (std::size_t i = begin; i < end; ++i) {
        // Tests the index in the whole list, not in the block: the block starting at 64 opens with
        // a comma, so the blocks join up when simply appended. The brackets around the list are
        // not written here.
        if (i != 0) text.push_back(',');
        append_commitment_json(text, commitment_at(i));
      }
    });
    // Set only after the tasks are done, since task 0 reads the old count through the reference.
    before_blocks = blocks;
  }
}

}  // namespace ovik_kl::d2
