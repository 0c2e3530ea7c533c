/*
 * Checks the rules for ledger rows: which fields a new or a stored row must have, how a row is
 * hashed, and how single fields are read back. Most tests start from one valid row text and change
 * a member or add a tail, so each case differs from a passing row in a known way. The expected
 * fault texts are compared in full, which fixes both the wording and which fault is reported
 * first. The hash tests depend on the exact stringified bytes, so member order and spacing matter
 * in their literals.
 */
#include "kl/core/fsl/row.hpp"

#include <gtest/gtest.h>

#include "kl/core/tests/support/rows.hpp"

#include <string>

#include <fmt/format.h>

#include "kl/js/fault.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::core::fsl {
namespace {

using ovik_kl::testing::parse_row;

// It holds none of _seq, _prev_hash and _hash, and its last character must stay the closing brace,
// because the stored-row test cuts that off to append more members.
constexpr std::string_view kGoodNew =
    R"({"_schema":"note","_version":1,"_actor":"owner","_created_at":"2024-01-01T00:00:00.000Z",)"
    R"("_intent_id":"i-1","_epistemic":"observed","_key":"note:1","title":"t"})";

// A valid new row with the given members put over it (existing ones replaced in place).
Row with_members(std::string_view members) {
  Row row = parse_row(kGoodNew);
  Row patch = parse_row(std::string("{") + std::string(members) + "}");
  // Assigning by key keeps an existing member's position and appends a new one at the end.
  for (auto& member : patch) row[member.key()] = member.value();
  return row;
}

TEST(RowShape, NewRowFaultsNameTheFirstBrokenField) {
  struct Case {
    Row row;
    std::string fault;
  };
  // Faults are reported in a fixed field order, not in the order of the text: with _hash written
  // before _seq, _seq is still the one named. In the last case the missing _schema is named
  // although _key also has a wrong type. The value is quoted as JSON, so 1.0 stays "1.0" and is
  // refused even though it equals a whole number.
  const Case cases[] = {
      {with_members(R"("_version":1.0)"), "_version has the wrong type: 1.0"},
      {with_members(R"("_version":-1)"), "_version has the wrong type: -1"},
      {with_members(R"("_version":2.5)"), "_version has the wrong type: 2.5"},
      {with_members(R"("_key":5)"), "_key has the wrong type: 5"},
      {with_members(R"("_actor":null)"), "_actor has the wrong type: null"},
      {with_members(R"("_intent_id":["a"])"), R"(_intent_id has the wrong type: ["a"])"},
      {with_members(R"("_epistemic":"Observed")"), "_epistemic is Observed, not observed/derived/inferred"},
      {with_members(R"("_prev_hash":null)"), "_prev_hash is set by the ledger, not the writer"},
      {with_members(R"("_hash":"x","_seq":1)"), "_seq is set by the ledger, not the writer"},
      {parse_row(R"({"_version":1,"_actor":"a","_created_at":"c","_intent_id":"i","_epistemic":"observed","_key":5})"),
       "missing _schema"},
  };
  for (const Case& c : cases) {
    auto result = check_new_row(c.row);
    // This must stop the test on failure, since error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(result.has_value()) << c.fault;
    EXPECT_EQ(result.error(), c.fault);
  }
}

TEST(RowShape, PassingRowsComeBackUnchanged) {
  // Zero is the lowest version accepted; -1 is refused above.
  Row zero_version = with_members(R"("_version":0)");
  auto result = check_new_row(zero_version);
  ASSERT_TRUE(result.has_value());
  // Comparing the stringified text also catches a change in member order.
  EXPECT_EQ(js::js_stringify(*result), js::js_stringify(zero_version));

  // A version built in code (a signed integer kind holding 1) is a non-negative integer.
  Row built = parse_row(kGoodNew);
  built["_version"] = std::int64_t{1};
  EXPECT_TRUE(check_new_row(built).has_value());
}

TEST(RowShape, StoredRowsNeedTheLedgerFields) {
  std::string base(kGoodNew);
  // Removes the closing brace; each tail begins with a comma and brings its own brace.
  base.pop_back();
  struct Case {
    std::string tail;
    std::optional<std::string> fault;
  };
  // A null _prev_hash is accepted, but leaving the member out is a fault. No fault at all is an
  // empty optional.
  const Case cases[] = {
      {R"(,"_seq":1,"_prev_hash":null,"_hash":"h"})", std::nullopt},
      {R"(,"_seq":2,"_prev_hash":"p","_hash":"h"})", std::nullopt},
      {R"(,"_seq":1,"_prev_hash":0,"_hash":"h"})", "_prev_hash has the wrong type: 0"},
      {R"(,"_prev_hash":null,"_hash":"h"})", "missing _seq"},
      {R"(,"_seq":-3,"_prev_hash":null,"_hash":"h"})", "_seq has the wrong type: -3"},
      {R"(,"_seq":1,"_prev_hash":null})", "missing _hash"},
      {R"(,"_seq":1,"_prev_hash":null,"_hash":7})", "_hash has the wrong type: 7"},
      {R"(,"_seq":1,"_hash":"h"})", "missing _prev_hash"},
  };
  for (const Case& c : cases) {
    auto fault = row_shape_fault(parse_row(base + c.tail), ShapeMode::stored);
    EXPECT_EQ(fault, c.fault) << c.tail;
  }
}

TEST(RowHash, IsSha256OfTheStringifiedRow) {
  // Independent digest of the exact text (sha256sum of the same bytes).
  Row row = parse_row(R"({"_schema":"note","b":1,"a":[true,null,"é"]})");
  // The literal is the row's input text, so this holds only if stringifying keeps the member
  // order, adds no spaces and leaves "é" unescaped.
  EXPECT_EQ(row_hash(row),
            sha256_prefixed(R"({"_schema":"note","b":1,"a":[true,null,"é"]})"));
  EXPECT_EQ(sha256_prefixed("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string hash = row_hash(row);
  // The prefix "sha256:" is 7 characters and the digest 64, which makes 71. The search below
  // starts at 7 to skip the prefix, whose letters are not all hex digits.
  EXPECT_EQ(hash.size(), 71u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef", 7), std::string::npos);

  // Key order is part of the hashed text.
  Row reordered = parse_row(R"({"b":1,"_schema":"note","a":[true,null,"é"]})");
  EXPECT_NE(row_hash(reordered), hash);
}

TEST(RowHash, ATextHashedInPiecesIsHashedAsAWhole) {
  std::string text;
  // Each line has a two-byte character, so pieces cut at fixed byte counts can split one in half;
  // the digest must not depend on that.
  for (int i = 0; text.size() < 200000; ++i) text += fmt::format("piece {} \xC3\xA9\n", i);
  const std::string whole = sha256_hex(text);
  EXPECT_EQ(whole, sha256_prefixed(text).substr(7));
  // The sizes give four pieces of up to 65536 bytes, many of 7 bytes, the whole text at once, and
  // none.
  for (const std::size_t piece : {std::size_t{1} << 16, std::size_t{7}, text.size(), std::size_t{0}}) {
    const std::string pieces = sha256_hex_of_pieces([&](const TextPieceSink& sink) {
      if (piece == 0) return;  // no piece at all: the empty text
      // substr shortens the last piece when fewer bytes remain.
      for (std::size_t at = 0; at < text.size(); at += piece) sink(std::string_view(text).substr(at, piece));
    });
    EXPECT_EQ(pieces, piece == 0 ? sha256_hex("") : whole) << piece;
  }
}

TEST(RowReaders, TrustTheShapeCheckOrFault) {
  // The row would fail the shape check, yet the readers work on it: each looks at its own field
  // alone and throws when the type is wrong.
  Row row = parse_row(R"({"_key":"k","_seq":4,"_version":2,"_epistemic":"derived","_schema":7})");
  EXPECT_EQ(row_key(row), "k");
  EXPECT_EQ(row_seq(row), 4u);
  EXPECT_EQ(row_version(row), 2u);
  EXPECT_EQ(row_epistemic(row), Epistemic::derived);
  // Caught by hand so that the message can be compared too; FAIL covers the case where nothing is
  // thrown.
  try {
    row_schema(row);
    FAIL();
  } catch (const InternalFault& fault) {
    EXPECT_STREQ(fault.what(), "the shape check guaranteed a string");
  }
  // "guessed" is a string but not a known epistemic value, and "1" is text where a number is
  // needed; both throw.
  Row bad = parse_row(R"({"_epistemic":"guessed","_seq":"1"})");
  EXPECT_THROW(row_epistemic(bad), InternalFault);
  EXPECT_THROW(row_seq(bad), InternalFault);
}

TEST(RowReaders, TruthyTextFollowsToBoolean) {
  Row row = parse_row(
      R"({"zero":0,"fzero":0.0,"nzero":-0.0,"empty":"","null":null,"no":false,)"
      R"("zero_text":"0","empty_array":[],"obj":{},"yes":true,"n":-2.5,"list":[1,[2,null]]})");
  struct Case {
    std::string_view field;
    std::optional<std::string> text;
  };
  // Falsy values and absent fields give no text, but the string "0" and an empty array are truthy
  // in JavaScript. The array then gives an empty text, which is not the same as none. Nested lists
  // are joined with commas and null adds nothing, so [1,[2,null]] becomes "1,2,".
  const Case cases[] = {
      {"zero", std::nullopt},   {"fzero", std::nullopt},          {"nzero", std::nullopt},
      {"empty", std::nullopt},  {"null", std::nullopt},           {"no", std::nullopt},
      {"absent", std::nullopt}, {"zero_text", "0"},               {"empty_array", ""},
      {"obj", "[object Object]"}, {"yes", "true"},                {"n", "-2.5"},
      {"list", "1,2,"},
  };
  for (const Case& c : cases) EXPECT_EQ(row_field_truthy_text(row, c.field), c.text) << c.field;
}

}  // namespace
}  // namespace ovik_kl::core::fsl
