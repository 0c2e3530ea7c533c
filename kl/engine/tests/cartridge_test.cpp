// The eject cartridge as a pure function of a row list: which rows are primary facts,
// where their long texts go, the facts lines and the manifest, byte for byte.

#include "kl/engine/cartridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kl/core/fsl/row.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::engine {
namespace {

namespace fsl = core::fsl;
namespace json = boost::json;

// One counter serves the whole binary, so the _seq a row gets depends on the tests that ran before
// it. That is harmless because the expected texts are of stripped facts, which carry no _seq.
// Within one braced row list the calls run left to right, so later rows get higher numbers.
int cartridge_test_seq = 0;

// A stored row as the ledger keeps it: the system fields, the chain fields and the
// members of `members` (a JSON object text) after them.
fsl::SharedRow cartridge_fact(std::string_view key, std::string_view schema, std::string_view members = "{}",
                    std::string_view epistemic = "observed") {
  json::object row;
  row["_key"] = key;
  row["_schema"] = schema;
  row["_version"] = 1;
  row["_actor"] = "owner";
  row["_created_at"] = "2024-01-15T10:00:00.000Z";
  row["_intent_id"] = "i";
  row["_epistemic"] = epistemic;
  row["_seq"] = ++cartridge_test_seq;
  row["_prev_hash"] = "sha256:prev";
  row["_hash"] = "sha256:this";
  // The helper returns a value, so it cannot use gtest's ASSERT macros. EXPECT records the bad
  // text and the guard below repeats the condition, so the row then goes out with its system
  // fields alone.
  auto parsed = js::parse_json(members);
  EXPECT_TRUE(parsed && parsed->is_object()) << members;
  if (parsed && parsed->is_object()) {
    // A json::object keeps insertion order, so new members land after _hash in the order of the
    // text, which the byte comparisons depend on. A member that reuses a system field's name would
    // overwrite the value in place.
    for (auto& member : parsed->as_object()) row[member.key()] = member.value();
  }
  return fsl::make_stored_row(row);
}

// The result points into `files` and is good only while that cartridge lives. Null means the path
// is absent, which lets a test assert on the path before it reads the text.
const std::string* cartridge_file_of(const CartridgeFiles& files, std::string_view path) {
  for (const auto& [name, text] : files) {
    if (name == path) return &text;
  }
  return nullptr;
}

// The paths stay in the cartridge's own order, so comparing the result with a list checks the
// order of the files as well as their names.
std::vector<std::string> cartridge_paths_of(const CartridgeFiles& files) {
  std::vector<std::string> paths;
  for (const auto& entry : files) paths.push_back(entry.first);
  return paths;
}

// The manifest is taken by position, which also pins the rule that it is the last entry. If its
// text does not parse to an object, the caller gets an empty object, whose at() throws on the
// first member asked for.
json::object cartridge_manifest_of(const CartridgeFiles& files) {
  EXPECT_FALSE(files.empty());
  EXPECT_EQ(files.back().first, "manifest.json");
  auto manifest = js::parse_json(files.back().second);
  EXPECT_TRUE(manifest && manifest->is_object());
  return manifest && manifest->is_object() ? manifest->as_object() : json::object{};
}

// A line feed ends a line and does not open a new one: "a\nb\n" and "a\nb" both give {a, b}, and
// an empty text gives no lines. The size of the result is therefore the number of facts in a facts
// file.
std::vector<std::string> cartridge_lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    // Without a further line feed `end` is npos, and npos - from is still at least as long as the
    // rest of the text. substr cuts the length down to what is there, so the last piece comes out
    // whole.
    lines.push_back(text.substr(from, end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

// Four kinds are tested, each with a long-text field of its own: content, raw_content, prose and
// value. The file stem comes from the key: in "d2:source-fact:Q3 plan!" the colons and the space
// turn into hyphens, and the closing "!" leaves none behind, giving d2-source-fact-Q3-plan.
TEST(Cartridge, ContentMovesOutUnderTheKeysStemAndTheFactKeepsAReferenceLast) {
  // The rows hold one edge each: a member named "2" written after content, a number where text is
  // usual, a null prose, and an override with no value member whatever.
  const std::vector<fsl::SharedRow> rows{
      cartridge_fact("d2:source-fact:Q3 plan!", "source-fact", R"({"content":"# Plan","2":"two","corpus_sha":""})"),
      cartridge_fact("d2:artifact:Mail 7", "artifact", R"({"raw_content":1e21,"label":"Hi"})"),
      cartridge_fact("d2:authored-article:x", "authored-article", R"({"title":"X","prose":null})"),
      cartridge_fact("d2:authored-override:x:title", "authored-override", R"({"target_article":"x"})"),
  };
  const CartridgeFiles files = build_cartridge(rows);

  ASSERT_NE(cartridge_file_of(files, "content/source/d2-source-fact-Q3-plan.md"), nullptr);
  EXPECT_EQ(*cartridge_file_of(files, "content/source/d2-source-fact-Q3-plan.md"), "# Plan");
  // The number's ECMAScript text, no line feed added.
  ASSERT_NE(cartridge_file_of(files, "content/artifact/d2-artifact-Mail-7.txt"), nullptr);
  // 1e21 is the first power of ten that ECMAScript writes with an exponent; 1e20 would come out as
  // a one and twenty zeros.
  EXPECT_EQ(*cartridge_file_of(files, "content/artifact/d2-artifact-Mail-7.txt"), "1e+21");
  // A null or missing content field still gets its (empty) file and the reference.
  ASSERT_NE(cartridge_file_of(files, "content/article/d2-authored-article-x.md"), nullptr);
  EXPECT_EQ(*cartridge_file_of(files, "content/article/d2-authored-article-x.md"), "");
  ASSERT_NE(cartridge_file_of(files, "content/override/d2-authored-override-x-title.md"), nullptr);
  EXPECT_EQ(*cartridge_file_of(files, "content/override/d2-authored-override-x-title.md"), "");

  // Chain fields and the content field are gone, an array-index key comes first as
  // JSON.stringify writes it, and the reference is the last member.
  ASSERT_NE(cartridge_file_of(files, "facts/source-fact.jsonl"), nullptr);
  // The full text is compared, so this also pins that the file holds one line with its line feed.
  // The empty corpus_sha stays in the fact, because being empty is no reason to drop a member.
  EXPECT_EQ(*cartridge_file_of(files, "facts/source-fact.jsonl"),
            R"({"2":"two","_key":"d2:source-fact:Q3 plan!","_schema":"source-fact","_version":1,"_actor":"owner",)"
            R"("_created_at":"2024-01-15T10:00:00.000Z","_intent_id":"i","_epistemic":"observed","corpus_sha":"",)"
            R"("content_ref":"content/source/d2-source-fact-Q3-plan.md"})"
            "\n");
  // The system fields at the head are covered by the comparison above, so from here only the tail
  // is checked. The reference takes the content field's name plus _ref.
  EXPECT_TRUE(cartridge_file_of(files, "facts/artifact.jsonl")
                  ->ends_with(R"("label":"Hi","raw_content_ref":"content/artifact/d2-artifact-Mail-7.txt"})"
                              "\n"));
  EXPECT_TRUE(cartridge_file_of(files, "facts/authored-article.jsonl")
                  ->ends_with(R"("title":"X","prose_ref":"content/article/d2-authored-article-x.md"})"
                              "\n"));
  // The row never had a value member, yet value_ref is written, so the reference follows from the
  // kind and not from what the row holds.
  EXPECT_TRUE(cartridge_file_of(files, "facts/authored-override.jsonl")
                  ->ends_with(R"("target_article":"x","value_ref":"content/override/d2-authored-override-x-title.md"})"
                              "\n"));
}

TEST(Cartridge, OnlyTheLastObservedRowOfEachPrimaryKeyIsExported) {
  // Nine rows come down to two facts. The derived artifact and the inferred prospect have no
  // observed row to fall back on, entity-claim and subject-article are not primary kinds, and the
  // genesis delegation stays out although it is observed and delegation is a primary kind.
  const std::vector<fsl::SharedRow> rows{
      cartridge_fact("d2:note:n1", "note", R"({"text":"first"})"),
      cartridge_fact("d2:note:n1", "note", R"({"text":"second"})"),
      cartridge_fact("d2:meeting:m1", "meeting", R"({"title":"kept"})"),
      // A derived later row of the key leaves the earlier observed one standing.
      cartridge_fact("d2:meeting:m1", "meeting", R"({"title":"derived"})", "derived"),
      cartridge_fact("d2:artifact:a1", "artifact", R"({"raw_content":"text"})", "derived"),
      cartridge_fact("d2:prospect:p1", "prospect", R"({"name":"P"})", "inferred"),
      cartridge_fact("d2:delegation:genesis", "delegation", R"({"grantor":"owner"})"),
      cartridge_fact("d2:claim:c1", "entity-claim", R"({"value":"v"})"),
      cartridge_fact("d2:subject-article:a", "subject-article", R"({"slug":"a"})"),
  };
  const CartridgeFiles files = build_cartridge(rows);

  // Meeting comes before note because the primary kinds are listed in that order. There is no
  // content path, since these two kinds keep their texts in the fact itself.
  EXPECT_EQ(cartridge_paths_of(files),
            (std::vector<std::string>{"facts/meeting.jsonl", "facts/note.jsonl", "manifest.json"}));
  // Two note rows went in under one key, so a single line must come out, and it must be the later
  // one.
  const std::vector<std::string> notes = cartridge_lines_of(*cartridge_file_of(files, "facts/note.jsonl"));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].ends_with(R"("text":"second"})")) << notes[0];
  EXPECT_TRUE(cartridge_file_of(files, "facts/meeting.jsonl")->ends_with(R"("title":"kept"})"
                                                                "\n"));

  // The total below counts exported facts, not ledger rows: 2 here, from a ledger of nine.
  const json::object manifest = cartridge_manifest_of(files);
  // Counts in the order the kinds first occur among the sorted facts.
  EXPECT_EQ(js::js_stringify(manifest.at("counts")), R"({"meeting":1,"note":1})");
  EXPECT_EQ(js::js_stringify(manifest.at("total_primary_facts")), "2");
}

TEST(Cartridge, TheManifestIsTwoSpaceStringifyWithSortedFilesWhileTheCartridgeKeepsPrimaryOrder) {
  // The rows are given out of order, so no expected order can come from the ledger by chance.
  // Sorted by key they are artifact z, ask-types t, source-fact a, b and c, then vocab-policy v.
  const std::vector<fsl::SharedRow> rows{
      cartridge_fact("d2:vocab-policy:v", "vocab-policy"),
      cartridge_fact("d2:source-fact:b", "source-fact", R"({"content":"B","corpus_sha":""})"),
      cartridge_fact("d2:source-fact:c", "source-fact", R"({"content":"C","corpus_sha":"sha-c"})"),
      cartridge_fact("d2:source-fact:a", "source-fact", R"({"content":"A"})"),
      cartridge_fact("d2:ask-types:t", "ask-types"),
      cartridge_fact("d2:artifact:z", "artifact", R"({"raw_content":"Z"})"),
  };
  // Three orders are told apart below. Facts files follow the list of primary kinds, where
  // source-fact is 1st, artifact 6th, vocab-policy 13th and ask-types 24th; counts follow the
  // sorted facts; the manifest's own file list is sorted by path, so facts/artifact.jsonl moves
  // ahead of facts/source-fact.jsonl. The manifest does not list itself.
  const CartridgeFiles files = build_cartridge(rows);

  // Content files in primary-fact order (keys under the root collation), then the facts
  // files in the fixed kind order, then the manifest.
  EXPECT_EQ(cartridge_paths_of(files),
            (std::vector<std::string>{"content/artifact/d2-artifact-z.txt", "content/source/d2-source-fact-a.md",
                                      "content/source/d2-source-fact-b.md", "content/source/d2-source-fact-c.md",
                                      "facts/source-fact.jsonl", "facts/artifact.jsonl", "facts/vocab-policy.jsonl",
                                      "facts/ask-types.jsonl", "manifest.json"}));
  // a has no corpus_sha and b an empty one: c's is the first non-empty in primary order.
  EXPECT_EQ(files.back().second,
            "{\n"
            "  \"format_version\": 1,\n"
            "  \"kind\": \"d2-kl-cartridge\",\n"
            "  \"corpus_sha\": \"sha-c\",\n"
            "  \"primary_schemas\": [\n"
            "    \"source-fact\",\n    \"authored-override\",\n    \"meeting\",\n    \"note\",\n"
            "    \"prospect\",\n    \"artifact\",\n    \"delegation\",\n    \"conflict-resolution\",\n"
            "    \"conflict-correction\",\n    \"claim-supersession\",\n    \"identity-merge\",\n"
            "    \"identity-suggestion\",\n    \"vocab-policy\",\n    \"vocab-split\",\n    \"vocab-decision\",\n"
            "    \"authored-article\",\n    \"commitment-closure\",\n    \"commitment-assignment\",\n"
            "    \"commitment-acceptance\",\n    \"commitment-decline\",\n    \"commitment-committer-assignment\",\n"
            "    \"commitment-due-date\",\n    \"network-membership\",\n    \"ask-types\"\n"
            "  ],\n"
            "  \"counts\": {\n"
            "    \"artifact\": 1,\n    \"ask-types\": 1,\n    \"source-fact\": 3,\n    \"vocab-policy\": 1\n"
            "  },\n"
            "  \"total_primary_facts\": 6,\n"
            "  \"files\": [\n"
            "    \"content/artifact/d2-artifact-z.txt\",\n    \"content/source/d2-source-fact-a.md\",\n"
            "    \"content/source/d2-source-fact-b.md\",\n    \"content/source/d2-source-fact-c.md\",\n"
            "    \"facts/artifact.jsonl\",\n    \"facts/ask-types.jsonl\",\n    \"facts/source-fact.jsonl\",\n"
            "    \"facts/vocab-policy.jsonl\"\n"
            "  ]\n"
            "}\n");
}

// Hyphen, space and underscore all become a hyphen in the stem, so these three distinct keys want
// the same path. Without a suffix one text would take another's place.
TEST(Cartridge, KeysSharingAStemKeepTheirOwnContentFiles) {
  const std::vector<fsl::SharedRow> rows{
      cartridge_fact("d2:artifact:a-b", "artifact", R"({"raw_content":"hyphen"})"),
      cartridge_fact("d2:artifact:a b", "artifact", R"({"raw_content":"space"})"),
      cartridge_fact("d2:artifact:a_b", "artifact", R"({"raw_content":"underscore"})"),
  };
  // The order of the three keys is asked of select_primary_facts and not spelled out, so the test
  // does not depend on how the collation ranks punctuation. Index i then means the same fact in
  // `facts`, `lines` and `expected_paths`.
  const std::vector<fsl::SharedRow> facts = select_primary_facts(rows);
  ASSERT_EQ(facts.size(), 3u);
  const CartridgeFiles files = build_cartridge(rows);
  const std::vector<std::string> lines = cartridge_lines_of(*cartridge_file_of(files, "facts/artifact.jsonl"));
  ASSERT_EQ(lines.size(), 3u);
  // The first in primary order takes the stem itself, the next ones -2 and -3, each
  // with its own text and a reference to its own path.
  const std::vector<std::string> expected_paths{"content/artifact/d2-artifact-a-b.txt",
                                                "content/artifact/d2-artifact-a-b-2.txt",
                                                "content/artifact/d2-artifact-a-b-3.txt"};
  for (std::size_t i = 0; i < facts.size(); ++i) {
    // The expected text is read from the fact itself, so whichever key comes second must have its
    // own text in the -2 file.
    const std::string text = fsl::row_field_text(*facts[i], "raw_content");
    ASSERT_NE(cartridge_file_of(files, expected_paths[i]), nullptr) << expected_paths[i];
    EXPECT_EQ(*cartridge_file_of(files, expected_paths[i]), text);
    // The search includes both quotes around the key, so a longer key that merely begins the same
    // way would not match.
    EXPECT_NE(lines[i].find(std::string(R"("_key":")") + std::string(fsl::row_key(*facts[i])) + "\""),
              std::string::npos);
    EXPECT_TRUE(lines[i].ends_with(R"("raw_content_ref":")" + expected_paths[i] + "\"}")) << lines[i];
  }
}

TEST(Cartridge, KeysTheRootCollationRanksEqualKeepTheirLedgerOrder) {
  // "é" precomposed and as e + combining acute are canonically equivalent: the
  // collation ranks the two keys equal, so the stable sort keeps first-seen order.
  for (bool precomposed_first : {true, false}) {
    // The bytes are C3 A9 here and 65 CC 81 below. A tie broken by bytes would put the decomposed
    // key first in both rounds, so running both ledger orders tells a stable sort from a byte
    // order.
    const std::string precomposed = "d2:note:\xc3\xa9";
    const std::string decomposed = "d2:note:e\xcc\x81";
    const std::string first = precomposed_first ? precomposed : decomposed;
    const std::string second = precomposed_first ? decomposed : precomposed;
    // The "d" row stands between the two on the ledger and has to move ahead of both. Keys of
    // equal rank are still different keys, so neither may replace the other and three facts
    // remain.
    const std::vector<fsl::SharedRow> rows{cartridge_fact(first, "note", R"({"n":1})"),
                                           cartridge_fact("d2:note:d", "note", R"({"n":0})"),
                                           cartridge_fact(second, "note", R"({"n":2})")};
    const std::vector<fsl::SharedRow> facts = select_primary_facts(rows);
    ASSERT_EQ(facts.size(), 3u);
    EXPECT_EQ(fsl::row_key(*facts[0]), "d2:note:d");
    EXPECT_EQ(fsl::row_key(*facts[1]), first);
    EXPECT_EQ(fsl::row_key(*facts[2]), second);
  }
}

TEST(Cartridge, ALedgerWithoutPrimaryFactsGivesTheManifestAlone) {
  // This row is observed, so it is its kind alone that keeps it out.
  const std::vector<fsl::SharedRow> rows{cartridge_fact("d2:claim:c1", "entity-claim", R"({"value":"v"})")};
  // An empty ledger and one with nothing to export must give the same cartridge.
  for (const std::vector<fsl::SharedRow>& ledger : {std::vector<fsl::SharedRow>{}, rows}) {
    const CartridgeFiles files = build_cartridge(ledger);
    EXPECT_EQ(cartridge_paths_of(files), (std::vector<std::string>{"manifest.json"}));
    const json::object manifest = cartridge_manifest_of(files);
    // Without a source fact the member is still written, as an empty string, so a reader of the
    // manifest finds it in either case.
    EXPECT_EQ(js::js_stringify(manifest.at("corpus_sha")), R"("")");
    EXPECT_EQ(js::js_stringify(manifest.at("counts")), "{}");
    EXPECT_EQ(js::js_stringify(manifest.at("total_primary_facts")), "0");
    EXPECT_EQ(js::js_stringify(manifest.at("files")), "[]");
    // The list of kinds is fixed and does not shrink to the kinds that were exported.
    EXPECT_EQ(manifest.at("primary_schemas").as_array().size(), 24u);
    // The parsed checks above cannot see layout, so the raw text is compared too: empty containers
    // stay closed on one line, and the file ends with a line feed.
    EXPECT_TRUE(files.back().second.ends_with("\"counts\": {},\n  \"total_primary_facts\": 0,\n  \"files\": []\n}\n"));
  }
}

TEST(Cartridge, StrippingKeepsEveryOtherMemberInItsOrder) {
  // "b" stands before "a" on purpose: an implementation that sorted the members while dropping
  // _seq, _prev_hash and _hash would be caught here.
  const fsl::SharedRow row = cartridge_fact("d2:note:n", "note", R"({"b":1,"a":[2]})");
  EXPECT_EQ(js::js_stringify(json::value(strip_chain_fields(*row))),
            R"({"_key":"d2:note:n","_schema":"note","_version":1,"_actor":"owner",)"
            R"("_created_at":"2024-01-15T10:00:00.000Z","_intent_id":"i","_epistemic":"observed","b":1,"a":[2]})");
}

TEST(Cartridge, ARowThatBrokeTheShapeCheckIsAnInternalFault) {
  // The rows are built by hand because cartridge_fact fills in each system field. Both name a
  // primary kind, so neither can be passed over for its kind before the fault is noticed.
  json::object keyless{{"_schema", "note"}, {"_epistemic", "observed"}};
  const std::vector<fsl::SharedRow> no_key{fsl::make_stored_row(keyless)};
  EXPECT_THROW((void)build_cartridge(no_key), InternalFault);
  // This row has its key; what is wrong is an epistemic class the ledger does not know.
  json::object unknown_class{{"_key", "d2:note:n"}, {"_schema", "note"}, {"_epistemic", "guessed"}};
  const std::vector<fsl::SharedRow> bad_class{fsl::make_stored_row(unknown_class)};
  EXPECT_THROW((void)build_cartridge(bad_class), InternalFault);
}

}  // namespace
}  // namespace ovik_kl::engine
