/*
 * Pins down how a claim gets its key, which attributes are stored with it, and when a second
 * writing of it appends a row. The key is built in steps: value_text gives the attributes a
 * canonical text, claim_key digests that text with the other identifying fields, and
 * claim_row_draft puts the key on the row that write_derived_row stores. The early tests fix the
 * text and the key by themselves; the later ones go through a runtime and compare the stored row
 * with the same key function. Expected texts are written out in full, so a change in member order
 * or number format shows up as a failure.
 */
#include "kl/d2/claims/claim_keys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

using testing::object_of;
using testing::TestRuntime;

// Equal values must give equal text, because this text is digested into claim keys. The integer,
// unsigned and floating forms of 1 therefore all give "1", and members are sorted at each depth,
// whatever order they were inserted in.
TEST(ValueText, IsTheCanonicalTextOfEveryKindOfValue) {
  json::object many;  // more members than are sorted on the stack, inserted in reverse
  // This inserts t down to a, twenty members with the values 19 down to 0, so the expected text
  // runs from "a":0 to "t":19.
  for (char c = 't'; c >= 'a'; --c) many.emplace(std::string(1, c), c - 'a');
  std::string many_text = "{";
  for (char c = 'a'; c <= 't'; ++c) {
    if (c != 'a') many_text += ',';
    many_text += fmt::format("\"{}\":{}", c, c - 'a');
  }
  many_text += '}';

  struct Case {
    json::value value;
    std::string text;
  };
  // Numbers follow JavaScript's text form: negative zero loses its sign, NaN becomes null, and the
  // largest unsigned value, 18446744073709551615, comes out as 18446744073709552000, the text of
  // the nearest double. Large integers are thus not kept digit for digit.
  const Case cases[] = {
      {object_of(R"({"b":1,"a":[true,null,"x"]})"), R"({"a":[true,null,"x"],"b":1})"},
      {json::value(1e21), "1e+21"},
      {json::value(1.5), "1.5"},
      {json::value("a"), "\"a\""},
      {json::value(std::uint64_t{1}), "1"},
      {json::value(std::int64_t{1}), "1"},
      {json::value(1.0), "1"},
      {json::value(std::int64_t{-3}), "-3"},
      {json::value(-0.0), "0"},
      {json::value(std::numeric_limits<double>::quiet_NaN()), "null"},
      {json::value(std::numeric_limits<std::uint64_t>::max()), "18446744073709552000"},
      {json::array{json::value(2.0), json::value(std::int64_t{2}), json::value(std::uint64_t{2})}, "[2,2,2]"},
      {json::array{}, "[]"},
      {json::object{}, "{}"},
      {json::value(nullptr), "null"},
      // UTF-16 order puts the surrogate pair of U+10000 (D800 DC00) before U+FF61.
      {object_of("{\"\xEF\xBD\xA1\":1,\"\xF0\x90\x80\x80\":2}"), "{\"\xF0\x90\x80\x80\":2,\"\xEF\xBD\xA1\":1}"},
      // Index-like keys sort as texts, not first in numeric order as JSON.stringify puts them.
      {object_of(R"({"a":3,"9":2,"10":1})"), R"({"10":1,"9":2,"a":3})"},
      {object_of(R"({"z":{"b":[{"d":1,"c":2}],"a":2}})"), R"({"z":{"a":2,"b":[{"c":2,"d":1}]}})"},
      {object_of(R"({"q\"":"line\nnext","\u0001":"tab\t"})"), R"({"\u0001":"tab\t","q\"":"line\nnext"})"},
      {many, many_text},
  };
  for (const Case& c : cases) EXPECT_EQ(value_text(c.value), c.text) << js::js_stringify(c.value);
}

// The defaults describe an email attribute, which is single-valued, so the unchanged claim has a
// key that leaves out cited_ref. Attributes are kept as JSON text so that a case can choose the
// member order as well as the content.
struct Claim {
  std::string subject = "teo";
  std::string kind = "attribute";
  std::string attributes = R"({"name":"email"})";
  std::string settledness = "committed";
  std::string value = "Teo's mail address is teo@halden.example.";
  std::string cited_ref = "d2:artifact:m1";
  std::string object_slug;

  std::string key() const {
    return claim_key(subject, kind, object_of(attributes), settledness, value, cited_ref, object_slug);
  }
};

// A claim changed by `change`.
template <typename Change>
Claim with(Claim claim, Change change) {
  // The claim was taken by value, so the change touches a copy and the same base can serve several
  // cases.
  change(claim);
  return claim;
}

// Two statements are one claim when their keys are equal, and the pairs show which differences
// count. They compare keys with each other, so they would not notice a changed format; the test of
// the key text below does that.
TEST(ClaimKey, SaysWhichStatementsAreOneClaim) {
  const Claim email;
  Claim commitment;
  commitment.kind = "commits-to";
  commitment.attributes = R"({"proposal_kind":"offer"})";
  commitment.settledness = "proposed";
  commitment.value = "Teo offers to send Mira the flap spec.";
  commitment.object_slug = "mira";
  struct Case {
    const char* relation;
    Claim a;
    Claim b;
    bool same;
  };
  // The source counts unless the claim is a single-valued attribute: email from m1 and m2 is one
  // claim, while "Email", not recognised because names are matched by case, gives two. The members
  // proposal_kind and row are left out of the key. The object slug counts for the obligation kinds
  // commits-to and due, so mira and nadia differ there, but a member-of claim keeps its key
  // whether the object is halden or quillmark. A single trailing space in the value is enough to
  // make another claim.
  const Case cases[] = {
      {"email stated by two mails", email, with(email, [](Claim& c) { c.cited_ref = "d2:artifact:m2"; }), true},
      {"Email stated by two mails",
       with(email, [](Claim& c) { c.attributes = R"({"name":"Email"})"; }),
       with(email,
            [](Claim& c) {
              c.attributes = R"({"name":"Email"})";
              c.cited_ref = "d2:artifact:m2";
            }),
       false},
      {"a member-of by two mails",
       with(email, [](Claim& c) { c.kind = "member-of"; }),
       with(email,
            [](Claim& c) {
              c.kind = "member-of";
              c.cited_ref = "d2:artifact:m2";
            }),
       false},
      {"proposal_kind added", with(email, [](Claim& c) { c.attributes = R"({"name":"email","proposal_kind":"ask"})"; }),
       email, true},
      {"row added", commitment,
       with(commitment, [](Claim& c) { c.attributes = R"({"row":"d2:row:1","proposal_kind":"offer"})"; }), true},
      {"attribute order", with(email, [](Claim& c) { c.attributes = R"({"name":"email","source":"sig"})"; }),
       with(email, [](Claim& c) { c.attributes = R"({"source":"sig","name":"email"})"; }), true},
      {"member-of object", with(email, [](Claim& c) { c.kind = "member-of"; c.object_slug = "halden"; }),
       with(email, [](Claim& c) { c.kind = "member-of"; c.object_slug = "quillmark"; }), true},
      {"two counterparties", commitment, with(commitment, [](Claim& c) { c.object_slug = "nadia"; }), false},
      {"known and unknown counterparty", commitment, with(commitment, [](Claim& c) { c.object_slug.clear(); }), false},
      {"due counterparty", with(commitment, [](Claim& c) { c.kind = "due"; }),
       with(commitment, [](Claim& c) { c.kind = "due"; c.object_slug = "nadia"; }), false},
      {"counterparty text",
       with(commitment, [](Claim& c) { c.attributes = R"({"counterparty_text":"the board"})"; c.object_slug.clear(); }),
       with(commitment, [](Claim& c) { c.attributes = R"({"counterparty_text":"the panel"})"; c.object_slug.clear(); }),
       false},
      {"settledness", commitment, with(commitment, [](Claim& c) { c.settledness = "committed"; }), false},
      {"value", email, with(email, [](Claim& c) { c.value += " "; }), false},
      {"attribute value", email, with(email, [](Claim& c) { c.attributes = R"({"name":"phone"})"; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.a.key() == c.b.key(), c.same) << c.relation;
}

// Recomputes the digest directly with OpenSSL, so the expected key does not depend on the code
// under test. On failure the returned words cannot equal sixteen hex digits, and the comparison
// fails with the reason in view.
std::string sha256_first_8_bytes_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return "EVP failed";
  std::string hex;
  // The two-digit width keeps leading zeros: byte 0x0a must give "0a", or the text would be
  // shorter than sixteen digits and shift what follows.
  for (unsigned i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

TEST(ClaimKey, IsTheSubjectKindAndDigestOfTheKeyText) {
  struct Case {
    Claim claim;
    std::string key_text;
  };
  // The key text is the canonical attributes, the settledness and the value, one per line, then
  // cited_ref unless the attribute is single-valued, then the object slug for an obligation that
  // has one.
  const Case cases[] = {
      {Claim{}, "{\"name\":\"email\"}\ncommitted\nTeo's mail address is teo@halden.example."},
      {with(Claim{}, [](Claim& c) { c.attributes = R"({"name":"Email"})"; }),
       "{\"name\":\"Email\"}\ncommitted\nTeo's mail address is teo@halden.example.\nd2:artifact:m1"},
      {with(Claim{},
             [](Claim& c) {
               c.subject = "mira-castell";
               c.kind = "commits-to";
               // The attributes come out as {"b":[1],"counterparty_text":"Nadia"}: row and
               // proposal_kind are dropped, the rest is sorted and 1.0 is written as 1.
               c.attributes = R"({"row":"r","proposal_kind":"ask","counterparty_text":"Nadia","b":[1.0]})";
               c.settledness = "proposed";
               c.value = "Mira sends Nadia the order form — signed.";
               c.object_slug = "nadia";
             }),
       "{\"b\":[1],\"counterparty_text\":\"Nadia\"}\nproposed\nMira sends Nadia the order form — signed."
       "\nd2:artifact:m1\nnadia"},
      {with(Claim{},
             [](Claim& c) {
               c.subject = "halden";
               c.kind = "member-of";
               // The slug is set but adds no line to the expected text, since member-of is not an
               // obligation.
               c.object_slug = "org";
             }),
       "{\"name\":\"email\"}\ncommitted\nTeo's mail address is teo@halden.example.\nd2:artifact:m1"},
      {with(Claim{},
             [](Claim& c) {
               // An empty value and an empty cited_ref still keep their lines, hence the two
               // newlines after "committed". The empty object slug adds none; otherwise there
               // would be a third.
               c.kind = "due";
               c.attributes = "{}";
               c.value.clear();
               c.cited_ref.clear();
             }),
       "{}\ncommitted\n\n"},
  };
  for (const Case& c : cases) {
    // Subject and kind stand readable in front of the digest and are not part of the digested
    // text, so a default claim starts with "d2:claim:teo:attribute:".
    const std::string expected =
        "d2:claim:" + c.claim.subject + ":" + c.claim.kind + ":" + sha256_first_8_bytes_hex(c.key_text);
    EXPECT_EQ(c.claim.key(), expected) << c.key_text;
  }
}

TEST(ClaimPredicates, NameTheSingleValuedAttributesAndObligations) {
  struct Case {
    std::string_view kind;
    std::string attributes;
    bool single_valued;
    bool obligation;
  };
  // A name is matched exactly and must be a text: "Email", "email " and ["email"] all fail, as
  // does a missing name. The kind must be attribute too, so a commits-to claim named title is not
  // single-valued. Obligation kinds are also matched by case, as "Due" shows.
  const Case cases[] = {
      {"attribute", R"({"name":"role"})", true, false},      {"attribute", R"({"name":"location"})", true, false},
      {"attribute", R"({"name":"Email"})", false, false},    {"attribute", R"({"name":"email "})", false, false},
      {"attribute", R"({"name":["email"]})", false, false},  {"attribute", R"({})", false, false},
      {"member-of", R"({"name":"email"})", false, false},    {"commits-to", R"({"name":"title"})", false, true},
      {"due", R"({})", false, true},                         {"Due", R"({})", false, false},
  };
  for (const Case& c : cases) {
    const json::object attributes = object_of(c.attributes);
    EXPECT_EQ(is_single_valued_attribute(c.kind, attributes), c.single_valued) << c.kind << c.attributes;
    // Forcing is the exact opposite of being single-valued: a forced row is appended even when its
    // key is already there, which the append test below relies on.
    EXPECT_EQ(claim_row_forced(c.kind, attributes), !c.single_valued) << c.kind << c.attributes;
    EXPECT_EQ(is_obligation_kind(c.kind), c.obligation) << c.kind;
  }
  EXPECT_EQ(claim_tag("(none)", "due"), "claim:(none):due");
}

TEST(ClaimAttributes, KeepOnlyWhatTheReadStores) {
  struct Case {
    std::string_view kind;
    std::string_view settledness;
    std::string attributes;
    std::string stored;  // or the refusal
  };
  // On a proposed commits-to claim proposal_kind may be missing, null or one of three words. It is
  // trimmed for the check but stored as given, so " ask " keeps its spaces while " request " is
  // refused and quoted trimmed. A committed commits-to claim and a proposed due claim lose the
  // member instead, along with row. A plain attribute claim is left untouched, even with a word
  // that would be refused elsewhere.
  const Case cases[] = {
      {"commits-to", "proposed", R"({"proposal_kind":" ask ","row":"r","x":1})", R"({"proposal_kind":" ask ","x":1})"},
      {"commits-to", "proposed", R"({"x":1,"proposal_kind":null})", R"({"x":1,"proposal_kind":null})"},
      {"commits-to", "proposed", R"({"x":1})", R"({"x":1})"},
      {"commits-to", "proposed", R"({"proposal_kind":" request ","row":"r"})",
       R"(proposal_kind "request" not one of ask/conditional/offer)"},
      {"commits-to", "committed", R"({"a":1,"proposal_kind":"ask","row":"r","z":2})", R"({"a":1,"z":2})"},
      {"due", "proposed", R"({"proposal_kind":"ask","raw_temporal":"by Monday","row":"r"})",
       R"({"raw_temporal":"by Monday"})"},
      {"attribute", "proposed", R"({"proposal_kind":"request","row":"r","name":"x"})",
       R"({"proposal_kind":"request","row":"r","name":"x"})"},
  };
  for (const Case& c : cases) {
    // Normalising edits the object in place, so each case parses its own copy.
    json::object attributes = object_of(c.attributes);
    std::optional<std::string> refusal = normalise_claim_attributes(attributes, c.kind, c.settledness);
    EXPECT_EQ(refusal.value_or(js::js_stringify(attributes)), c.stored) << c.kind << c.attributes;
    // A refusal must leave the attributes as they came in: the refused case still has its row
    // member.
    if (refusal) {
      EXPECT_EQ(js::js_stringify(attributes), c.attributes);
    }
  }
}

// A claim with the optional fields filled in. Its kind, due, is an obligation, so both the source
// and the object slug enter its key.
ClaimFields commitment_fields() {
  ClaimFields claim;
  claim.subject_slug = "teo-lindqvist";
  claim.subject_label = "Teo Lindqvist";
  claim.holder = "teo-lindqvist";
  claim.predicate_kind = "due";
  claim.attributes = object_of(R"({"raw_temporal":"by Friday","counterparty_text":"x"})");
  claim.settledness = "committed";
  claim.value = "Teo Lindqvist sends Mira Castell the flap spec by Friday.";
  // The outer spaces are there to be trimmed: the stored payload has "The flap spec by Friday".
  claim.title = " The flap spec by Friday ";
  claim.correspondence = "known";
  claim.attribution = "first-party";
  claim.confidence = 0.9;
  claim.terms = {"flap spec"};
  claim.object_slug = "mira-castell";
  claim.asserted_at = "2024-01-12T09:30:00.000Z";
  claim.cited_ref = "d2:artifact:m1";
  claim.cited_quote = "I will send the flap spec by Friday";
  // The span is half-open, start included and end excluded: the quote has 35 characters, and 10 +
  // 35 = 45.
  claim.cited_start = 10;
  claim.cited_end = 45;
  claim.worker_provider = "openai";
  return claim;
}

// No title, correspondence, terms, object or time.
ClaimFields email_fields(std::string cited_ref) {
  ClaimFields claim;
  claim.subject_slug = "teo-lindqvist";
  claim.subject_label = "Teo";
  claim.holder = "mira-castell";
  claim.predicate_kind = "attribute";
  claim.attributes = object_of(R"({"name":"email"})");
  claim.settledness = "committed";
  claim.value = "Teo's address is teo@halden.example.";
  // A title of nothing but spaces counts as no title, and the stored payload has no title member
  // at all.
  claim.title = "  ";
  claim.attribution = "report";
  claim.confidence = 1.0;
  claim.cited_ref = std::move(cited_ref);
  claim.cited_quote = "teo@halden.example";
  claim.cited_start = 0;
  claim.cited_end = 18;
  claim.worker_provider = "anthropic";
  return claim;
}

using ovik_kl::testing::payload_text;

TEST(ClaimRow, IsStoredThroughTheGateInItsFieldOrder) {
  TestRuntime rt({"ENTITY_CLAIM_V6"});
  struct Case {
    ClaimFields claim;
    std::string payload;
  };
  // The payloads are compared as text, so field order counts as well as content. In the second one
  // the absent title, correspondence, object slug and time are left out, while empty terms stay as
  // []. The two span ends become one cited_span pair, and realm is added although ClaimFields is
  // not given one here.
  const Case cases[] = {
      {commitment_fields(),
       R"({"subject_slug":"teo-lindqvist","subject_label":"Teo Lindqvist","holder":"teo-lindqvist",)"
       R"("predicate_kind":"due","attributes":{"raw_temporal":"by Friday","counterparty_text":"x"},)"
       R"("settledness":"committed","value":"Teo Lindqvist sends Mira Castell the flap spec by Friday.",)"
       R"("title":"The flap spec by Friday","correspondence":"known","attribution":"first-party",)"
       R"("confidence":0.9,"terms":["flap spec"],"object_slug":"mira-castell",)"
       R"("asserted_at":"2024-01-12T09:30:00.000Z","cited_ref":"d2:artifact:m1",)"
       R"("cited_quote":"I will send the flap spec by Friday","cited_span":[10,45],)"
       R"("realm":"business-ground","worker_provider":"openai"})"},
      {email_fields("d2:artifact:m1"),
       R"({"subject_slug":"teo-lindqvist","subject_label":"Teo","holder":"mira-castell",)"
       R"("predicate_kind":"attribute","attributes":{"name":"email"},"settledness":"committed",)"
       R"("value":"Teo's address is teo@halden.example.","attribution":"report","confidence":1,"terms":[],)"
       R"("cited_ref":"d2:artifact:m1","cited_quote":"teo@halden.example","cited_span":[0,18],)"
       R"("realm":"business-ground","worker_provider":"anthropic"})"},
  };
  for (const Case& c : cases) {
    // The key is worked out from the raw fields and must match the one on the stored row, so the
    // draft may not trim or reorder anything in a way that changes it.
    const std::string key = claim_key(c.claim.subject_slug, c.claim.predicate_kind, c.claim.attributes,
                                      c.claim.settledness, c.claim.value, c.claim.cited_ref, c.claim.object_slug);
    auto written = write_derived_row(rt.runtime(), claim_row_draft(c.claim, "d2-s3-recognition-0001:p1"));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    ASSERT_TRUE(written->has_value());
    // The stars go through the write result, the optional inside it and the row handle, which is
    // why both ASSERTs have to come first.
    core::fsl::RowView row = ***written;
    EXPECT_EQ(core::fsl::row_key(row), key);
    EXPECT_EQ(core::fsl::row_schema(row), "entity-claim");
    EXPECT_EQ(core::fsl::row_version(row), 6u);
    EXPECT_EQ(core::fsl::row_epistemic(row), core::fsl::Epistemic::inferred);
    EXPECT_EQ(core::fsl::row_intent_id(row), "d2-s3-recognition-0001:p1");
    EXPECT_EQ(payload_text(row), c.payload);
  }
}

TEST(ClaimRow, AppendsEveryClaimAgainExceptACurrentSingleValuedAttribute) {
  TestRuntime rt({"ENTITY_CLAIM_V6"});
  // The two commitments are identical and share a key, yet both are appended because due is
  // forced. The emails differ in their source alone, which a single-valued attribute leaves out of
  // its key, so the second finds the first already there.
  const ClaimFields reads[] = {commitment_fields(), commitment_fields(), email_fields("d2:artifact:m1"),
                               email_fields("d2:artifact:m2")};
  std::vector<bool> appended;
  for (const ClaimFields& claim : reads) {
    auto written = write_derived_row(rt.runtime(), claim_row_draft(claim, "read"));
    ASSERT_TRUE(written.has_value()) << written.error().display();
    // An empty optional means that nothing was appended; it is not an error, which the ASSERT
    // above has already ruled out.
    appended.push_back(written->has_value());
  }
  EXPECT_EQ(appended, (std::vector<bool>{true, true, true, false}));
}

TEST(WrittenClaimRecord, CarriesTheRawTemporalOnlyAsText) {
  ClaimFields claim = commitment_fields();
  // The object's label is passed in separately, since ClaimFields holds the slug and not the
  // label.
  WrittenClaim written = written_claim(claim, "k", "Mira Castell");
  EXPECT_EQ(written.raw_temporal, std::optional<std::string>("by Friday"));
  EXPECT_EQ(written.object_label, "Mira Castell");
  EXPECT_EQ(written.cited_quote, "I will send the flap spec by Friday");
  // A number in raw_temporal is neither converted to "5" nor refused; the record simply has no raw
  // temporal.
  claim.attributes["raw_temporal"] = 5;
  EXPECT_EQ(written_claim(claim, "k", "").raw_temporal, std::nullopt);
}

}  // namespace
}  // namespace ovik_kl::d2
