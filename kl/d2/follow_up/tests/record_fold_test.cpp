// The record fold over a real ledger: fixtures written through the gate, the fold run
// as the follow-ups run it, and the subject-record rows read back from the ledger.

#include "kl/d2/follow_up/record_fold.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/fsl/row.hpp"
#include "kl/d2/claims/claim_keys.hpp"
#include "kl/d2/follow_up/subject_records.hpp"
#include "kl/d2/projects/project_records.hpp"
#include "kl/d2/tests/support/gate_rows.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::put_claim;
using testing::put_row;
using testing::TestRuntime;
namespace fsl = core::fsl;

// Fixture methods append rows, fold() runs the real fold over them, and record() reads back what
// it wrote. Writing a slug, merge or edge again adds a newer row under the same key, which is how
// the tests change something between two folds.
class RecordFoldLedger {
 public:
  RecordFoldLedger()
      : rt_({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1", "MARKER_V1", "ARTICLE_V1", "ENTITY_CLAIM_V6",
             "CLAIM_SUPERSESSION_V1", "PROJECT_MARKER_V2", "CLAIM_PROJECT_LINK_V1"}) {
    // The schemas listed above include none named for relatedness, the kind that edge() writes, so
    // its fields are opened up separately.
    testing::accept_any_fields(rt_, "relatedness");
  }

  TestRuntime& rt() { return rt_; }

  // Without a label the identity is called "<slug> label". Involved entries repeat that text, so
  // the expected JSON in the tests depends on it.
  void identity(std::string_view slug, std::string_view kind, std::vector<std::string> refs,
                std::vector<std::string> handles = {}, std::optional<std::string> label = std::nullopt) {
    boost::json::object members{{"slug", slug},
                                {"label", label.value_or(std::string(slug) + " label")},
                                {"kind", "identity"},
                                {"entity_kind", kind},
                                {"status", "core"},
                                {"contains", boost::json::array{}},
                                {"cited_ref", ""},
                                {"cited_quote", ""},
                                {"cited_span", boost::json::array{0, 1}},
                                {"refs", js::text_array(refs)},
                                {"worker_provider", "p"},
                                {"handles", js::text_array(handles)}};
    put_row(rt_, "d2:identity:" + std::string(slug), "identity-marker", js::js_stringify(members));
  }

  // The key holds only the synonym, so merging it again into another master replaces the earlier
  // merge as the newest row.
  void merge(std::string_view synonym, std::string_view master) {
    boost::json::object members{{"synonym_slug", synonym}, {"master_slug", master}, {"rationale", "same"}};
    put_row(rt_, "d2:identity-merge:" + std::string(synonym), "identity-merge", js::js_stringify(members));
  }

  void project(std::string_view slug, ProjectStatus status = ProjectStatus::tracked,
               std::optional<std::string> merged_into = std::nullopt) {
    ProjectRecord record;
    record.slug = slug;
    record.label = std::string(slug) + " project";
    record.status = status;
    record.merged_into = std::move(merged_into);
    put_row(rt_, std::string(kProjectKeyPrefix) + std::string(slug), std::string(kProjectMarkerKind),
            js::js_stringify(project_marker_payload(record)), fsl::Epistemic::observed, kProjectMarkerVersion);
  }

  // A missing weight leaves the member out of the row; the record then shows the edge with
  // `"weight":null` instead of dropping it.
  void edge(std::string_view from, std::string_view to, std::optional<double> weight) {
    boost::json::object members{{"from_marker", "d2:identity:" + std::string(from)},
                                {"to_marker", "d2:identity:" + std::string(to)}};
    if (weight) members.emplace("weight", *weight);
    put_row(rt_, "d2:relatedness:" + std::string(from) + ":" + std::string(to), "relatedness",
            js::js_stringify(members));
  }

  // With no memo passed, nothing is carried over from an earlier fold except what the ledger
  // holds. A failed fold throws, because a function that returns a report cannot use the ASSERT
  // macros.
  RecordFoldReport fold(std::optional<std::size_t> size_cap = std::nullopt, RecordFoldMemo* memo = nullptr) {
    RecordFoldOptions options;
    options.size_cap = size_cap;
    auto folded = record_fold(rt_.runtime(), options, {}, memo);
    if (!folded) throw std::runtime_error(folded.error().display());
    return std::move(*folded);
  }

  std::size_t rows() const { return rt_.log().rows().size(); }

  /// The newest record of the slug without the fields the ledger and writer stamp.
  boost::json::object record(std::string_view slug) {
    // `input_hash` is kept, as the tests compare it. Fields beginning with an underscore have to
    // go: they are no part of what was hashed, and the digest test could not match with them in.
    fsl::SharedRow row = fsl::latest_row_by_key(rt_.log().index(), subject_record_key(slug));
    if (!row) throw std::runtime_error("no record for " + std::string(slug));
    boost::json::object payload;
    for (const auto& field : *row) {
      if (!std::string_view(field.key()).starts_with('_')) payload.emplace(field.key(), field.value().to_json());
    }
    return payload;
  }

 private:
  mutable TestRuntime rt_;
};

// Names come in stored order, since Boost.JSON objects keep the order of insertion. A comparison
// with this list therefore checks the order of the fields as well as their presence.
std::vector<std::string> record_keys(const boost::json::object& record) {
  std::vector<std::string> keys;
  for (const auto& field : record) keys.emplace_back(field.key());
  return keys;
}

// Also in stored order, so the tests fix the sorting of the involved subjects too.
std::vector<std::string> involved_slugs(const boost::json::object& record) {
  std::vector<std::string> slugs;
  for (const auto& entry : record.at("involves").as_array()) slugs.emplace_back(entry.at("slug").as_string());
  return slugs;
}

/// A small populated ledger: a person, an organisation the person represents, a claim.
void populate_fold_ledger(RecordFoldLedger& ledger) {
  ledger.identity("ana", "person", {"mail-1"}, {"Ana <ana@brindle.io>"});
  ledger.identity("brindle", "org", {"mail-1"});
  put_claim(ledger.rt(), "d2:claim:ana:represents:1",
            R"({"subject_slug":"ana","predicate_kind":"represents","object_slug":"brindle","value":"Brindle",)"
            R"("cited_ref":"mail-2"})");
}

// With no subjects there is nothing to report, yet one row is added: the fold registers the schema
// of its records before it has any to write.
TEST(RecordFoldTest, EmptyLedgerOnlyRegistersTheSchema) {
  RecordFoldLedger ledger;
  const std::size_t before = ledger.rows();
  RecordFoldReport report = ledger.fold();
  EXPECT_TRUE(report.written.empty());
  EXPECT_TRUE(report.unchanged.empty());
  std::vector<fsl::SharedRow> added = ledger.rt().rows_after(before);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(fsl::row_intent_id(*added[0]), kSubjectRecordSchemaIntent);
}

TEST(RecordFoldTest, AnUnchangedLedgerWritesNothingAndOneNewClaimWritesOneRecord) {
  RecordFoldLedger ledger;
  populate_fold_ledger(ledger);
  RecordFoldReport first = ledger.fold();
  EXPECT_EQ(first.written, (std::vector<std::string>{"ana", "brindle"}));
  const std::string ana_hash(ledger.record("ana").at("input_hash").as_string());

  // The count is taken after the first fold. If it stays the same, neither a record nor a second
  // registration of the schema was written.
  const std::size_t settled = ledger.rows();
  RecordFoldReport second = ledger.fold();
  EXPECT_EQ(ledger.rows(), settled);
  EXPECT_TRUE(second.written.empty());
  EXPECT_EQ(second.unchanged, (std::vector<std::string>{"ana", "brindle"}));

  // A title has no object, so it concerns ana alone. brindle is involved with ana but repeats
  // nothing of this claim, and must stay unchanged.
  put_claim(ledger.rt(), "d2:claim:ana:attribute:2",
            R"({"subject_slug":"ana","predicate_kind":"attribute","attributes":{"name":"title"},)"
            R"("value":"Site Lead","cited_ref":"mail-3"})");
  // Taken after the claim is put, so that the claim's own row is not counted among those the fold
  // adds.
  const std::size_t grown = ledger.rows();
  RecordFoldReport third = ledger.fold();
  std::vector<fsl::SharedRow> added = ledger.rt().rows_after(grown);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(fsl::row_key(*added[0]), "d2:record:ana");
  EXPECT_EQ(third.written, (std::vector<std::string>{"ana"}));
  EXPECT_EQ(third.unchanged, (std::vector<std::string>{"brindle"}));
  EXPECT_NE(std::string(ledger.record("ana").at("input_hash").as_string()), ana_hash);
}

TEST(RecordFoldTest, AFoldWithTheMemoOfTheLastWritesWhatAFoldWithoutOneWrites) {
  // Two ledgers take the same steps; one folds with a memo, the other without. After
  // every step both report the same slugs and hold the same records.
  RecordFoldLedger remembered;
  RecordFoldLedger plain;
  RecordFoldMemo memo;
  // Each step goes to both ledgers, which leaves the memo as the only difference between them.
  auto both = [&](const auto& step) {
    step(remembered);
    step(plain);
  };
  std::size_t step_number = 0;
  auto fold_and_compare = [&](std::vector<std::string> expected_written) {
    SCOPED_TRACE(::testing::Message() << "step " << ++step_number);
    const std::size_t before = remembered.rows();
    // The same memo is handed in at every step, so each fold starts from what the one before it
    // remembered. Running the steps in another order would test something else.
    RecordFoldReport with = remembered.fold(std::nullopt, &memo);
    RecordFoldReport without = plain.fold();
    EXPECT_EQ(with.written, without.written);
    EXPECT_EQ(with.unchanged, without.unchanged);
    // The two reports could agree and both be wrong, so they are also held against the list
    // written out by the caller.
    EXPECT_EQ(with.written, expected_written);
    // The first fold also registers the record schema.
    EXPECT_EQ(remembered.rows() - before, with.written.size() + (step_number == 1 ? 1 : 0));
    // Unchanged records are compared as well: a memo that wrongly called a record unchanged would
    // leave an old text here, and the two ledgers would differ.
    for (const std::string& slug : with.unchanged) {
      EXPECT_EQ(js::js_stringify(remembered.record(slug)), js::js_stringify(plain.record(slug))) << slug;
    }
    for (const std::string& slug : with.written) {
      EXPECT_EQ(js::js_stringify(remembered.record(slug)), js::js_stringify(plain.record(slug))) << slug;
    }
  };

  both([](RecordFoldLedger& ledger) {
    populate_fold_ledger(ledger);
    ledger.identity("cara", "person", {"mail-4"});
    ledger.edge("ana", "cara", 0.5);
  });
  fold_and_compare({"ana", "brindle", "cara"});
  // Nothing happened since the last fold. This is the first one that starts from a filled memo,
  // and it must write nothing.
  fold_and_compare({});
  both([](RecordFoldLedger& ledger) {
    put_claim(ledger.rt(), "d2:claim:ana:attribute:2",
              R"({"subject_slug":"ana","predicate_kind":"attribute","attributes":{"name":"title"},)"
              R"("value":"Site Lead","cited_ref":"mail-3"})");
  });
  fold_and_compare({"ana"});
  // A supersession changes the record, not the claim's row.
  both([](RecordFoldLedger& ledger) {
    put_row(ledger.rt(), "d2:supersession:1", "claim-supersession",
            R"({"superseded":"d2:claim:ana:attribute:2","basis":"authored","rationale":"r"})");
  });
  fold_and_compare({"ana"});
  // A new label reaches the records that list the subject among their involves.
  both([](RecordFoldLedger& ledger) { ledger.identity("cara", "person", {"mail-4"}, {}, "Cara Lind"); });
  fold_and_compare({"ana", "cara"});
  // The edge from 0.5 to 2 is a newer row under the same key. ana and cara each list the other
  // with the weight, so both records change.
  both([](RecordFoldLedger& ledger) { ledger.edge("ana", "cara", 2); });
  fold_and_compare({"ana", "cara"});
  // A record row the fold did not leave there is checked against the hash again.
  both([](RecordFoldLedger& ledger) {
    // Only the hash of the copy differs, while the inputs of brindle are as before. A memo that
    // looked at the inputs alone would skip the record and leave the foreign row as the newest.
    boost::json::object copy = ledger.record("brindle");
    copy["input_hash"] = "someone else's";
    put_row(ledger.rt(), subject_record_key("brindle"), kSubjectRecordKind, js::js_stringify(copy));
  });
  fold_and_compare({"brindle"});
  fold_and_compare({});
}

// A subject merged into another keeps a record of its own, a stub whose `adopted_by` names the
// master, while the master takes over its sources.
TEST(RecordFoldTest, AbsorbedSubjectsGetStubsAndEveryHashIsTheValueTextDigest) {
  RecordFoldLedger ledger;
  ledger.identity("ana", "person", {"mail-1"});
  ledger.identity("ana-old", "person", {"mail-9"});
  ledger.merge("ana-old", "ana");
  // The two projects are merged into each other, so following the merges never reaches a project
  // that is not merged. Without a stop at a repeated slug the walk would not end.
  ledger.project("alpha", ProjectStatus::tracked, "beta");
  ledger.project("beta", ProjectStatus::tracked, "alpha");
  RecordFoldReport report = ledger.fold();
  // Absorbed subjects come first and the remaining ones after them, which is why `ana` stands
  // last.
  EXPECT_EQ(report.written, (std::vector<std::string>{"ana-old", "alpha", "beta", "ana"}));

  boost::json::object stub = ledger.record("ana-old");
  EXPECT_EQ(record_keys(stub), (std::vector<std::string>{"slug", "label", "subject_kind", "claims", "history",
                                                          "involves", "sources", "conflicts", "adopted_by",
                                                          "input_hash"}));
  EXPECT_EQ(js::js_stringify(stub.at("subject_kind")), R"(["person"])");
  EXPECT_EQ(stub.at("adopted_by"), "ana");
  EXPECT_EQ(js::js_stringify(ledger.record("ana").at("sources")), R"(["mail-1","mail-9"])");
  // The merge cycle stops where it meets a project a second time.
  EXPECT_EQ(ledger.record("alpha").at("adopted_by"), "alpha");
  EXPECT_EQ(ledger.record("beta").at("adopted_by"), "beta");

  for (const std::string& slug : report.written) {
    boost::json::object record = ledger.record(slug);
    const std::string stored(record.at("input_hash").as_string());
    // The hash cannot cover itself, so it is taken out before the digest is worked out again. In
    // the stub's key list it is the last member; Boost's erase fills a gap with the last member,
    // so removing it there moves nothing.
    record.erase("input_hash");
    EXPECT_EQ(stored, fsl::sha256_hex(value_text(boost::json::value(record)))) << slug;
  }
}

TEST(RecordFoldTest, TheSizeCapRemovesArtifactsThenWeakEdgesButNeverClaims) {
  // ana shares a mail with bob and cara (artifact links), is related to dan (3) and eve
  // (0.5) and states a claim about fay, to whom she is also related (0.1).
  auto build = [](RecordFoldLedger& ledger) {
    ledger.identity("ana", "person", {"mail-1"});
    ledger.identity("bob", "person", {"mail-1"});
    ledger.identity("cara", "person", {"mail-1"});
    ledger.identity("dan", "person", {});
    ledger.identity("eve", "person", {});
    ledger.identity("fay", "person", {});
    ledger.identity("gus", "person", {});
    ledger.edge("ana", "dan", 3);
    ledger.edge("ana", "eve", 0.5);
    ledger.edge("ana", "fay", 0.1);
    // gus is reached only through an edge without a weight, so this pair shows how a missing
    // weight is stored.
    ledger.edge("bob", "gus", std::nullopt);
    put_claim(ledger.rt(), "d2:claim:ana:commits-to:1",
              R"({"subject_slug":"ana","holder":"ana","object_slug":"fay","value":"send the deck"})");
  };
  RecordFoldLedger full;
  build(full);
  // The uncapped fold gives the full record, from which the caps of the later cases are measured.
  full.fold();
  boost::json::object whole = full.record("ana");
  EXPECT_EQ(involved_slugs(whole), (std::vector<std::string>{"bob", "cara", "dan", "eve", "fay"}));
  EXPECT_FALSE(whole.contains("truncated"));
  const std::string bob_text = js::js_stringify(full.record("bob").at("involves"));
  EXPECT_NE(bob_text.find(R"({"slug":"gus","label":"gus label","via":["edge"],"weight":null})"), std::string::npos);
  const std::string whole_text = js::js_stringify(whole.at("involves"));
  EXPECT_NE(whole_text.find(R"("slug":"dan","label":"dan label","via":["edge"],"weight":3})"), std::string::npos);
  EXPECT_NE(whole_text.find(R"("via":["edge"],"weight":0.5})"), std::string::npos);

  // The cap is compared with the length of the record without its hash, so the hash must go before
  // measuring. Otherwise the first case, a cap equal to the length, would leave room to spare and
  // prove nothing about the limit.
  whole.erase("input_hash");
  const std::size_t length = js::js_stringify(whole).size();
  // Positions follow the list checked above: 0 is bob and 1 is cara, the two artifact links. The
  // fixtures are plain ASCII, so bytes and characters count the same.
  auto entry_length = [&](std::size_t at) { return js::js_stringify(whole.at("involves").as_array()[at]).size(); };
  constexpr std::size_t kTruncated = std::string_view(R"(,"truncated":true)").size();
  // Taking out two entries also takes out two commas, hence the 2. The marker that a shortened
  // record gains adds 17 characters, which count towards the cap as well.
  const std::size_t without_artifacts = length - entry_length(0) - entry_length(1) - 2 + kTruncated;

  struct Case {
    std::size_t cap;
    std::vector<std::string> involves;
    bool truncated;
  };
  // One character too many costs only cara, the last artifact link. One below the length without
  // artifacts costs both and then eve, the weakest edge at 0.5. fay's edge is weaker still at 0.1,
  // but a claim names her and she stays. A cap of 1 cannot be met: dan goes too, and the record
  // remains longer than the cap.
  const Case cases[] = {
      {length, {"bob", "cara", "dan", "eve", "fay"}, false},
      {length - 1, {"bob", "dan", "eve", "fay"}, true},
      {without_artifacts - 1, {"dan", "fay"}, true},
      {1, {"fay"}, true},
  };
  for (const Case& c : cases) {
    // Each cap gets a ledger of its own, so no record from an earlier case can be found unchanged.
    RecordFoldLedger ledger;
    build(ledger);
    ledger.fold(c.cap);
    boost::json::object record = ledger.record("ana");
    EXPECT_EQ(involved_slugs(record), c.involves) << c.cap;
    EXPECT_EQ(record.contains("truncated"), c.truncated) << c.cap;
  }
}

TEST(RecordFoldTest, AnUntrackedProjectIsRetiredOnceAndOtherRecordsKeepComing) {
  RecordFoldLedger ledger;
  ledger.identity("ana", "person", {"mail-1"});
  ledger.project("apollo");
  ledger.fold();
  // Kept from before the status changes, because the retired record is expected to be a copy of
  // this one and not a new fold of the project.
  boost::json::object tracked = ledger.record("apollo");

  ledger.project("apollo", ProjectStatus::untracked);
  RecordFoldReport retired = ledger.fold();
  EXPECT_EQ(retired.written, (std::vector<std::string>{"apollo"}));
  boost::json::object copy = tracked;
  // Assigning to a present key keeps its place, while `retired` is new and goes to the end. The
  // texts are compared whole, so this order has to match the stored one.
  copy["input_hash"] = "";
  copy["retired"] = true;
  EXPECT_EQ(js::js_stringify(ledger.record("apollo")), js::js_stringify(copy));

  put_claim(ledger.rt(), "d2:claim:ana:attribute:1",
            R"({"subject_slug":"ana","predicate_kind":"attribute","attributes":{"name":"phone"},"value":"555"})");
  // Counted after the claim, so a single new row means that ana was written and that the
  // retirement of apollo was not repeated.
  const std::size_t before = ledger.rows();
  RecordFoldReport later = ledger.fold();
  EXPECT_EQ(later.written, (std::vector<std::string>{"ana"}));
  ASSERT_EQ(ledger.rt().rows_after(before).size(), 1u);
}

}  // namespace
}  // namespace ovik_kl::d2
