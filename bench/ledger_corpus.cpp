/*
 * Builds ledger rows from a seeded random generator and links them into a hash chain.
 * generate_ledger takes each row from RowMaker, adds its sequence number and the previous row's
 * hash, hashes the result, and stores the row as one line of JSON. All random choices draw from a
 * single generator in call order, so adding, removing or reordering one draw changes the rows that
 * follow, and with them the hashes. The standard ledger is generated on the first request and
 * shared from then on.
 */
#include "bench/ledger_corpus.hpp"

#include <algorithm>
#include <random>
#include <string_view>

#include "kl/core/fsl/row.hpp"
#include "kl/js/date.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace zelto_bench {

namespace {

namespace json = boost::json;

// Carries two pieces of state from row to row: the random generator and a clock that only moves
// forward. A row therefore depends on all rows made before it.
class RowMaker {
 public:
  RowMaker(std::uint64_t seed, LedgerMix mix) : rng_(seed), mix_(mix) {}

  json::object next() {
    // Of 100 equally likely rolls, 0 gives a prompt row, 1 to 59 a claim row and 60 to 99 a
    // meeting row.
    const std::uint64_t roll = below(100);
    json::object row = roll == 0 ? prompt_row() : roll < 60 ? claim_row() : meeting_row();
    // The extra draws come after the row's own, so for one seed both mixes start with the same
    // first row apart from this object, and differ from the second row on.
    if (mix_ == LedgerMix::index_keys) row["tallies"] = tallies();
    return row;
  }

 private:
  // Gives 0 to n - 1; n must not be zero. The C++ standard fixes the output of mt19937_64 but not
  // that of its distributions, so the plain remainder yields the same rows with every standard
  // library.
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }

  std::string_view word() {
    static constexpr std::string_view kWords[] = {
        "the", "meeting", "on", "Tuesday", "about", "budget", "\"Q3\"", "review", "with", "Zo\xC3\xAB",
        "Bj\xC3\xB6rn", "and", "the", "team", "re:", "contract", "draft", "\xE2\x80\x94", "please",
        "confirm", "by", "Friday.", "Thanks,", "C:\\shared\\plans", "50%", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC",
        "\xF0\x9F\x98\x80", "it's", "done", "(see", "attached)", "next", "steps:", "-", "follow", "up"};
    return kWords[below(std::size(kWords))];
  }

  // The length is a minimum in bytes: whole words are added until it is reached, so a multi-byte
  // character is never cut and the text ends with a gap.
  std::string prose(std::size_t length) {
    std::string text;
    while (text.size() < length) {
      text += word();
      // Of 40 values, 0 gives a blank line, 1 and 2 a line break, 3 a tab and the other 36 a
      // space.
      const std::uint64_t gap = below(40);
      text += gap == 0 ? "\n\n" : gap < 3 ? "\n" : gap == 3 ? "\t" : " ";
    }
    return text;
  }

  std::string hex(std::size_t digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(digits, '0');
    for (char& c : text) c = kHex[below(16)];
    return text;
  }

  std::string uuid() {
    std::string h = hex(32);
    // The digit at offset 12 is drawn but left out, and the fixed 4 takes its place: groups of 8,
    // 4, 4, 4 and 12 characters.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-4" + h.substr(13, 3) + "-" + h.substr(16, 4) + "-" +
           h.substr(20);
  }

  // Each row builder calls this first, so these keys lead the row, and time_ already holds the
  // row's own time when the builder goes on.
  void provenance(json::object& row, std::string_view schema, std::string_view key_prefix) {
    // Adds 1 to 60,000 ms, so no two rows share a creation time.
    time_ += 1 + static_cast<std::int64_t>(below(60000));
    row["_schema"] = schema;
    row["_version"] = 1;
    row["_actor"] = below(3) == 0 ? "agent:reader" : "owner";
    row["_created_at"] = *ovik_kl::js::js_iso_string(time_);
    row["_intent_id"] = uuid();
    row["_epistemic"] = below(4) == 0 ? "inferred" : "observed";
    row["_key"] = std::string(key_prefix) + uuid();
  }

  json::object claim_row() {
    json::object row;
    provenance(row, "entity-claim", "claim:");
    row["subject"] = "person:" + hex(12);
    row["predicate"] = below(2) == 0 ? "works_at" : "mentioned_in";
    row["object"] = prose(20 + below(200));
    row["confidence"] = static_cast<double>(below(1000)) / 1000.0;
    json::array evidence;
    for (std::uint64_t n = 1 + below(2); n > 0; --n) {
      const std::uint64_t start = below(5000);
      std::string message_id = hex(16);
      message_id.insert(0, 1, '<');
      message_id += "@mail.example>";
      // The span is a start and an end, 0 to 299 apart.
      evidence.push_back(json::object{{"message_id", message_id},
                                      {"span", json::array{start, start + below(300)}}});
    }
    row["evidence"] = std::move(evidence);
    // About half of the claim rows lack this key altogether; it is not written as null.
    if (below(2) == 0) row["_projection_version"] = 3;
    return row;
  }

  json::object meeting_row() {
    json::object row;
    provenance(row, "meeting", "meeting:");
    row["title"] = prose(10 + below(40));
    json::array attendees;
    for (std::uint64_t n = 1 + below(4); n > 0; --n) attendees.push_back(json::value(hex(8) + "@example.org"));
    row["attendees"] = std::move(attendees);
    // One day, in milliseconds, after the row's creation time.
    row["starts_at"] = *ovik_kl::js::js_iso_string(time_ + 86400000);
    row["duration_min"] = 15 * (1 + below(8));
    row["notes"] = prose(50 + below(250));
    row["cancelled"] = below(10) == 0;
    return row;
  }

  json::object prompt_row() {
    json::object row;
    provenance(row, "ai-prompt", "ai-prompts:");
    row["model"] = "local-model-7b";
    row["max_tokens"] = 2048;
    row["temperature"] = 0.2;
    // The elements of a braced list are evaluated left to right, so the system text is always
    // drawn before the user text.
    row["messages"] = json::array{
        json::object{{"role", "system"}, {"content", prose(2000)}},
        json::object{{"role", "user"}, {"content", prose(18000)}}};
    return row;
  }

  // Two to four array-index keys and a text, inserted text first and the indexes
  // falling, so stringify writes them in another order than they were made in.
  json::object tallies() {
    static constexpr std::string_view kIndexes[] = {"0", "1", "2", "3", "7", "10", "12", "100", "4294967294"};
    static constexpr std::string_view kTexts[] = {"\xC3\xBC", "Zo\xC3\xAB \"Q3\"", "caf\xC3\xA9\n\xE6\x97\xA5",
                                                  "\tBj\xC3\xB6rn\\plans", "\xF0\x9F\x98\x80 50%"};
    json::object object;
    object["z"] = kTexts[below(std::size(kTexts))];
    // first is 0 to 5 and count 2 to 4, so their sum never passes the 9 indexes. With first 3 and
    // count 2, the keys are made as z, 7, 3.
    const std::uint64_t first = below(std::size(kIndexes) - 3);
    const std::uint64_t count = 2 + below(3);
    for (std::uint64_t i = std::min<std::uint64_t>(first + count, std::size(kIndexes)); i > first; --i) {
      object[kIndexes[i - 1]] = below(20);
    }
    return object;
  }

  std::mt19937_64 rng_;
  LedgerMix mix_;
  ovik_kl::js::EpochMs time_ = 1714550400000;  // 2024-05-01
};

}  // namespace

// The match is exact, including case. A new mix needs a line here before it can be chosen by name.
std::optional<LedgerMix> ledger_mix_named(std::string_view name) {
  if (name == "standard") return LedgerMix::standard;
  if (name == "index-keys") return LedgerMix::index_keys;
  return std::nullopt;
}

LedgerCorpus generate_ledger(std::size_t rows, std::uint64_t seed, LedgerMix mix) {
  LedgerCorpus corpus;
  corpus.lines.reserve(rows);
  RowMaker maker(seed, mix);
  // The first row has no predecessor, so its _prev_hash is null.
  json::value prev_hash = nullptr;
  for (std::uint64_t seq = 1; seq <= rows; ++seq) {
    json::object row = maker.next();
    row["_seq"] = seq;
    row["_prev_hash"] = prev_hash;
    // Taken once _seq and _prev_hash are in the row, so the hash covers the link to the row
    // before, and before _hash is added, since a hash cannot cover itself.
    std::string hash = ovik_kl::core::fsl::row_hash(row);
    row["_hash"] = hash;
    prev_hash = json::string(hash);
    std::string line;
    ovik_kl::js::js_stringify_object(line, row);
    corpus.bytes += line.size();
    corpus.lines.push_back(std::move(line));
  }
  return corpus;
}

// The first caller pays for generating all rows; register_ledger_benchmarks does so before any
// timing starts. The reference stays valid until the program ends.
const LedgerCorpus& standard_ledger() {
  static const LedgerCorpus corpus = generate_ledger(100000);
  return corpus;
}

}  // namespace zelto_bench
