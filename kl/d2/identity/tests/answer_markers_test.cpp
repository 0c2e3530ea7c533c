#include "kl/d2/identity/answer_markers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kl/core/fsl/index.hpp"
#include "kl/d2/tests/support/marker_lines.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::object_of;
using testing::marker_runtime;
using testing::TestRuntime;

const std::string kLongSentence =
    "Ilse Varga and I. Varga are one person: she signs with her initial on every contract of the quarry budget, "
    "as the legal team confirmed last spring.";

const std::string kAnswerMail =
    "From: Ilse Varga <ilse@brindle.io>\n"
    "To: Oren Talby <oren@brindle.io>\n"
    "Subject: Quarry budget\n"
    "\n"
    "Hi Oren, Ilse Varga here (ilse@brindle.io), writing for Brindle Labs about the quarry budget.\n"
    "Copy ilse@brindle.io and oren@brindle.io on the thread.\n"
    "Pat Reyes signs as P. Reyes on the invoices.\n" +
    kLongSentence + "\n";

// The mail the answers cite, and the grounding one apply keeps over it.
struct AnswerSources {
  MarkerSourceTexts texts{{"mail-1", kAnswerMail}};
  GroundingTexts grounding{texts};
};

/// subject | reason | detail, one line per abstention row in ledger order.
std::vector<std::string> abstention_lines(TestRuntime& rt) {
  std::vector<std::string> lines;
  for (const auto& row : core::fsl::rows_of_schema(rt.log().index(), "abstention")) {
    EXPECT_EQ(core::fsl::row_field_text(*row, "_intent_id"), "d2-identity-call-7");
    EXPECT_EQ(core::fsl::row_field_text(*row, "stage"), "recognition");
    lines.push_back(core::fsl::row_field_text(*row, "subject") + " | " + core::fsl::row_field_text(*row, "reason") +
                    " | " + core::fsl::row_field_text(*row, "detail"));
  }
  return lines;
}

/// The abstention subjects that also counted a retry.
std::size_t retry_rows(TestRuntime& rt) { return core::fsl::rows_of_schema(rt.log().index(), "abstention-retry").size(); }

MarkerRecord standing(std::string slug, std::string label, EntityKind kind, std::vector<std::string> handles = {},
                      std::vector<std::string> refs = {}) {
  MarkerRecord record;
  record.slug = slug;
  record.label = label;
  record.entity_kind = kind;
  for (const std::string& handle : handles) record.handles.insert(handle);
  for (const std::string& ref : refs) record.refs.insert(ref);
  return record;
}

void put(MarkerIndex& index, MarkerRecord record) {
  std::string slug = record.slug;
  index.markers.put(std::move(slug), std::move(record));
}

/// slug label kind [handles] [aliases], one line per marker in index order.
std::vector<std::string> marker_lines(const MarkerIndex& index) {
  return testing::marker_index_lines(index, testing::MarkerLineTail::aliases);
}

TEST(AnswerMarkers, EachRefusedItemLeavesItsAbstentionAndTheRestApplies) {
  TestRuntime rt = marker_runtime();
  MarkerIndex index;
  core::OrderedTextSet named;
  const IdentityAddressEvidence evidence = identity_address_evidence({{"mail-1", kAnswerMail}});
  const json::object answer = object_of(R"js({"markers": [
    {"label": "   ", "entity_kind": "person", "cited_ref": "mail-1", "quote": "Hi Oren, Ilse Varga here"},
    {"label": "?!", "entity_kind": "other", "cited_ref": "mail-1", "quote": "Hi Oren, Ilse Varga here"},
    "not an object",
    {"label": "Oren Talby", "entity_kind": "person", "cited_ref": "mail-1", "same_as": "oren-x",
     "quote": "To: Oren Talby <oren@brindle.io>"},
    {"label": "Ilse Varga", "entity_kind": "person", "cited_ref": "mail-1",
     "quote": "Ilse Varga here (ilse@brindle.io)",
     "handles": ["ilse@brindle.io", "Varga here", "oren@brindle.io"],
     "aliases": [" Ilse Varga ", {"text": "Ilse", "quote": "Hi Oren, Ilse Varga here"},
                 {"text": "Ilsa", "quote": "Ilsa is nowhere in this mail"}]},
    {"label": "Ghost Person", "entity_kind": "person", "cited_ref": "mail-1",
     "quote": "this sentence is not in the mail"},
    {"label": "Brindle Labs", "entity_kind": "person", "cited_ref": "mail-1",
     "quote": "writing for Brindle Labs about the quarry"},
    {"label": "Brindle Labs", "entity_kind": "org", "cited_ref": "mail-1", "quote": "writing for Brindle Labs"},
    {"label": "Oren Talby", "entity_kind": "person", "cited_ref": "mail-1",
     "quote": "to:  OREN TALBY <oren@brindle.io>"}
  ]})js");

  AnswerSources sources;
  ASSERT_TRUE(apply_markers_and_merges(rt.runtime(), index, "openai", evidence, sources.grounding,
                                       "d2-identity-call-7", {}, {}, answer, named));

  // A blank label and one without a letter or digit are skipped without a trace. In
  // answer-sort order: the org mention of Brindle Labs came first, so the person
  // mention collides with it.
  EXPECT_EQ(abstention_lines(rt),
            (std::vector<std::string>{
                "brindle-labs | malformed-output | kind-collision: \"Brindle Labs\" arrived as entity_kind \"person\" "
                "and the standing marker on slug \"brindle-labs\" is \"org\"; one slug cannot hold both",
                "Ghost Person | ungrounded | identity \"Ghost Person\" cited ref=mail-1 ungrounded (not-found): quote "
                "not present in primary content: \"this sentence is not in the mail\"",
                "handle:Ilse Varga | ungrounded | handle \"oren@brindle.io\" for \"Ilse Varga\" is not inside a quote "
                "from the cited mail",
                "alias:Ilse Varga | ungrounded | alias \"Ilsa\" for \"Ilse Varga\" is not inside a quote from the "
                "cited mail",
                "same_as:Oren Talby | ungrounded | same_as \"oren-x\" was not in KNOWN; read as a new name",
            }));
  // Only the ungrounded marker counts towards settling its subject.
  EXPECT_EQ(retry_rows(rt), 1u);

  // Minting chose Ilse's label among her variants: equal ref counts, and the evidence
  // pair of "Ilse" sorts first.
  EXPECT_EQ(marker_lines(index), (std::vector<std::string>{
                                     "brindle-labs Brindle Labs org [] [Brindle Labs;]",
                                     "ilse-varga Ilse person [ilse@brindle.io;] [Ilse Varga;Ilse;]",
                                     "oren-talby Oren Talby person [] [Oren Talby;]",
                                 }));
  EXPECT_EQ(named.texts(), (std::vector<std::string>{"brindle-labs", "ilse-varga", "oren-talby"}));
  // The second Oren quote matched only after folding case and spacing.
  EXPECT_EQ(index.folded_quotes, 1u);
  for (const char* slug : {"brindle-labs", "ilse-varga", "oren-talby"}) {
    EXPECT_EQ(rt.log().index().rows_for_key(std::string("d2:identity:") + slug).size(), 1u) << slug;
  }
  EXPECT_TRUE(index.pending_merges.empty());
}

TEST(AnswerMarkers, HandleSplitRefusesAndSameAsQueuesAMerge) {
  TestRuntime rt = marker_runtime();
  MarkerIndex index;
  put(index, standing("ilse-varga", "Ilse Varga", EntityKind::person, {"ilse@brindle.io"}, {"mail-0"}));
  put(index, standing("oren-talby", "Oren Talby", EntityKind::person, {"oren@brindle.io"}, {"mail-0"}));
  put(index, standing("i-varga", "I. Varga", EntityKind::person, {}, {"mail-0", "mail-9"}));
  core::OrderedTextSet known;
  known.insert("i-varga");
  core::OrderedTextSet named;
  const IdentityAddressEvidence evidence = identity_address_evidence({{"mail-1", kAnswerMail}});
  const json::object answer = object_of(R"js({"markers": [
    {"label": "Teo Quill", "entity_kind": "person", "cited_ref": "mail-1",
     "quote": "Copy ilse@brindle.io and oren@brindle.io", "handles": ["ilse@brindle.io", "oren@brindle.io"]},
    {"label": "Ilse V.", "entity_kind": "person", "cited_ref": "mail-1", "same_as": " i-varga ",
     "quote": "Ilse Varga here (ilse@brindle.io)", "handles": ["ilse@brindle.io"]}
  ]})js");

  AnswerSources sources;
  ASSERT_TRUE(apply_markers_and_merges(rt.runtime(), index, "openai", evidence, sources.grounding,
                                       "d2-identity-call-7", known, {}, answer, named));

  EXPECT_EQ(abstention_lines(rt),
            std::vector<std::string>{"Teo Quill | malformed-output | handle-split: \"Teo Quill\" carries addresses "
                                     "held by ilse-varga and oren-talby; one mention cannot join two entries, so it "
                                     "joined neither"});
  // The mention joined Ilse by her address; same_as names another marker of the same
  // kind, so the two are queued as one party. Equal ref counts: the slug sorting first
  // keeps.
  EXPECT_EQ(named.texts(), std::vector<std::string>{"ilse-varga"});
  EXPECT_EQ(index.pending_merges,
            (std::vector<PendingMerge>{{"i-varga", "ilse-varga",
                                        "model (same_as i-varga) with handle(s) ilse@brindle.io held by ilse-varga",
                                        "mail-1", "Ilse Varga here (ilse@brindle.io)", MergeEvidence::handle,
                                        MergeRule::model}}));
}

TEST(AnswerMerges, OnlyGroundedKnownSameKindMergesAreQueued) {
  TestRuntime rt = marker_runtime();
  MarkerIndex index;
  put(index, standing("ilse-varga", "Ilse Varga", EntityKind::person));
  put(index, standing("i-varga", "I. Varga", EntityKind::person));
  put(index, standing("oren-talby", "Oren Talby", EntityKind::person));
  put(index, standing("brindle", "Brindle", EntityKind::org));
  put(index, standing("pat-reyes", "Pat Reyes", EntityKind::person));
  put(index, standing("p-reyes", "P. Reyes", EntityKind::person));
  put(index, standing("ilse-old", "Ilse V", EntityKind::person));
  index.merges.put("ilse-old", "ilse-varga");
  core::OrderedTextSet known;
  for (const char* slug : {"ilse-varga", "i-varga", "oren-talby", "brindle", "pat-reyes", "p-reyes", "ilse-old"}) {
    known.insert(slug);
  }
  core::OrderedTextSet named;
  // Oren Talby and Dana Reyes share the desk address: Oren is a shared name.
  const IdentityAddressEvidence evidence = identity_address_evidence({
      {"mail-1", kAnswerMail},
      {"mail-2", "From: Oren Talby <desk@brindle.io>\n\nx"},
      {"mail-3", "From: Dana Reyes <desk@brindle.io>\n\nx"},
  });

  json::object answer = object_of(R"js({"merges": [
    {"keep": "ilse-varga", "fold": " ilse-varga ", "cited_ref": "mail-1", "quote": "Hi Oren, Ilse Varga here"},
    {"keep": "ilse-varga", "fold": "nobody", "cited_ref": "mail-1", "quote": "Hi Oren, Ilse Varga here"},
    {"keep": "ilse-varga", "fold": "i-varga", "evidence": "handle", "cited_ref": "mail-1",
     "quote": "not in the mail at all, sorry"},
    {"keep": "ilse-varga", "fold": "ilse-old", "cited_ref": "mail-1", "quote": "Hi Oren, Ilse Varga here"},
    {"keep": "brindle", "fold": "oren-talby", "cited_ref": "mail-1", "quote": "Hi Oren, Ilse Varga here"},
    {"keep": "pat-reyes", "fold": "p-reyes", "evidence": "", "cited_ref": "mail-1",
     "quote": "Pat Reyes signs as P. Reyes on the invoices."},
    {"keep": "oren-talby", "fold": "i-varga", "evidence": "statement", "cited_ref": "mail-1",
     "quote": "Hi Oren, Ilse Varga here"},
    7
  ]})js");
  answer["merges"].get_array().insert(answer["merges"].get_array().begin() + 3,
                                      object_of(R"js({"keep": "ilse-varga", "fold": "i-varga", "evidence": "handle",
                                                    "cited_ref": "mail-1"})js"));
  answer["merges"].get_array()[3].get_object()["quote"] = kLongSentence;

  AnswerSources sources;
  ASSERT_TRUE(apply_markers_and_merges(rt.runtime(), index, "openai", evidence, sources.grounding,
                                       "d2-identity-call-7", known, {}, answer, named));

  // Sorted by fold, keep and evidence text: " ilse-varga" first, then the i-varga folds.
  EXPECT_EQ(abstention_lines(rt),
            (std::vector<std::string>{
                "merge:ilse-varga:ilse-varga | ungrounded | merge names \"ilse-varga\" on both sides",
                "merge:i-varga:ilse-varga | ungrounded | merge quote ungrounded (not-found): quote not present in "
                "primary content: \"not in the mail at all, sorry\"",
                "merge:i-varga:oren-talby | ungrounded | Different grounded people share a routing address; it is "
                "not identity evidence.",
                "merge:nobody:ilse-varga | ungrounded | merge names a slug outside KNOWN: keep=\"ilse-varga\" "
                "fold=\"nobody\"",
                "merge:oren-talby:brindle | ungrounded | merge across kinds (org vs person) is a category error",
            }));
  EXPECT_EQ(retry_rows(rt), 0u);

  const std::string excerpt = kLongSentence.substr(0, 120);
  EXPECT_EQ(index.pending_merges,
            (std::vector<PendingMerge>{{"ilse-varga", "i-varga", "model (handle): \"" + excerpt + "\"", "mail-1",
                                        kLongSentence, MergeEvidence::handle, MergeRule::model}}));
  EXPECT_EQ(index.pending_suggestions,
            (std::vector<PendingSuggestion>{{"pat-reyes", "p-reyes", "Pat Reyes", "P. Reyes", "unstated",
                                             "model (unstated): \"Pat Reyes signs as P. Reyes on the invoices.\"",
                                             "mail-1", "Pat Reyes signs as P. Reyes on the invoices."}}));
  EXPECT_TRUE(named.empty());
}

TEST(AnswerMerges, AModelMergeThatTouchesTheOwnerIsOnlyOffered) {
  // Mira is the owner: her marker holds a prospect handle (written in another case than
  // the canonical form the owner set holds). A quote in a mail anyone can send must not
  // fold another party into her.
  core::OrderedTextSet owner_handles;
  owner_handles.insert("mira@olvane.com");
  const std::string same_as_owner = R"js({"markers": [
    {"label": "Ilse Varga", "entity_kind": "person", "cited_ref": "mail-1", "same_as": "mira-castell",
     "quote": "Ilse Varga here (ilse@brindle.io)", "handles": ["ilse@brindle.io"]}]})js";
  const std::string same_as_other = R"js({"markers": [
    {"label": "Ilse Varga", "entity_kind": "person", "cited_ref": "mail-1", "same_as": "oren-talby",
     "quote": "Ilse Varga here (ilse@brindle.io)", "handles": ["ilse@brindle.io"]}]})js";
  // A mention no marker holds yet must not be adopted into the owner's marker either.
  const std::string same_as_owner_new = R"js({"markers": [
    {"label": "Pat Reyes", "entity_kind": "person", "cited_ref": "mail-1", "same_as": "mira-castell",
     "quote": "Pat Reyes signs as P. Reyes"}]})js";
  const std::string same_as_rationale_new = "model (same_as mira-castell) with handle(s)  held by pat-reyes";
  const std::string same_as_new_quote = "Pat Reyes signs as P. Reyes";
  const std::string same_as_rationale_owner =
      "model (same_as mira-castell) with handle(s) ilse@brindle.io held by ilse-varga";
  const std::string same_as_rationale_other =
      "model (same_as oren-talby) with handle(s) ilse@brindle.io held by ilse-varga";
  auto answer_merge = [](const char* keep, const char* fold) {
    return std::string(R"js({"merges": [{"keep": ")js") + keep + R"js(", "fold": ")js" + fold +
           R"js(", "evidence": "handle", "cited_ref": "mail-1", "quote": "Hi Oren, Ilse Varga here"}]})js";
  };
  const std::string merge_rationale = "model (handle): \"Hi Oren, Ilse Varga here\"";
  const std::string same_as_quote = "Ilse Varga here (ilse@brindle.io)";
  const std::string merge_quote = "Hi Oren, Ilse Varga here";

  struct Case {
    const char* name;
    std::string answer;
    std::vector<PendingMerge> merges;
    std::vector<PendingSuggestion> suggestions;
  };
  const Case cases[] = {
      {"same_as naming the owner's marker", same_as_owner, {},
       {{"mira-castell", "ilse-varga", "Mira Castell", "Ilse Varga", "handle", same_as_rationale_owner, "mail-1",
         same_as_quote}}},
      {"same_as between two markers without an owner handle", same_as_other,
       {{"oren-talby", "ilse-varga", same_as_rationale_other, "mail-1", same_as_quote, MergeEvidence::handle,
         MergeRule::model}},
       {}},
      {"same_as naming the owner's marker from a new mention", same_as_owner_new, {},
       {{"mira-castell", "pat-reyes", "Mira Castell", "Pat Reyes", "handle", same_as_rationale_new, "mail-1",
         same_as_new_quote}}},
      {"a handle merge keeping the owner", answer_merge("mira-castell", "ilse-varga"), {},
       {{"mira-castell", "ilse-varga", "Mira Castell", "Ilse Varga", "handle", merge_rationale, "mail-1",
         merge_quote}}},
      {"a handle merge folding the owner", answer_merge("ilse-varga", "mira-castell"), {},
       {{"ilse-varga", "mira-castell", "Ilse Varga", "Mira Castell", "handle", merge_rationale, "mail-1",
         merge_quote}}},
      {"a handle merge between two other people", answer_merge("oren-talby", "ilse-varga"),
       {{"oren-talby", "ilse-varga", merge_rationale, "mail-1", merge_quote, MergeEvidence::handle,
         MergeRule::model}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRuntime rt = marker_runtime();
    MarkerIndex index;
    put(index, standing("ilse-varga", "Ilse Varga", EntityKind::person, {"ilse@brindle.io"}, {"mail-0"}));
    put(index, standing("mira-castell", "Mira Castell", EntityKind::person, {"Mira@Olvane.com"},
                        {"prospect:work", "mail-5", "mail-6"}));
    put(index, standing("oren-talby", "Oren Talby", EntityKind::person, {"oren@brindle.io"},
                        {"mail-0", "mail-5", "mail-6"}));
    core::OrderedTextSet known;
    for (const char* slug : {"ilse-varga", "mira-castell", "oren-talby"}) known.insert(slug);
    core::OrderedTextSet named;
    const IdentityAddressEvidence evidence = identity_address_evidence({{"mail-1", kAnswerMail}});

    AnswerSources sources;
    ASSERT_TRUE(apply_markers_and_merges(rt.runtime(), index, "openai", evidence, sources.grounding,
                                         "d2-identity-call-7", known, owner_handles, object_of(c.answer), named));

    EXPECT_EQ(index.pending_merges, c.merges);
    EXPECT_EQ(index.pending_suggestions, c.suggestions);
    EXPECT_TRUE(abstention_lines(rt).empty());
    const MarkerRecord* owner = index.markers.find("mira-castell");
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(owner->handles.texts(), std::vector<std::string>{"Mira@Olvane.com"});
    EXPECT_EQ(owner->refs.texts(), (std::vector<std::string>{"prospect:work", "mail-5", "mail-6"}));
  }
}

TEST(AnswerMarkers, ANewMentionOnAMergedAwaySlugKeepsThatMarker) {
  TestRuntime rt = marker_runtime();
  MarkerIndex index;
  // Merged into a master this index does not hold.
  put(index, standing("ilse-varga", "Ilse Varga", EntityKind::person, {"old@brindle.io"}, {"mail-0"}));
  index.merges.put("ilse-varga", "ilse-master");
  core::OrderedTextSet named;
  const json::object answer = object_of(R"js({"markers": [
    {"label": "Ilse Varga", "entity_kind": "person", "cited_ref": "mail-1", "quote": "Hi Oren, Ilse Varga here"}
  ]})js");

  AnswerSources sources;
  ASSERT_TRUE(apply_markers_and_merges(rt.runtime(), index, "openai", IdentityAddressEvidence{}, sources.grounding,
                                       "d2-identity-call-7", {}, {}, answer, named));

  const MarkerRecord* ilse = index.markers.find("ilse-varga");
  ASSERT_NE(ilse, nullptr);
  EXPECT_EQ(ilse->handles.texts(), std::vector<std::string>{"old@brindle.io"});
  EXPECT_EQ(ilse->refs.texts(), (std::vector<std::string>{"mail-0", "mail-1"}));
  EXPECT_EQ(named.texts(), std::vector<std::string>{"ilse-varga"});
}

TEST(AnswerMarkers, AFailedAbstentionWriteStopsBeforeAnyMarkerRow) {
  // No abstention row kind on this ledger: the refusal's write fails at the gate.
  TestRuntime rt({"IDENTITY_MARKER_V1"});
  MarkerIndex index;
  core::OrderedTextSet named;
  const json::object answer = object_of(R"js({"markers": [
    {"label": "Brindle Labs", "entity_kind": "org", "cited_ref": "mail-1", "quote": "writing for Brindle Labs"},
    {"label": "Ghost Person", "entity_kind": "person", "cited_ref": "mail-9", "quote": "writing for Brindle Labs"}
  ]})js");
  const std::size_t rows_before = rt.log().rows().size();

  AnswerSources sources;
  auto applied = apply_markers_and_merges(rt.runtime(), index, "openai", IdentityAddressEvidence{}, sources.grounding,
                                          "d2-identity-call-7", {}, {}, answer, named);

  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().is_rejected()) << applied.error().display();
  EXPECT_EQ(rt.log().rows().size(), rows_before);
  // The index keeps what was applied before the failure.
  EXPECT_TRUE(index.markers.contains("brindle-labs"));
}

TEST(MentionItems, StringsAndObjectsReadTheirQuote) {
  struct Case {
    const char* item;
    std::optional<MentionItem> expected;
  };
  const Case cases[] = {
      {R"(" ilse@brindle.io ")", MentionItem{"ilse@brindle.io", "the marker quote"}},
      {R"({"text": " Ilse ", "quote": "her own quote"})", MentionItem{"Ilse", "her own quote"}},
      {R"({"text": "Ilse", "quote": null})", MentionItem{"Ilse", "the marker quote"}},
      {R"({"text": 42})", MentionItem{"42", "the marker quote"}},
      {R"({"text": "  "})", std::nullopt},
      {R"("")", std::nullopt},
      {R"(17)", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = js::parse_json(c.item);
    ASSERT_TRUE(value) << c.item;
    EXPECT_EQ(parse_mention_item(*value, "the marker quote"), c.expected) << c.item;
  }
}

TEST(AnswerMarkerOrder, SortsBySlugThenKindAndKeepsTies) {
  const json::object answer = object_of(R"js({"markers": [
    {"label": "Oren Talby", "entity_kind": "person", "n": 1},
    {"label": " brindle ", "entity_kind": "org", "n": 2},
    {"label": "oren  talby", "entity_kind": "person", "n": 3},
    {"label": "Brindle", "n": 4},
    [], "x"
  ]})js");
  std::vector<std::int64_t> order;
  for (js::ObjectView item : sorted_answer_markers(answer.at("markers").get_array())) {
    order.push_back(item.at("n").to_number<std::int64_t>());
  }
  // An absent kind sorts as the empty text, before "org".
  EXPECT_EQ(order, (std::vector<std::int64_t>{4, 2, 1, 3}));
}

TEST(Utf16SliceText, CutsAtCodeUnits) {
  EXPECT_EQ(utf16_slice_text("abc", 120), "abc");
  EXPECT_EQ(utf16_slice_text("abcdef", 3), "abc");
  // A pair cut in two ends in U+FFFD.
  EXPECT_EQ(utf16_slice_text("a\xF0\x9F\x98\x80z", 2), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ovik_kl::d2
