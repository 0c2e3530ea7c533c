/*
 * Tests the lookups that lead from threads and messages to artifacts and from an artifact to its
 * first arrival. The thread listing, the batch maps and the arrival rules are fed directly with
 * rows, items and arrivals. The last test writes real rows to a TestRuntime and, after each step,
 * compares the index kept by EnvelopeIndexCache with one built from the whole log. Its steps build
 * on each other, because the cache has to follow every row added since it was last asked.
 */
#include "kl/d2/intake/envelope_index.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kl/d2/intake/delivery.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

// Builds rows straight from JSON text, without a ledger, so a test can include rows with missing
// or wrongly typed fields.
std::vector<fsl::SharedRow> shared(std::initializer_list<std::string_view> texts) {
  std::vector<fsl::SharedRow> rows;
  for (std::string_view text : texts) rows.push_back(fsl::make_stored_row(testing::object_of(text)));
  return rows;
}

TEST(EnvelopeIndex, ThreadsListTheirRefsInSendingOrder) {
  auto rows = shared({
      R"({"thread_key":"t1","artifact_ref":"a","sent_at":"2024-05-01T10:00:00.000Z"})",
      R"({"thread_key":"t2","artifact_ref":"b","sent_at":"2024-05-01T08:00:00.000Z"})",
      R"({"thread_key":"t1","artifact_ref":"c","sent_at":"2024-05-01T09:00:00.000Z"})",
      R"({"thread_key":"t1","artifact_ref":"d"})",
      R"({"thread_key":"t1","artifact_ref":"e","sent_at":"2024-05-01T09:00:00.000Z"})",
      R"({"thread_key":7,"artifact_ref":"f"})",
      R"({"thread_key":"t3"})",
      R"({"artifact_ref":"g","sent_at":"2024-05-01T09:00:00.000Z"})",
  });
  auto threads = envelopes_by_thread(rows);
  // The numeric thread_key, the t3 row without an artifact_ref and the row without a thread_key
  // are all skipped, which leaves t1 and t2 in the order they first appear.
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads.entries()[0].first, "t1");
  // d has no time and comes first. c and e share 09:00 and stand as they do in the rows, and a
  // follows at 10:00.
  EXPECT_EQ(threads.entries()[0].second, (std::vector<std::string>{"d", "c", "e", "a"}));
  EXPECT_EQ(threads.entries()[1].first, "t2");
  EXPECT_EQ(threads.entries()[1].second, (std::vector<std::string>{"b"}));
}

TEST(EnvelopeIndex, TheLaterItemOfOneRefWinsTheBatchLookups) {
  std::vector<EnvelopeItem> items(3);
  items[0].artifact_ref = "a";
  items[0].values.participants = std::vector<Participant>{{"x@example.com", AddressHeader::from}};
  items[0].values.caller_class = CallerClass::bulk;
  items[1].artifact_ref = "b";
  items[2].artifact_ref = "a";
  items[2].values.participants = std::vector<Participant>{{"y@example.com", AddressHeader::to}};
  items[2].values.caller_class = CallerClass::not_bulk;
  core::TextMap<std::vector<Participant>> participants;
  core::TextMap<bool> classes;
  // Items are applied in order, so the third replaces what the first stored for "a". "b" carries
  // neither value and gets no entry, which keeps "no class given" apart from a stored false.
  participants_by_ref(participants, items);
  caller_class_by_ref(classes, items);
  ASSERT_EQ(participants.size(), 1u);
  EXPECT_EQ(participants.at("a"), (std::vector<Participant>{{"y@example.com", AddressHeader::to}}));
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_FALSE(classes.at("a"));
  // The map is added to and not cleared, so a caller can collect several batches in one map; an
  // empty batch changes nothing.
  participants_by_ref(participants, {});
  EXPECT_EQ(participants.size(), 1u);
}

TEST(EnvelopeIndex, EarlierFollowsTheEnvelopeRule) {
  EnvelopeIndex index;
  // No first arrival: every time is earlier.
  EXPECT_TRUE(index.is_earlier("a", std::nullopt));
  // The three refs cover a readable time, no time and an unreadable one as the recorded side of
  // the comparison.
  index.record_arrival("a", "gmail", "m1", "2024-05-01T10:00:00.000Z");
  index.record_arrival("b", "gmail", "m2", std::nullopt);
  index.record_arrival("c", "gmail", "m3", "not a date");
  struct Case {
    const char* ref;
    std::optional<std::string_view> sent_at;
    bool earlier;
  };
  // Earlier is strict, so an equal time loses. A candidate without a readable time never beats a
  // recorded arrival, while a readable one beats a recorded arrival that has none. When neither
  // side has one, the recorded arrival stays.
  const Case cases[] = {
      {"a", "2024-05-01T09:00:00.000Z", true},  {"a", "2024-05-01T10:00:00.000Z", false},
      {"a", "2024-05-01T11:00:00.000Z", false}, {"a", std::nullopt, false},
      {"a", "garbage", false},                  {"b", "2024-05-01T09:00:00.000Z", true},
      {"b", std::nullopt, false},               {"c", "2024-05-01T09:00:00.000Z", true},
      {"c", "also garbage", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.is_earlier(c.ref, c.sent_at), c.earlier) << c.ref << " " << c.sent_at.value_or("(none)");
  }
}

TEST(EnvelopeIndex, RecordingAnArrivalKeepsTheFirstOne) {
  EnvelopeIndex index;
  index.record_arrival("a", "gmail", "m1", "2024-05-01T10:00:00.000Z");
  EXPECT_TRUE(index.is_first_source("a", "gmail", "m1"));
  // The same message refreshes its time, even to a later one.
  index.record_arrival("a", "gmail", "m1", "2024-05-01T12:00:00.000Z");
  EXPECT_EQ(*index.first_arrival("a"), (FirstArrival{"gmail", "m1", "2024-05-01T12:00:00.000Z"}));
  // Another message replaces it only when strictly earlier.
  index.record_arrival("a", "gmail", "m2", "2024-05-01T12:00:00.000Z");
  EXPECT_TRUE(index.is_first_source("a", "gmail", "m1"));
  // 11:00 is later than the time first recorded, 10:00, but earlier than the refreshed 12:00. The
  // comparison uses the refreshed time, so this arrival takes over.
  index.record_arrival("a", "imap", "m1", "2024-05-01T11:00:00.000Z");
  EXPECT_TRUE(index.is_first_source("a", "imap", "m1"));
  // The id is still m1, but a source matches only when the provider agrees too.
  EXPECT_FALSE(index.is_first_source("a", "gmail", "m1"));
  // Every arrival leads its message back to the artifact.
  EXPECT_EQ(index.artifact_for_source("gmail", "m2"), "a");
  EXPECT_EQ(index.artifact_for_source("gmail", "m9"), std::nullopt);
  // An unknown artifact simply has no first source; the question is answered with false.
  EXPECT_FALSE(index.is_first_source("zzz", "gmail", "m1"));
  // Source identities compare as exact bytes: another letter case is another message.
  EXPECT_EQ(index.artifact_for_source("gmail", "M2"), std::nullopt);
  EXPECT_FALSE(index.is_first_source("a", "imap", "M1"));
  EXPECT_FALSE(index.is_first_source("a", "IMAP", "m1"));
}

/// Writes one envelope row per (artifact, provider, id, sent_at) through the real writer.
void write_envelope(testing::TestRuntime& rt, std::string ref, std::string id, std::string sent_at) {
  EnvelopeItem item;
  item.artifact_ref = std::move(ref);
  item.values.sent_at = std::move(sent_at);
  item.values.source = MailSource{"gmail", std::move(id), std::nullopt};
  // A failed assertion here returns from this helper only, and the calling test goes on.
  ASSERT_TRUE(write_envelope_rows(rt.runtime(), std::span<const EnvelopeItem>(&item, 1)));
}

TEST(EnvelopeIndex, TheCachedIndexAnswersAsAFullBuildDoes) {
  testing::TestRuntime rt;
  EnvelopeIndexCache cache;
  // m4 is never written and m5 only reaches an overlay, so the comparison also covers messages
  // that both indexes must not find.
  const std::vector<std::pair<std::string, std::string>> pairs = {{"gmail", "m1"}, {"gmail", "m2"}, {"gmail", "m3"},
                                                                  {"gmail", "m4"}, {"gmail", "m5"}};
  auto same_answers = [&](const EnvelopeIndex& cached, const EnvelopeIndex& full) {
    for (const auto& [provider, id] : pairs) {
      EXPECT_EQ(cached.artifact_for_source(provider, id), full.artifact_for_source(provider, id)) << id;
    }
    for (std::string_view ref : {"d2:artifact:a", "d2:artifact:b", "d2:artifact:c"}) {
      const FirstArrival* c = cached.first_arrival(ref);
      const FirstArrival* f = full.first_arrival(ref);
      // first_arrival gives null for an artifact without arrivals. Both sides must agree on that
      // before either pointer is read.
      ASSERT_EQ(c == nullptr, f == nullptr) << ref;
      if (c != nullptr) {
        EXPECT_EQ(*c, *f) << ref;
      }
    }
  };

  // The cache is asked once after this single row, so that the later calls have to bring an
  // existing index up to date. Otherwise the next comparison would only test a first build.
  write_envelope(rt, "d2:artifact:a", "m1", "2024-05-01T10:00:00.000Z");
  (void)cache.current(rt.log());
  // A second arrival, earlier: the first arrival of a moves to m2.
  write_envelope(rt, "d2:artifact:a", "m2", "2024-05-01T09:00:00.000Z");
  write_envelope(rt, "d2:artifact:b", "m3", "2024-05-01T09:00:00.000Z");
  same_answers(cache.current(rt.log()), envelope_index(rt.log()));
  EXPECT_EQ(cache.current(rt.log()).first_arrival("d2:artifact:a")->source_id, "m2");

  // A delivery row outranks the envelope of its message, and a new version of it
  // retires the pair of the old one.
  std::vector<DeliveryItem> deliveries = {{"d2:artifact:c", {"gmail", "m3", std::nullopt, std::nullopt, std::nullopt}}};
  // The envelope of m3 names artifact b and this row names c. The delivery row wins, even without
  // a time.
  ASSERT_TRUE(write_delivery_rows(rt.runtime(), deliveries));
  same_answers(cache.current(rt.log()), envelope_index(rt.log()));
  EXPECT_EQ(cache.current(rt.log()).artifact_for_source("gmail", "m3"), "d2:artifact:c");
  // The message is the same, so the row key is too, and the write below replaces the old version.
  // The cache must then forget that m3 led to c.
  deliveries[0].artifact_ref = "d2:artifact:a";
  ASSERT_TRUE(write_delivery_rows(rt.runtime(), deliveries));
  same_answers(cache.current(rt.log()), envelope_index(rt.log()));
  EXPECT_EQ(cache.current(rt.log()).artifact_for_source("gmail", "m3"), "d2:artifact:a");

  // An overlay's arrivals never reach the cache.
  {
    // The overlay answers from its own arrivals and from the index beneath it: m5 is found in the
    // overlay, m1 below. The April time is earlier than that of m3, so m5 becomes the first
    // arrival of b, but only here.
    EnvelopeIndex overlay(cache.current(rt.log()), nullptr);
    overlay.record_arrival("d2:artifact:b", "gmail", "m5", "2024-04-01T00:00:00.000Z");
    EXPECT_EQ(overlay.artifact_for_source("gmail", "m5"), "d2:artifact:b");
    EXPECT_EQ(overlay.first_arrival("d2:artifact:b")->source_id, "m5");
    EXPECT_EQ(overlay.artifact_for_source("gmail", "m1"), "d2:artifact:a");
  }
  EXPECT_EQ(cache.current(rt.log()).artifact_for_source("gmail", "m5"), std::nullopt);
  EXPECT_EQ(cache.current(rt.log()).first_arrival("d2:artifact:b")->source_id, "m3");

  // Another ledger starts the cache afresh.
  testing::TestRuntime other;
  // m1 was found in the first log, but this one holds no rows, so nothing may carry over from one
  // log to the next.
  EXPECT_EQ(cache.current(other.log()).artifact_for_source("gmail", "m1"), std::nullopt);
}

}  // namespace
}  // namespace ovik_kl::d2
