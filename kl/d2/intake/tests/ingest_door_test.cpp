/*
 * Runs whole batches of mail through the ingest door and checks the receipt, the ledger rows and
 * the door's state afterwards. A batch opens the container of its source, attaches each mail as an
 * artifact and writes the rows derived from it: addresses, triage, envelope and, for some repeated
 * arrivals, a delivery. The content decides which artifact a mail belongs to, and its message id
 * and send time decide which arrival the envelope describes. Many tests ingest twice and look only
 * at the rows added by the second call, so the position noted between the calls matters.
 */
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/d2/served/served_access.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/d2/intake/addresses.hpp"
#include "kl/d2/intake/delivery.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/intake/triage.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/tests/support/door_runtime.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"
#include "kl/runtime/intents.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;
using testing::DoorRuntime;

// Key of the container in which a batch without a source must land. It is written out in full, so
// a change in how the key is derived shows up as a missing row.
constexpr std::string_view kUnknownContainer =
    "d2:prospect:9c143297b373a7b766c9ed862eb07ddba49eac747d0dc61c90e3ac375704129b";

// The same number gives the same bytes and so the same artifact; another number gives another
// artifact. Tests use this to make redeliveries on purpose.
std::string mail_text(int n) {
  return "From: Jane <jane@example.com>\nTo: owner@example.com\nSubject: Plan " + std::to_string(n) +
         "\n\nHello number " + std::to_string(n) + ".\n";
}

// The thread key varies with the last argument, while the source's own thread id stays "th-1", so
// the two can be told apart in the written rows.
IngestMail gmail_mail(std::string content, std::string id, std::string sent_at, std::string thread = "t1") {
  EnvelopeValues values;
  values.sent_at = std::move(sent_at);
  values.thread_key = std::move(thread);
  values.source = MailSource{"gmail", std::move(id), "th-1"};
  values.participants = std::vector<Participant>{{"jane@example.com", AddressHeader::from}};
  return make_ingest_mail("mail", std::nullopt, std::move(content), std::move(values));
}

std::vector<fsl::SharedRow> rows_of(DoorRuntime& rt, std::string_view kind) {
  return fsl::rows_of_schema(rt.log().index(), kind);
}

/// The rows written after the first `from`, each as its key.
std::vector<std::string> keys_after(DoorRuntime& rt, std::size_t from) {
  // `from` is a row count taken before the step under test. If nothing was added since, the loop
  // does not run and the list is empty.
  std::vector<std::string> keys;
  const auto& rows = rt.log().rows();
  for (std::size_t i = from; i < rows.size(); ++i) keys.emplace_back(fsl::row_key(*rows[i]));
  return keys;
}

// A repeated ingest may still append rows under other keys, so the tests ask for new "d2:" keys
// instead of an unchanged row count. `rfind` with position 0 matches only at the start of the key.
bool any_d2_row(const std::vector<std::string>& keys) {
  return std::any_of(keys.begin(), keys.end(), [](const std::string& key) { return key.rfind("d2:", 0) == 0; });
}

TEST(IngestDoor, AnUnnamedSourceFilesIntoTheUnknownContainer) {
  DoorRuntime rt;
  IngestBatch batch;
  batch.mails.push_back(gmail_mail(mail_text(1), "m1", "2024-05-01T10:00:00Z"));
  auto receipt = ingest_batch(rt.runtime(), rt.door(), batch);
  ASSERT_TRUE(receipt) << receipt.error();
  // One mail accepted and every other counter zero; the last member is the ledger head after the
  // batch. The next check ties that head to the sequence number of the last row, so a head read
  // before the final write would fail.
  EXPECT_EQ(*receipt, (IngestReceipt{"unknown", 1, 0, 0, 0, 0, rt.log().count()}));
  EXPECT_EQ(receipt->head, fsl::row_seq(*rt.log().rows().back()));

  auto container = fsl::latest_row_by_key(rt.log().index(), kUnknownContainer);
  ASSERT_TRUE(container);
  EXPECT_EQ(fsl::row_field_text(*container, "name"), "unknown: workspace");
  EXPECT_EQ(fsl::row_field_text(*container, "status"), "workspace");

  // The four per-mail rows, one each, for the one artifact.
  for (std::string_view kind : {"artifact-addresses", "artifact-triage", "artifact-envelope"}) {
    EXPECT_EQ(rows_of(rt, kind).size(), 1u) << kind;
  }
  // A first arrival is described by the envelope itself and needs no delivery row.
  EXPECT_TRUE(rows_of(rt, kDeliveryKind).empty());
  fsl::RowView envelope = *rows_of(rt, kEnvelopeKind).front();
  // The send time was given without milliseconds, and the stored row has the normalized form.
  EXPECT_EQ(fsl::row_field_text(envelope, "sent_at"), "2024-05-01T10:00:00.000Z");
  EXPECT_EQ(fsl::row_version(envelope), 2u);

  // The batch is owed its follow-ups, and no ingest stays in flight.
  DoorState state = rt.door().state();
  // The two go together: a finished batch leaves follow-up work queued, but the count of running
  // ingests must be back at zero.
  EXPECT_TRUE(state.queued);
  EXPECT_EQ(state.ingest_in_flight, 0u);
  EXPECT_EQ(rt.door().door_status().queued, 1u);
}

// The door registers the recognition schemas once for the four writers of a batch, which
// then register nothing themselves: every schema they write under stands registered
// once on the ledger, before the batch's first address row, and every writer wrote.
TEST(IngestDoor, TheRowsOfABatchStandAfterTheRegistrationOfEverySchemaTheyUse) {
  DoorRuntime rt;
  IngestBatch batch;
  batch.mails.push_back(gmail_mail(mail_text(1), "m1", "2024-05-01T10:00:00Z"));
  // Same text, other message id and a later time: without this second mail the delivery writer
  // would have nothing to write and its schema would go untested.
  batch.mails.push_back(gmail_mail(mail_text(1), "m2", "2024-05-02T10:00:00Z"));  // a delivery row too
  auto receipt = ingest_batch(rt.runtime(), rt.door(), batch);
  ASSERT_TRUE(receipt) << receipt.error();
  ASSERT_EQ(rows_of(rt, kDeliveryKind).size(), 1u);

  // Starts at 0, so the list covers the whole ledger, including rows from before the batch.
  const std::vector<std::string> keys = keys_after(rt, 0);
  const auto first_address = std::find_if(keys.begin(), keys.end(), [](const std::string& key) {
    return key.rfind(kAddressesKeyPrefix, 0) == 0;
  });
  // The position checks below mean something only if an address row exists; with the end iterator,
  // every key found would count as earlier.
  ASSERT_NE(first_address, keys.end());
  for (const core::schemas::SchemaDefinition* definition : recognition_schema_table()) {
    const std::string key = core::schemas::registration_row_key(definition->type, definition->version);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 1) << key;
    // Compares positions in the list. A missing key yields the end iterator, which is not before
    // the first address row, so absence fails here as well.
    EXPECT_LT(std::find(keys.begin(), keys.end(), key), first_address) << key;
    EXPECT_NE(rt.log().registry().contains(definition->type, definition->version), nullptr) << key;
  }
  // A writer that silently wrote nothing would still pass the order checks, so each kind must have
  // at least one row.
  for (std::string_view kind : {kAddressesKind, kTriageKind, kFormKind, kEnvelopeKind, kDeliveryKind}) {
    EXPECT_FALSE(rows_of(rt, kind).empty()) << kind;
  }
}

TEST(IngestDoor, TheSameMessageAgainIsADuplicateAndChangesNoRow) {
  DoorRuntime rt;
  IngestBatch batch;
  batch.source = "gmail:owner@example.com";
  batch.mails.push_back(gmail_mail(mail_text(1), "m1", "2024-05-01T10:00:00Z"));
  ASSERT_TRUE(ingest_batch(rt.runtime(), rt.door(), batch));
  // Taken between the two calls, so that only rows of the repeated batch are inspected.
  const std::size_t before = rt.log().rows().size();
  auto again = ingest_batch(rt.runtime(), rt.door(), batch);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->accepted, 0u);
  EXPECT_EQ(again->duplicates, 1u);
  // Same text and same message id is a duplicate; a redelivery needs the same text under another
  // id.
  EXPECT_EQ(again->redelivered, 0u);
  EXPECT_FALSE(any_d2_row(keys_after(rt, before)));

  // A line without a source identity is attached again idempotently: a duplicate too.
  IngestBatch lines;
  // With empty envelope values there is no message id to recognize, so the repeat can be found
  // only through the attach itself.
  lines.mails.push_back(make_ingest_mail("line", "l1", "plain text", {}));
  ASSERT_TRUE(ingest_batch(rt.runtime(), rt.door(), lines));
  const std::size_t after_lines = rt.log().rows().size();
  auto line_again = ingest_batch(rt.runtime(), rt.door(), lines);
  ASSERT_TRUE(line_again);
  EXPECT_EQ(line_again->duplicates, 1u);
  EXPECT_FALSE(any_d2_row(keys_after(rt, after_lines)));
}

TEST(IngestDoor, TheSameTextUnderAnotherMessageIsARedelivery) {
  DoorRuntime rt;
  IngestBatch first;
  first.mails.push_back(gmail_mail(mail_text(1), "m1", "2024-05-01T10:00:00Z"));
  ASSERT_TRUE(ingest_batch(rt.runtime(), rt.door(), first));

  IngestBatch second;
  // 11:00 at +01:00 is 10:00 UTC, the same instant as the first arrival. The tie leaves the
  // envelope with m1, and the delivery row below must show the converted time.
  second.mails.push_back(gmail_mail(mail_text(1), "m2", "2024-05-01T11:00:00+01:00", "t2"));
  auto receipt = ingest_batch(rt.runtime(), rt.door(), second);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->redelivered, 1u);
  EXPECT_EQ(receipt->accepted, 0u);
  auto deliveries = rows_of(rt, kDeliveryKind);
  ASSERT_EQ(deliveries.size(), 1u);
  const std::string artifact = fsl::row_field_text(*rows_of(rt, kEnvelopeKind).front(), "artifact_ref");
  // The delivery row is keyed by provider and message id, so one message maps to one row however
  // often it arrives.
  EXPECT_EQ(fsl::row_key(*deliveries[0]), delivery_key("gmail", "m2"));
  // Cuts off the text before `artifact_ref`, so the comparison covers only the delivery's own
  // fields and their order.
  EXPECT_EQ(testing::written_text(*deliveries[0]).substr(testing::written_text(*deliveries[0]).find("\"artifact_ref\"")),
            "\"artifact_ref\":\"" + artifact +
                "\",\"source_provider\":\"gmail\",\"source_id\":\"m2\",\"sent_at\":\"2024-05-01T10:00:00.000Z\","
                "\"thread_key\":\"t2\",\"source_thread_id\":\"th-1\"}");
  // The envelope still describes the first arrival.
  EXPECT_EQ(artifact_envelope(rt.log().index(), artifact)->source_id, "m1");

  // Asking again: the delivery's message is known now and its row is not rewritten.
  const std::size_t before = rt.log().rows().size();
  auto again = ingest_batch(rt.runtime(), rt.door(), second);
  ASSERT_TRUE(again);
  // The repeat still counts as redelivered and not as a duplicate, because the message is known
  // from a delivery and is not the one the envelope describes.
  EXPECT_EQ(again->redelivered, 1u);
  EXPECT_FALSE(any_d2_row(keys_after(rt, before)));
}

TEST(IngestDoor, AnEarlierSentArrivalBecomesTheEnvelope) {
  DoorRuntime rt;
  IngestBatch batch;
  // All three mails carry one text, sent at 10:00, 09:00 and 11:00. The first creates the artifact
  // and its envelope, the second is earlier and takes the envelope over, and the third is later
  // and becomes a delivery.
  batch.mails.push_back(gmail_mail(mail_text(1), "m1", "2024-05-01T10:00:00Z"));
  batch.mails.push_back(gmail_mail(mail_text(1), "m2", "2024-05-01T09:00:00Z"));
  batch.mails.push_back(gmail_mail(mail_text(1), "m3", "2024-05-01T11:00:00Z"));
  auto receipt = ingest_batch(rt.runtime(), rt.door(), batch);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->accepted, 1u);
  EXPECT_EQ(receipt->redelivered, 2u);
  const std::string artifact = fsl::row_field_text(*rows_of(rt, kEnvelopeKind).front(), "artifact_ref");
  EXPECT_EQ(artifact_envelope(rt.log().index(), artifact)->source_id, "m2");
  auto deliveries = rows_of(rt, kDeliveryKind);
  // Only m3 has a delivery row. The displaced m1 gets none; its arrival was already recorded as an
  // envelope row.
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(fsl::row_field_text(*deliveries[0], "source_id"), "m3");
}

TEST(IngestDoor, ALargeMailIsStoredWholeAndItsRowsAreReadFromTheMailAndFromItsStoredRow) {
  // Past what a writer keeps of a buffer between rows; the third arrival is known by its
  // message id and earlier than the envelope, so its rows are made from the stored row.
  std::string text = mail_text(1);
  while (text.size() < (std::size_t{3} << 20)) text += "A long report line with \"quotes\", \u00e9t\u00e9 and a tab\t.\n";
  DoorRuntime rt;
  // Three separate batches. m1 at 10:00 creates the artifact, m2 at 11:00 is a later delivery, and
  // m2 again at 09:00 is now the earliest, so it must end up as the envelope.
  for (const auto& [id, sent_at] : {std::pair{"m1", "2024-05-01T10:00:00Z"}, std::pair{"m2", "2024-05-01T11:00:00Z"},
                                    std::pair{"m2", "2024-05-01T09:00:00Z"}}) {
    IngestBatch batch;
    batch.mails.push_back(gmail_mail(text, id, sent_at));
    ASSERT_TRUE(ingest_batch(rt.runtime(), rt.door(), batch));
  }
  const auto artifacts = rows_of(rt, "artifact");
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(fsl::row_field_text(*artifacts[0], "raw_content"), text);
  const std::string artifact(fsl::row_key(*artifacts[0]));
  EXPECT_EQ(artifact_envelope(rt.log().index(), artifact)->source_id, "m2");
  // The address and triage rows written from the stored row say what those from the
  // mail said: the members after the provenance, up to the chain's.
  auto said = [](const fsl::SharedRow& row) {
    const std::string written = testing::written_text(*row);
    // Skips the leading members, which may differ between two writes of the same content. If the
    // text has no `_epistemic`, `substr` throws and the test fails. If it has no `_seq`, the count
    // becomes very large and the rest of the text is taken.
    const std::size_t from = written.find("\"_epistemic\"");
    return written.substr(from, written.find(",\"_seq\"") - from);
  };
  for (std::string_view kind : {kAddressesKind, kTriageKind}) {
    const auto rows = rows_of(rt, kind);
    ASSERT_EQ(rows.size(), 1u) << kind;
    const auto history = rt.log().index().rows_for_key(fsl::row_key(*rows[0]));
    // Compares the newest row under the key with the first, so a row derived from stored text must
    // not differ from one derived from the incoming mail.
    EXPECT_EQ(said(history.back()), said(history.front())) << kind;
  }

  // Every row is in the file exactly as it is stringified, in order.
  std::string lines;
  for (const fsl::SharedRow& row : rt.log().rows()) lines += js::js_stringify(*row) + "\n";
  // Compared inside EXPECT_TRUE, so a mismatch is reported without printing megabytes of text. The
  // check covers content, order and the newline after each row.
  EXPECT_TRUE(ovik_kl::testing::read_file(rt.log().path()) == lines);
}

TEST(IngestDoor, AMailAttachedAgainAfterItsArtifactWasEditedIsReadAsTheMail) {
  // The door lets a new mail's text go into its attach intent and reads the rows' text
  // back from the artifact's rows: from the attach's own row, not from a later edit.
  DoorRuntime rt;
  IngestBatch first;
  first.mails.push_back(gmail_mail(mail_text(1), "m1", "2024-05-01T10:00:00Z"));
  ASSERT_TRUE(ingest_batch(rt.runtime(), rt.door(), first));
  // Read before the edit, so the artifact's key and its container ref come from the row that the
  // attach wrote.
  const auto attached = rows_of(rt, "artifact");
  ASSERT_EQ(attached.size(), 1u);
  const std::string artifact(fsl::row_key(*attached[0]));
  boost::json::object edit;
  edit.emplace("target_id", artifact);
  edit.emplace("prospect_ref", fsl::row_field_text(*attached[0], "prospect_ref"));
  // The edit changes the sender as well as the body. Any row later derived from the edited text
  // would therefore contain Bob's address, which the last loop looks for.
  edit.emplace("raw_content", "From: Bob <bob@example.com>\nTo: owner@example.com\nSubject: Edited\n\nNew text.\n");
  auto edited = engine::submit_intent(rt.runtime(), "d2.edit-artifact", std::move(edit), "owner");
  ASSERT_TRUE(edited && edited->outcome.is_answered());

  // An earlier arrival under another message id, which the source classes: the attach is
  // idempotent, and the mail's triage is written again from its text.
  IngestBatch again;
  // 09:00 is earlier than m1's 10:00, so this arrival takes over the envelope, although its text
  // adds no new artifact.
  again.mails.push_back(gmail_mail(mail_text(1), "m0", "2024-05-01T09:00:00Z"));
  // Set on the finished mail, since `gmail_mail` has no parameter for it. This class is what gives
  // the triage something new to record.
  again.mails.back().envelope.caller_class = CallerClass::not_bulk;
  auto receipt = ingest_batch(rt.runtime(), rt.door(), again);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->redelivered, 1u);
  EXPECT_EQ(artifact_envelope(rt.log().index(), artifact)->source_id, "m0");
  const auto triage = rt.log().index().rows_for_key(triage_key(artifact));
  // One triage row from the first ingest and one from this one; the size is asserted before the
  // newest row is read.
  ASSERT_EQ(triage.size(), 2u);
  // The evidence quotes the sender of the mail as it arrived, which shows that the second triage
  // did not read the edited text.
  EXPECT_EQ(fsl::row_field_text(*triage.back(), "evidence"), "From: Jane <jane@example.com>");
  for (std::string_view kind : {kAddressesKind, kTriageKind}) {
    for (const fsl::SharedRow& row : rows_of(rt, kind)) {
      EXPECT_EQ(testing::written_text(*row).find("bob@example.com"), std::string::npos) << kind;
    }
  }
}

TEST(IngestDoor, DroppedEnvelopeValuesAreSummedAndWarnedOnce) {
  DoorRuntime rt;
  // Has to exist before the ingest runs, or the warning would be logged with nothing listening.
  ovik_kl::testing::LogCapture capture("ovik_kl::d2::ingest_door");
  IngestBatch batch;
  for (int n : {1, 2, 3}) batch.mails.push_back(gmail_mail(mail_text(n), "m" + std::to_string(n), "2024-05-01T10:00:00Z"));
  // The counts are set by hand, since the values built by `gmail_mail` are well formed. The
  // receipt must report 1 + 0 + 2 = 3.
  batch.mails[0].dropped_values = 1;
  batch.mails[1].dropped_values = 0;
  batch.mails[2].dropped_values = 2;
  auto receipt = ingest_batch(rt.runtime(), rt.door(), batch);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->envelope_rejected, 3u);
  // The first mail's artifact, found by its text.
  std::string first;
  // The warning names the mail by its artifact key, which is known only after the ingest, so it is
  // looked up through the stored text.
  for (const auto& row : rows_of(rt, "artifact")) {
    if (fsl::row_field_text(*row, "raw_content") == mail_text(1)) first = std::string(fsl::row_key(*row));
  }
  std::vector<std::string> warnings;
  for (const auto& line : capture.lines()) {
    // Keeps warnings only, so messages logged at other levels do not disturb the exact comparison
    // below.
    if (line.level == spdlog::level::warn) warnings.push_back(line.text);
  }
  // The list must hold exactly one line: one warning for the batch with the summed count, not one
  // for each mail that lost values.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "d2 ingest: unknown dropped 3 envelope value(s) it could not parse in this batch; first mail " +
                          first}));
}

TEST(IngestDoor, APunctuationOnlyProjectRefusesTheBatchBeforeAnyWrite) {
  // Runs once on a ledger without the source's container and once with it, because opening an
  // existing container takes a different path that could also write.
  for (bool known_source : {false, true}) {
    SCOPED_TRACE(known_source);
    DoorRuntime rt;
    if (known_source) {
      // The container exists already: even its idempotent opening would leave a row.
      IngestBatch earlier;
      earlier.mails.push_back(gmail_mail(mail_text(0), "m0", "2024-05-01T09:00:00Z"));
      ASSERT_TRUE(ingest_batch(rt.runtime(), rt.door(), earlier));
    }
    // The file's bytes are compared, not the row count, so any append at all would be noticed.
    const std::string file_before = ovik_kl::testing::read_file(rt.log().path());
    IngestBatch batch;
    batch.owner_handles = {"owner@example.com"};
    // The usable project stands first on purpose. If names were checked one by one while projects
    // were opened, Harbor would already be written when "!!!" is refused.
    batch.tracked_projects = {{"Harbor", ""}, {"!!!", ""}};
    batch.mails.push_back(gmail_mail(mail_text(1), "m1", "2024-05-01T10:00:00Z"));
    auto receipt = ingest_batch(rt.runtime(), rt.door(), batch);
    ASSERT_FALSE(receipt);
    EXPECT_EQ(receipt.error(), "Error: trackProjectByLabel: '!!!' has no usable name (blank or punctuation-only)");
    EXPECT_EQ(ovik_kl::testing::read_file(rt.log().path()), file_before);
    EXPECT_FALSE(fsl::latest_row_by_key(rt.log().index(), "d2:project:harbor"));
    DoorState state = rt.door().state();
    // The refusal must also release the ingest count, or the door would look busy from then on.
    EXPECT_EQ(state.ingest_in_flight, 0u);
  }
}

// Covers several ways for bytes to be invalid UTF-8, each in a different field. A lone 0xFF
// becomes one replacement character, the pair C0 80 becomes two, an encoded surrogate such as ED
// A0 80 becomes three, and a four-byte character cut off after three bytes becomes one.
TEST(IngestDoor, TextThatIsNotUtf8IsStoredWithReplacementCharacters) {
  DoorRuntime rt;
  EnvelopeValues values;
  values.sent_at = "2024-05-01T10:00:00Z";
  values.participants = std::vector<Participant>{{"Ja\xC0\x80ne <jane@example.com>", AddressHeader::from}};
  // The literal is split because a hex escape takes in every hex digit that follows; unsplit, the
  // 1 would become part of the escape.
  values.source = MailSource{"gmail", "m\xFF" "1", std::nullopt};
  IngestBatch batch;
  batch.owner_handles = {"owner@example.com", "b\xED\xA0\x80ss@example.com"};
  batch.mails.push_back(make_ingest_mail("mail", std::string("Plan \xFF"),
                                         "From: Jane <jane@example.com>\nSubject: \xED\xA0\x80\n\nBody \xFF \xC0\x80.\n",
                                         std::move(values)));
  // A mail built without make_ingest_mail is repaired at the door too.
  IngestMail direct;
  // The fields are filled directly, so the repair done while building a mail is skipped and the
  // door has to do it.
  direct.kind = "mail";
  direct.content = "second \xF0\x9F\x98";
  direct.envelope.thread_key = "t\xFF";
  batch.mails.push_back(std::move(direct));

  auto receipt = ingest_batch(rt.runtime(), rt.door(), batch);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->accepted, 2u);
  auto artifacts = rows_of(rt, "artifact");
  ASSERT_EQ(artifacts.size(), 2u);
  EXPECT_EQ(fsl::row_field_text(*artifacts[0], "raw_content"),
            "From: Jane <jane@example.com>\nSubject: \uFFFD\uFFFD\uFFFD\n\nBody \uFFFD \uFFFD\uFFFD.\n");
  EXPECT_EQ(fsl::row_field_text(*artifacts[0], "label"), "Plan \uFFFD");
  // F0 9F 98 is the valid start of a longer character, so the three bytes are replaced together by
  // one mark.
  EXPECT_EQ(fsl::row_field_text(*artifacts[1], "raw_content"), "second \uFFFD");
  std::vector<std::string> envelopes;
  for (const auto& row : rows_of(rt, kEnvelopeKind)) {
    // Passing each row through the envelope reader and its JSON writer leaves out the provenance
    // members, whose values would differ from run to run.
    envelopes.push_back(js::js_stringify(json::value(envelope_row_json(parse_envelope_row(*row)))));
  }
  // Sorted so that the comparison does not depend on the order in which the envelopes were
  // written.
  std::sort(envelopes.begin(), envelopes.end());
  const std::string fffd = "\uFFFD";
  EXPECT_EQ(envelopes, (std::vector<std::string>{
                           R"({"sent_at":"2024-05-01T10:00:00.000Z","participants":[{"handle":"Ja)" + fffd + fffd +
                               R"(ne <jane@example.com>","role":"from"}],"source_provider":"gmail","source_id":"m)" +
                               fffd + R"(1"})",
                           R"({"thread_key":"t)" + fffd + R"("})"}));

  // Opens the file afresh instead of asking the log in memory, so the check covers what was really
  // written to disk.
  auto reopened = fsl::FslLog::open_read_only(rt.log().path());
  ASSERT_TRUE(reopened) << reopened.error().display();
  fsl::FslLog log(std::move(*reopened));
  EXPECT_EQ(log.count(), rt.log().count());
  auto verified = log.verify_chain();
  ASSERT_TRUE(verified);
  // The verifier returns how many rows it checked, so equality with the count means that the chain
  // holds to the last row.
  EXPECT_EQ(*verified, log.count());
}

TEST(IngestDoor, OwnerHandlesCollapseAndAreRecordedOnce) {
  DoorRuntime rt;
  IngestBatch batch;
  batch.source = "gmail";
  // Four handles give two addresses. The first loses its display name, capitals and "+news" tag
  // and then equals the second; the last is no address and is left out. The stored list is sorted,
  // so boss comes before owner.
  batch.owner_handles = {"Owner <Owner+news@Example.com>", "owner@example.com", "boss@example.com", "not an address"};
  auto receipt = ingest_batch(rt.runtime(), rt.door(), batch);
  ASSERT_TRUE(receipt) << receipt.error();
  // An empty batch still queues its follow-ups.
  EXPECT_TRUE(rt.door().state().queued);
  auto prospects = rows_of(rt, "prospect");
  ASSERT_EQ(prospects.size(), 2u);
  // Both rows belong to the one container: the first opens it and the second, read below, adds the
  // handles.
  EXPECT_EQ(fsl::row_key(*prospects[0]), fsl::row_key(*prospects[1]));
  EXPECT_EQ(js::js_stringify(prospects[1]->at("handles")), R"(["boss@example.com","owner@example.com"])");

  const std::size_t before = rt.log().rows().size();
  ASSERT_TRUE(ingest_batch(rt.runtime(), rt.door(), batch));
  // The same handles again give the same list, so no further prospect row is written.
  EXPECT_FALSE(any_d2_row(keys_after(rt, before)));
}

TEST(IngestDoor, EveryFailingWriteEndsTheIngestInFlight) {
  // Count the writes of a clean run first, then fail each of them in turn.
  std::uint64_t writes = 0;
  {
    DoorRuntime rt;
    // Setting up the runtime may write as well, so its writes are subtracted from the count.
    const std::uint64_t start = rt.ops().writes();
    IngestBatch batch;
    batch.owner_handles = {"owner@example.com"};
    batch.tracked_projects = {{"Harbor", "the port"}};
    batch.mails.push_back(gmail_mail(mail_text(1), "m1", "2024-05-01T10:00:00Z"));
    batch.mails.push_back(gmail_mail(mail_text(1), "m2", "2024-05-01T11:00:00Z"));
    ASSERT_TRUE(ingest_batch(rt.runtime(), rt.door(), batch));
    writes = rt.ops().writes() - start;
    // Makes sure that the measured run took the delivery path too, so the count stands for a batch
    // with all its kinds of rows.
    ASSERT_TRUE(rows_of(rt, kDeliveryKind).size() == 1u);
  }
  // The batch's rows reach the file in one write, with one data sync.
  ASSERT_EQ(writes, 1u);
  for (std::uint64_t failing = 0; failing < writes; ++failing) {
    SCOPED_TRACE(failing);
    DoorRuntime rt;
    // The count before the batch, to which the log must return after the failure.
    const std::uint64_t head = rt.runtime().log->count();
    IngestBatch batch;
    batch.owner_handles = {"owner@example.com"};
    batch.tracked_projects = {{"Harbor", "the port"}};
    batch.mails.push_back(gmail_mail(mail_text(1), "m1", "2024-05-01T10:00:00Z"));
    batch.mails.push_back(gmail_mail(mail_text(1), "m2", "2024-05-01T11:00:00Z"));
    // Armed after the runtime is set up and just before the ingest, so that the failure hits a
    // write of the batch.
    rt.ops().fail_write_after(static_cast<std::int64_t>(failing));
    auto receipt = ingest_batch(rt.runtime(), rt.door(), batch);
    ASSERT_FALSE(receipt);
    EXPECT_FALSE(receipt.error().empty());
    DoorState state = rt.door().state();
    EXPECT_EQ(state.ingest_in_flight, 0u);
    // A failed batch must leave no follow-ups queued, unlike an empty batch that succeeds.
    EXPECT_FALSE(state.queued);
    EXPECT_TRUE(state.idle_at);  // the finish re-armed the deadlines
    EXPECT_EQ(rt.door().door_status().queued, 0u);
    // Checks the log in memory as well: rows already added for the batch must be taken back when
    // the file write fails.
    EXPECT_EQ(rt.runtime().log->count(), head);  // none of the batch's rows stays
  }
}

TEST(IngestDoor, TheEngineBodyRefusesWithoutAModelOrADoor) {
  DoorRuntime rt;
  // The null pointer stands for the absent model. The refusal comes back as an error value of its
  // own kind, so callers can tell it from a failed ingest.
  auto keyless = run_ingest_batch(rt.runtime(), nullptr, IngestBatch{});
  ASSERT_FALSE(keyless);
  EXPECT_TRUE(std::holds_alternative<engine::EngineError::Keyless>(keyless.error().error));
  // Address comparison: the lookup must lead to this runtime's own door, whose state the other
  // tests inspect, and not to a second one.
  EXPECT_EQ(surface_ingest_door(rt.runtime()).get(), &rt.door());

  // Without a surface the lookup gives null instead of creating a door, so a caller has to check
  // the result.
  testing::TestRuntime bare;  // no surface attached
  EXPECT_EQ(surface_ingest_door(bare.runtime()), nullptr);
}

TEST(IngestDoor, AThousandMailsInOneCallAndAgainChangeNothing) {
  DoorRuntime rt;
  IngestBatch batch;
  batch.source = "gmail";
  batch.tracked_projects = {{"Harbor", ""}};
  for (int n = 0; n < 1000; ++n) {
    // Each mail has its own text and message id, so none is a repeat within the batch. `n % 50`
    // spreads them over threads t0 to t49, 20 mails each, and all share one send time.
    batch.mails.push_back(gmail_mail(mail_text(n), "m" + std::to_string(n), "2024-05-01T10:00:00Z",
                                     "t" + std::to_string(n % 50)));
  }
  auto receipt = ingest_batch(rt.runtime(), rt.door(), batch);
  ASSERT_TRUE(receipt) << receipt.error();
  EXPECT_EQ(receipt->accepted, 1000u);
  // One envelope row for each artifact, which rules out mails being merged because they share a
  // thread or a send time.
  EXPECT_EQ(rows_of(rt, kEnvelopeKind).size(), 1000u);
  const std::size_t before = rt.log().rows().size();
  auto again = ingest_batch(rt.runtime(), rt.door(), batch);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->duplicates, 1000u);
  // The second pass covers the project and the container as well as the mails: none of them may
  // gain a "d2:" row.
  EXPECT_FALSE(any_d2_row(keys_after(rt, before)));
  auto verified = rt.log().verify_chain();
  ASSERT_TRUE(verified);
  // Verified after both calls, so rows logged by the repeated batch are part of the checked chain.
  EXPECT_EQ(*verified, rt.log().count());
}

}  // namespace
}  // namespace ovik_kl::d2
