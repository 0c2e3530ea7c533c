/*
 * Checks byte for byte the JSON text in which command answers are printed. A test builds a record,
 * turns it into a JSON value with the matching conversion function and hands it to
 * `printed_answer`, which prints into a fresh `CapturedOutput` and returns what reached standard
 * output. Expected strings spell out member order and spacing, so a reordered member fails here
 * even though the JSON would mean the same. The cartridge tests also compare the text straight
 * from `cartridge_text`, which carries no final line feed.
 */
#include "app/src/bin/zelto/output/json_answers.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "kl/js/json.hpp"

namespace zelto::cli {
namespace {

using testing::CapturedOutput;

std::string printed_answer(const json::value& value, std::optional<bool> json_flag = std::nullopt) {
  CapturedOutput output;
  // Tests whether a flag was passed, not its value: `false` still enters this branch and gives the
  // pretty form.
  if (json_flag) {
    print_json_or_pretty(output, value, *json_flag);
  } else {
    print_json(output, value);
  }
  // Nothing may reach standard error with an answer. A failed EXPECT does not return, so the
  // caller still compares the text.
  EXPECT_EQ(output.err_text(), "");
  return output.out_text();
}

json::value answer_value(std::string_view text) {
  auto value = ovik_kl::js::parse_json(text);
  // The ASSERT macros need a function returning void; an exception fails the running test instead.
  if (!value) throw std::runtime_error(value.error());
  return std::move(*value);
}

TEST(PrintJson, WritesOneCompactLineOrThePrettyForm) {
  EXPECT_EQ(printed_answer(answer_value(R"({"a":[],"b":{}})")), "{\"a\":[],\"b\":{}}\n");
  const json::value nested = answer_value(R"({"a":[],"b":{"c":1}})");
  // Each level indents by two spaces, and an empty array stays `[]` on its member's line.
  EXPECT_EQ(printed_answer(nested, false), "{\n  \"a\": [],\n  \"b\": {\n    \"c\": 1\n  }\n}\n");
  EXPECT_EQ(printed_answer(nested, true), printed_answer(nested));
}

TEST(PrintJson, EscapesOnlyWhatJsonRequiresAndWritesNumbersInTheOneForm) {
  json::object object;
  object["unit"] = "\x1f";
  object["back"] = "\x08";
  object["one"] = "\x01";
  object["del"] = "\x7f";
  object["letter"] = "\xC3\xBC";
  // JSON has no number for NaN or infinity, so both print as null.
  object["nan"] = std::numeric_limits<double>::quiet_NaN();
  object["inf"] = -std::numeric_limits<double>::infinity();
  // A double keeps its fraction and prints as 2.0, while the integer below prints as 2.
  object["two"] = 2.0;
  object["count"] = 2;
  EXPECT_EQ(printed_answer(object),
            "{\"unit\":\"\\u001f\",\"back\":\"\\b\",\"one\":\"\\u0001\",\"del\":\"\x7f\",\"letter\":\"\xC3\xBC\","
            "\"nan\":null,\"inf\":null,\"two\":2.0,\"count\":2}\n");
}

TEST(ActAnswer, AnEmptyOrMissingResultIsLeftOut) {
  ovik_kl::engine::ActResult outcome{"intent-1", {}};
  // `act_answer` already leaves `result` unset here; `act_answer_json` must check for emptiness
  // again, since an answer built by hand can hold an empty object.
  const ActAnswer answer = act_answer("track-project", outcome);
  EXPECT_FALSE(answer.result.has_value());
  EXPECT_EQ(printed_answer(act_answer_json(answer)), "{\"action\":\"track-project\",\"intent_id\":\"intent-1\"}\n");
  EXPECT_EQ(printed_answer(act_answer_json(answer), false),
            "{\n  \"action\": \"track-project\",\n  \"intent_id\": \"intent-1\"\n}\n");
  // An empty object held as the result is left out the same way.
  ActAnswer held{"act", "i", json::object{}};
  EXPECT_EQ(printed_answer(act_answer_json(held)), "{\"action\":\"act\",\"intent_id\":\"i\"}\n");
}

TEST(ActAnswer, AResultKeepsItsMemberOrderInBothForms) {
  // The keys are out of alphabetical order on purpose of the check: sorted members would put `a`
  // first. A null member is kept, unlike a result that is empty as a whole.
  ovik_kl::engine::ActResult outcome{"intent-2", answer_value(R"({"slug":"harbor","z":[1,{}],"a":null})").as_object()};
  const json::object value = act_answer_json(act_answer("create-note", outcome));
  EXPECT_EQ(printed_answer(value),
            "{\"action\":\"create-note\",\"intent_id\":\"intent-2\",\"result\":{\"slug\":\"harbor\",\"z\":[1,{}],"
            "\"a\":null}}\n");
  EXPECT_EQ(printed_answer(value, false),
            "{\n"
            "  \"action\": \"create-note\",\n"
            "  \"intent_id\": \"intent-2\",\n"
            "  \"result\": {\n"
            "    \"slug\": \"harbor\",\n"
            "    \"z\": [\n"
            "      1,\n"
            "      {}\n"
            "    ],\n"
            "    \"a\": null\n"
            "  }\n"
            "}\n");
}

TEST(Rewrite, AReasonIsWrittenOnlyWhenThePageHasOne) {
  // Two pages share the outcome `refused`, one with a reason and one without: the key depends on
  // the optional being set, not on the outcome, and is left out rather than written as null.
  const Rewrite rewrite{{
      {"harbor", RewriteOutcome::rewritten, std::nullopt, 4, 1},
      {"quay", RewriteOutcome::refused, std::nullopt, 0, 0},
      {"pier", RewriteOutcome::refused, "the model declined", 2, 0},
      {"dock", RewriteOutcome::empty, "The page was empty before the rewrite, and it is empty now.", 0, 0},
  }};
  EXPECT_EQ(printed_answer(rewrite_json(rewrite)),
            "{\"articles\":["
            "{\"slug\":\"harbor\",\"outcome\":\"rewritten\",\"elements\":4,\"uncovered\":1},"
            "{\"slug\":\"quay\",\"outcome\":\"refused\",\"elements\":0,\"uncovered\":0},"
            "{\"slug\":\"pier\",\"outcome\":\"refused\",\"reason\":\"the model declined\",\"elements\":2,"
            "\"uncovered\":0},"
            "{\"slug\":\"dock\",\"outcome\":\"empty\",\"reason\":\"The page was empty before the rewrite, and it is "
            "empty now.\",\"elements\":0,\"uncovered\":0}]}\n");
  EXPECT_EQ(printed_answer(rewrite_json(Rewrite{})), "{\"articles\":[]}\n");
}

TEST(Records, IngestAckRecognitionAndSearchResultKeepTheirMemberOrder) {
  // The counts all differ, so two swapped members would show.
  EXPECT_EQ(printed_answer(ingest_ack_json({"cli", 3, 1, 2, 0, 41})),
            "{\"source\":\"cli\",\"accepted\":3,\"duplicates\":1,\"projectsRejected\":2,\"envelopeRejected\":0,"
            "\"head\":41}\n");
  EXPECT_EQ(printed_answer(recognition_json({2, 5})), "{\"identities\":2,\"forms\":5}\n");
  EXPECT_EQ(printed_answer(recognition_json({2, 5}), false), "{\n  \"identities\": 2,\n  \"forms\": 5\n}\n");

  ovik_kl::d2::SearchResult none{"q", {}, 0};
  EXPECT_EQ(printed_answer(search_result_json(none)), "{\"query\":\"q\",\"total\":0,\"hits\":[]}\n");
  // The total of 7 beside a single hit shows that it is taken from the record, not counted from
  // `hits`.
  ovik_kl::d2::SearchResult found{"plan", {{"note", "d2:note:1", "title", "Plan \"B\""}}, 7};
  EXPECT_EQ(printed_answer(search_result_json(found)),
            "{\"query\":\"plan\",\"total\":7,\"hits\":[{\"kind\":\"note\",\"id\":\"d2:note:1\",\"field\":\"title\","
            "\"snippet\":\"Plan \\\"B\\\"\"}]}\n");
}

TEST(Cartridge, ReadsItsManifestAndKeepsTheFilesInOrder) {
  // The manifest appears twice in the answer: parsed, and so compact, under `manifest`, and as the
  // file's unchanged text, line breaks escaped, under `files`.
  const Cartridge cartridge = cartridge_from_files({
      {"content/artifact/d2-artifact-1.txt", "Hello\n\x01"},
      {"facts/artifact.jsonl", "{\"_key\":\"d2:artifact:1\"}\n"},
      {"manifest.json", "{\n  \"format_version\": 1,\n  \"kind\": \"d2-kl-cartridge\"\n}\n"},
  });
  EXPECT_EQ(cartridge_text(cartridge),
            "{\"manifest\":{\"format_version\":1,\"kind\":\"d2-kl-cartridge\"},\"files\":{"
            "\"content/artifact/d2-artifact-1.txt\":\"Hello\\n\\u0001\","
            "\"facts/artifact.jsonl\":\"{\\\"_key\\\":\\\"d2:artifact:1\\\"}\\n\","
            "\"manifest.json\":\"{\\n  \\\"format_version\\\": 1,\\n  \\\"kind\\\": \\\"d2-kl-cartridge\\\"\\n}\\n\"}}");
  // Printed, the same text gets its line feed.
  EXPECT_EQ(printed_answer(cartridge_json(cartridge)), cartridge_text(cartridge) + "\n");
}

TEST(Cartridge, AManifestThatIsMissingOrNoJsonIsNull) {
  // A manifest that does not parse raises no error, and its text is still kept under `files`.
  EXPECT_EQ(cartridge_text(cartridge_from_files({{"manifest.json", "{"}})),
            "{\"manifest\":null,\"files\":{\"manifest.json\":\"{\"}}");
  EXPECT_EQ(cartridge_text(cartridge_from_files({{"facts/note.jsonl", ""}})),
            "{\"manifest\":null,\"files\":{\"facts/note.jsonl\":\"\"}}");
  EXPECT_EQ(cartridge_text(cartridge_from_files({})), "{\"manifest\":null,\"files\":{}}");
}

}  // namespace
}  // namespace zelto::cli
