/*
 * Pins how JSON from the page becomes an engine Act through three entry points: a parsed value,
 * raw text, and the argument object of the page command. Refusals are compared as whole strings,
 * so their wording, their quoting and which error wins are all part of the contract. Accepted acts
 * are compared by name and by an ordered field list. The list of act names is shared by the
 * unknown-variant cases and the shape table test, so adding or moving an act affects both.
 */
#include "app/src/kl/kl_act.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "app/src/kl/kl_commands.hpp"

namespace zelto::kl {
namespace {

namespace json = boost::json;
using ovik_kl::engine::Act;
using Fields = std::vector<std::pair<std::string, Act::Value>>;
using Texts = std::vector<std::string>;

// The names stand in the reader's order, each in backquotes and joined by a comma and a space,
// exactly as the tail of an unknown-variant refusal prints them. This is not the engine
// catalogue's order: `track-project` has index 27 here, while the commands test finds it at index
// 25 of the catalogue.
constexpr std::string_view kAllActs =
    "`author-article-prose`, `author-article-claim`, `author-subject-claim`, `supersede-entity-claim`, "
    "`create-article`, `merge-identity`, `accept-identity-suggestion`, `dismiss-identity-suggestion`, "
    "`join-network`, `leave-network`, `author-delegation`, `resolve-conflict`, `mark-conflict-corrected`, "
    "`create-meeting`, `edit-meeting`, `create-note`, `edit-note`, `create-prospect`, `edit-prospect`, "
    "`attach-artifact`, `edit-artifact`, `set-commitment-due-date`, `close-commitment`, `reassign-commitment`, "
    "`accept-commitment`, `decline-commitment`, `set-ask-types`, `track-project`, `update-project`, "
    "`untrack-project`, `link-claim`, `unlink-claim`, `merge-project`, `accept-project-suggestion`, "
    "`dismiss-project-suggestion`";

// An act that reads when it should not comes back as "read as" plus its name, so the comparison
// fails with a readable mismatch and error() is not called on a result that holds a value. The
// text must be valid JSON, because json::parse throws otherwise.
std::string refusal_of(std::string_view text) {
  auto read = read_kl_act(json::parse(text));
  if (read) return "read as " + read->name();
  return read.error();
}

// In the array form the first element is the act and the lengths in the messages count only what
// follows it: `["untrack-project","a","b"]` is length 2 against 1. Too few elements name the
// struct variant and its full field count, even when some fields are optional: `edit-prospect`
// says 6, yet two values are enough for it to read.
TEST(KlActReader, RefusesEachMalformedActWithItsText) {
  struct Case {
    std::string_view json;
    std::string expected;
  };
  // Wrong types depend on the field. `aliases` takes a string, a list or null and has one fixed
  // refusal for the rest, while `types` insists on a sequence and refuses even null and a single
  // string. Numbers keep their JSON kind in the text: 7 is an integer, 5.0 a floating point. An
  // act name must match exactly, so a capital letter or an underscore makes it unknown.
  const std::vector<Case> cases = {
      {R"(["untrack-project","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["untrack-project"])", "invalid length 0, expected struct variant KlAct::UntrackProject with 1 element"},
      {R"(["link-claim","c"])", "invalid length 1, expected struct variant KlAct::LinkClaim with 2 elements"},
      {R"(["edit-prospect","t"])", "invalid length 1, expected struct variant KlAct::EditProspect with 6 elements"},
      {R"(["unlink-claim","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {R"([])", "missing field `act`"},
      {R"({"title":"x"})", "missing field `act`"},
      {R"({"act":"nope","title":5})", "unknown variant `nope`, expected one of " + std::string(kAllActs)},
      {R"({"act":"Untrack-project","slug":"s"})",
       "unknown variant `Untrack-project`, expected one of " + std::string(kAllActs)},
      {R"({"act":"untrack_project","slug":"s"})",
       "unknown variant `untrack_project`, expected one of " + std::string(kAllActs)},
      {R"({"act":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"([true])", "invalid type: boolean `true`, expected variant identifier"},
      {R"("create-note")", "invalid type: string \"create-note\", expected internally tagged enum KlAct"},
      {R"(null)", "invalid type: null, expected internally tagged enum KlAct"},
      {R"({"act":"track-project","label":"L","aliases":[1]})",
       "data did not match any variant of untagged enum OneOrMany"},
      {R"({"act":"track-project","label":"L","aliases":{}})",
       "data did not match any variant of untagged enum OneOrMany"},
      {R"({"act":"track-project","label":"L","aliases":true})",
       "data did not match any variant of untagged enum OneOrMany"},
      {R"({"act":"track-project","label":"L","aliases":5})",
       "data did not match any variant of untagged enum OneOrMany"},
      {R"({"act":"supersede-entity-claim","superseded":"a","rationale":"r","void":null})",
       "invalid type: null, expected a boolean"},
      {R"({"act":"edit-note"})", "missing field `target_id`"},
      {R"({"act":"create-note"})", "missing field `title`"},
      {R"({"act":"link-claim"})", "missing field `claim`"},
      {R"({"act":"track-project"})", "missing field `label`"},
      {R"({"act":"set-ask-types","types":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"act":"set-ask-types","types":3})", "invalid type: integer `3`, expected a sequence"},
      {R"({"act":"set-ask-types","types":null})", "invalid type: null, expected a sequence"},
      {R"({"act":"set-ask-types","types":["a",2.5]})", "invalid type: floating point `2.5`, expected a string"},
      {R"({"act":"set-ask-types"})", "missing field `types`"},
      {R"({"act":"accept-commitment","group_id":7})", "invalid type: integer `7`, expected a string"},
      {R"({"act":"accept-commitment","group_id":null})", "invalid type: null, expected a string"},
      {R"({"act":"accept-commitment","group_id":5.0})", "invalid type: floating point `5.0`, expected a string"},
      {R"({"act":"accept-commitment","group_id":[]})", "invalid type: sequence, expected a string"},
      {R"({"act":"close-commitment","group_id":"g","reason":{}})", "invalid type: map, expected a string"},
      // The first wrong value wins over a later missing field.
      {R"({"act":"edit-note","body":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of(c.json), c.expected) << c.json;
}

// The order of the fields comes from the act, not from the JSON: `edit-prospect` is given
// `handles` before `org` and still yields `org` first. The `act` key may stand anywhere in the
// object, and keys the act does not have are dropped whatever their value, such as `reason` on
// `accept-commitment`.
TEST(KlActReader, ReadsBothFormsIntoTheEnginesActInFieldOrder) {
  struct Case {
    std::string_view json;
    std::string name;
    // A vector of pairs rather than a map, so that comparing it also checks the order.
    Fields fields;
  };
  // A list field given as one string becomes a list of one, untrimmed: " a " stays " a ", but a
  // blank "  " gives an empty list. Inside an array nothing is dropped, not even "". An optional
  // text that is null leaves no field at all, as with `due_date`. Absent `refs` or `aliases` still
  // give an empty list, whereas absent `handles` on `edit-prospect` give no field, which keeps
  // "not given" apart from "given empty".
  const std::vector<Case> cases = {
      {R"(["untrack-project","s"])", "untrack-project", {{"slug", "s"}}},
      {R"({"slug":"s","extra":{"a":[1]},"act":"untrack-project"})", "untrack-project", {{"slug", "s"}}},
      {R"({"act":"untrack-project","slug":""})", "untrack-project", {{"slug", ""}}},
      {R"({"act":"create-note","title":"T"})", "create-note", {{"title", "T"}, {"refs", Texts{}}}},
      {R"(["create-note","T"])", "create-note", {{"title", "T"}, {"refs", Texts{}}}},
      {R"({"act":"create-note","title":"T","refs":"  "})", "create-note", {{"title", "T"}, {"refs", Texts{}}}},
      {R"({"act":"create-note","title":"T","refs":" a "})", "create-note", {{"title", "T"}, {"refs", Texts{" a "}}}},
      {R"({"act":"create-note","title":"T","refs":[" a ",""],"body":null})",
       "create-note",
       {{"title", "T"}, {"refs", Texts{" a ", ""}}}},
      {R"({"act":"supersede-entity-claim","superseded":"a","rationale":"r"})",
       "supersede-entity-claim",
       {{"superseded", "a"}, {"rationale", "r"}, {"void", false}}},
      {R"({"act":"set-commitment-due-date","group_id":"g","due_date":null})",
       "set-commitment-due-date",
       {{"group_id", "g"}}},
      {R"({"act":"set-ask-types","types":[]})", "set-ask-types", {{"types", Texts{}}}},
      {R"(["close-commitment","g",null])", "close-commitment", {{"group_id", "g"}}},
      {R"({"act":"accept-commitment","group_id":"g","reason":"dropped"})", "accept-commitment", {{"group_id", "g"}}},
      {R"({"act":"merge-project","keep":"k","fold":"f","x":{}})", "merge-project", {{"keep", "k"}, {"fold", "f"}}},
      // Handles of an edited prospect: not given, given empty, given.
      {R"(["edit-prospect","p","N"])", "edit-prospect", {{"target_id", "p"}, {"name", "N"}}},
      {R"({"act":"edit-prospect","target_id":"p","name":"N","handles":null})",
       "edit-prospect",
       {{"target_id", "p"}, {"name", "N"}, {"handles", Texts{}}}},
      {R"({"act":"edit-prospect","target_id":"p","name":"N","handles":" "})",
       "edit-prospect",
       {{"target_id", "p"}, {"name", "N"}, {"handles", Texts{}}}},
      {R"({"act":"edit-prospect","target_id":"p","name":"N","handles":["a@x.io"],"org":"O"})",
       "edit-prospect",
       {{"target_id", "p"}, {"name", "N"}, {"org", "O"}, {"handles", Texts{"a@x.io"}}}},
      {R"({"act":"update-project","slug":"s"})",
       "update-project",
       {{"slug", "s"}, {"aliases", Texts{}}, {"excluded_terms", Texts{}}}},
      {R"({"act":"track-project","label":"L","aliases":"  "})", "track-project", {{"label", "L"}, {"aliases", Texts{}}}},
      {R"({"act":"track-project","label":"L","aliases":" a "})",
       "track-project",
       {{"label", "L"}, {"aliases", Texts{" a "}}}},
      {R"({"act":"track-project","label":"L","aliases":null})", "track-project", {{"label", "L"}, {"aliases", Texts{}}}},
  };
  for (const Case& c : cases) {
    auto read = read_kl_act(json::parse(c.json));
    // Must be fatal, since the next lines dereference the result. The streamed error() is
    // evaluated only when the check fails, that is, when there is an error to read.
    ASSERT_TRUE(read) << c.json << ": " << read.error();
    EXPECT_EQ(read->name(), c.name) << c.json;
    EXPECT_EQ(read->fields(), c.fields) << c.json;
  }
}

// Rebuilds the backquoted list from the shape table, so the table's order is tied to the text
// users see in an unknown-variant refusal.
TEST(KlActReader, TheTableKeepsTheReadersOrderAndNamesEveryCatalogueAct) {
  const auto shapes = kl_act_shapes();
  std::string listed;
  for (const KlActShape& shape : shapes) {
    if (!listed.empty()) listed += ", ";
    listed += "`" + std::string(shape.act) + "`";
  }
  EXPECT_EQ(listed, kAllActs);
  // Looks for membership and not position, because the catalogue has its own order. An act added
  // to the engine without a shape in the reader fails here and is named in the output.
  for (const ovik_kl::engine::ActInfo& info : ovik_kl::engine::act_catalogue()) {
    EXPECT_TRUE(std::ranges::any_of(shapes, [&](const KlActShape& shape) { return shape.act == info.act; }))
        << info.act;
  }
}

// Repeated keys have to be caught on the text: once Boost.JSON has parsed an object, only the last
// of two equal keys is left, and `slug` would silently be "b".
TEST(KlActReader, TextWithARepeatedKeyIsRefusedAndTheRestReadsAsTheValueDoes) {
  EXPECT_EQ(read_kl_act_text(R"({"act":"untrack-project","slug":"a","slug":"b"})").error(), "duplicate field `slug`");
  EXPECT_EQ(read_kl_act_text(R"({"act":"link-claim","claim":"c","claim":"d"})").error(), "duplicate field `claim`");
  // Blanks around the array are accepted, and the positional values get the same field names as in
  // the object form.
  auto read = read_kl_act_text(R"( ["link-claim", "c", "p"] )");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->fields(), (Fields{{"claim", "c"}, {"project", "p"}}));
}

// An absent `act` key has a message of its own. Every other refusal shown here is the reader's
// text behind a fixed prefix naming the key and the command.
TEST(KlActReader, ThePageCommandFramesARefusalAsPlainText) {
  json::object arguments;
  EXPECT_EQ(read_kl_act_argument(arguments).error(), "command `kl_act` missing required key `act`");
  arguments["act"] = json::parse(R"(["untrack-project","a","b"])");
  EXPECT_EQ(read_kl_act_argument(arguments).error(),
            "invalid args `act` for command `kl_act`: invalid length 2, expected 1 element in sequence");
  // An explicit null counts as a given value, so it is refused for its type and not as a missing
  // key.
  arguments["act"] = nullptr;
  EXPECT_EQ(read_kl_act_argument(arguments).error(),
            "invalid args `act` for command `kl_act`: invalid type: null, expected internally tagged enum KlAct");
  arguments["act"] = json::parse(R"({"act":"track-project"})");
  EXPECT_EQ(read_kl_act_argument(arguments).error(), "invalid args `act` for command `kl_act`: missing field `label`");
}

}  // namespace
}  // namespace zelto::kl
