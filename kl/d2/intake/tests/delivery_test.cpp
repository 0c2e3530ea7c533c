/*
 * Follows a mail's arrival from envelope values to a stored artifact-delivery row and back to an
 * artifact's list of further arrivals. The first two tests work on plain values: the record taken
 * from an envelope, and the row key hashed from provider and message id. The last two write
 * through a TestRuntime and read the rows back from its log index, so the order of the writes
 * decides what the later checks see.
 */
#include "kl/d2/intake/delivery.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// Hashes with OpenSSL directly, so the expected key does not depend on the code under test. Each
// byte gives two lower-case digits, high half first: 0x0a becomes "0a".
std::string sha256_hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : digest) {
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

TEST(Delivery, TheRecordOfAMailsEnvelope) {
  EnvelopeValues values;
  values.sent_at = "2024-05-01T12:00:00+02:00";
  values.thread_key = "t1";
  values.source = MailSource{"gmail", "m1", "th1"};
  values.participants = std::vector<Participant>{{"a@example.com", AddressHeader::from}};
  // The offset is removed to reach UTC and milliseconds are filled in: 12:00 at +02:00 becomes
  // 10:00:00.000Z.
  EXPECT_EQ(delivery_from_envelope(values),
            (ArtifactDelivery{"gmail", "m1", "2024-05-01T10:00:00.000Z", "t1", "th1"}));
  values.sent_at = "2025-03-07T14:05:09-02:30";
  // A negative offset is added, minutes included: 14:05:09 plus 2:30 gives 16:35:09.
  EXPECT_EQ(delivery_from_envelope(values),
            (ArtifactDelivery{"gmail", "m1", "2025-03-07T16:35:09.000Z", "t1", "th1"}));
  values.sent_at.reset();
  EXPECT_EQ(delivery_from_envelope(values), (ArtifactDelivery{"gmail", "m1", std::nullopt, "t1", "th1"}));
  // A time that cannot be parsed counts as a missing one. The record is still made, just without
  // sent_at.
  values.sent_at = "last tuesday";
  values.source->thread_id.reset();
  EXPECT_EQ(delivery_from_envelope(values), (ArtifactDelivery{"gmail", "m1", std::nullopt, "t1", std::nullopt}));
  // Without a source there is no message identity to key a row by, so there is no record at all.
  values.source.reset();
  EXPECT_EQ(delivery_from_envelope(values), std::nullopt);
}

TEST(Delivery, TheKeyHashesTheCanonicalMessageIdentity) {
  // The hashed text is JSON with id before provider and the quote escaped. Another field order or
  // escaping would give the same message another key, and its earlier rows would no longer be
  // found under it.
  EXPECT_EQ(delivery_key("gmail", "m\"1"), "d2:artifact-delivery:" + sha256_hex(R"({"id":"m\"1","provider":"gmail"})"));
  EXPECT_NE(delivery_key("gmail", "m1"), delivery_key("imap", "m1"));
}

TEST(Delivery, RowsAreWrittenOnlyWhenTheArrivalChanged) {
  testing::TestRuntime rt;
  std::vector<DeliveryItem> items = {{"d2:artifact:a", {"gmail", "m1", "2024-05-01T10:00:00.000Z", "t1", std::nullopt}}};
  auto written = write_delivery_rows(rt.runtime(), items);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 1u);
  const std::string key = delivery_key("gmail", "m1");
  // Queries the index afresh on each call, so later checks see the rows added since. The newest
  // version comes last.
  auto history = [&] { return rt.log().index().rows_for_key(key); };
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(testing::written_text(*history()[0]),
            "{\"_key\":\"" + key +
                "\",\"_schema\":\"artifact-delivery\",\"_version\":1,\"_projection_version\":1,\"_actor\":\"" +
                rt.actor_id() +
                "\",\"_created_at\":\"2024-01-15T10:00:00.000Z\",\"_intent_id\":\"d2-artifact-delivery\","
                "\"_epistemic\":\"derived\",\"artifact_ref\":\"d2:artifact:a\",\"source_provider\":\"gmail\","
                "\"source_id\":\"m1\",\"sent_at\":\"2024-05-01T10:00:00.000Z\",\"thread_key\":\"t1\"}");

  // The stored row already says the same, so nothing is written and the count is zero.
  EXPECT_EQ(*write_delivery_rows(rt.runtime(), items), 0u);
  // The key covers only provider and id, so a changed thread key adds a version under the same
  // key.
  items[0].delivery.thread_key = "t2";
  EXPECT_EQ(*write_delivery_rows(rt.runtime(), items), 1u);
  // Another artifact for the same message: a new version even with the same record.
  items[0].artifact_ref = "d2:artifact:b";
  EXPECT_EQ(*write_delivery_rows(rt.runtime(), items), 1u);
  ASSERT_EQ(history().size(), 3u);
  EXPECT_EQ(fsl::row_field_text(*history()[2], "artifact_ref"), "d2:artifact:b");
}

TEST(Delivery, AnArtifactsOtherArrivalsAreSortedAndNotRepeated) {
  testing::TestRuntime rt;
  // The envelope: message m1, with m2 as a further envelope arrival.
  std::vector<EnvelopeItem> envelopes(2);
  envelopes[0].artifact_ref = "d2:artifact:a";
  envelopes[0].values.sent_at = "2024-05-01T09:00:00Z";
  envelopes[0].values.source = MailSource{"gmail", "m1", std::nullopt};
  // Copied once the first item is filled in, so both share the artifact ref and differ only in
  // time and message.
  envelopes[1] = envelopes[0];
  envelopes[1].values.sent_at = "2024-05-01T11:00:00Z";
  envelopes[1].values.source = MailSource{"gmail", "m2", std::nullopt};
  ASSERT_TRUE(write_envelope_rows(rt.runtime(), std::span<const EnvelopeItem>(&envelopes[0], 1)));
  ASSERT_TRUE(write_envelope_rows(rt.runtime(), std::span<const EnvelopeItem>(&envelopes[1], 1)));
  std::vector<DeliveryItem> items = {
      {"d2:artifact:a", {"gmail", "m1", std::nullopt, std::nullopt, std::nullopt}},  // the envelope's own
      {"d2:artifact:a", {"gmail", "m2", std::nullopt, std::nullopt, std::nullopt}},  // an envelope arrival
      {"d2:artifact:a", {"gmail", "m4", "2024-05-01T10:00:00.000Z", std::nullopt, std::nullopt}},
      {"d2:artifact:a", {"gmail", "m3", "2024-05-01T10:00:00.000Z", std::nullopt, std::nullopt}},
      {"d2:artifact:a", {"gmail", "m5", std::nullopt, std::nullopt, std::nullopt}},
      {"d2:artifact:z", {"gmail", "m6", std::nullopt, std::nullopt, std::nullopt}},
  };
  ASSERT_TRUE(write_delivery_rows(rt.runtime(), items));
  std::vector<std::string> ids;
  for (const ArtifactDelivery& d : delivery_of_artifact(rt.log().index(), "d2:artifact:a")) ids.push_back(d.source_id);
  // m1 is left out as the envelope's own arrival and m6 belongs to another artifact. m5 has no
  // time and sorts first; m3 and m4 tie at 10:00 and go by id, although m4 was given first. m2
  // comes last and once, placed by the 11:00 of its envelope arrival, since its delivery row has
  // no time.
  EXPECT_EQ(ids, (std::vector<std::string>{"m5", "m3", "m4", "m2"}));
}

}  // namespace
}  // namespace ovik_kl::d2
