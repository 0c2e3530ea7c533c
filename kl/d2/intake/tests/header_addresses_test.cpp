/*
 * Checks how header addresses are read from JSON, written back and folded from ledger rows into
 * one list per artifact, and how prospect rows are read as current records. The reader accepts
 * several JSON shapes for one address, while the writer produces a single compact one. The ledger
 * tests put rows through a contact ledger and read them from its log, so the order of the writes
 * decides both which row counts and where its entry stands.
 */
#include "kl/d2/intake/header_addresses.hpp"

#include <gtest/gtest.h>

#include "kl/core/fsl/index.hpp"
#include "kl/core/tests/support/rows.hpp"
#include "kl/d2/intake/prospects.hpp"
#include "kl/d2/tests/support/contact_ledger.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::ContactLedger;
using testing::object_of;

// Throws on bad JSON or a non-array, so a typo in a test's literal ends that test with an error
// instead of feeding it an empty list.
boost::json::array array_of(std::string_view text) {
  auto parsed = js::parse_json(text);
  if (!parsed || !parsed->is_array()) throw std::runtime_error("test JSON array");
  return parsed->get_array();
}

TEST(HeaderAddresses, ReadsTheWriterAndTheOtherAcceptedForms) {
  // `read` without a value means that the reader must refuse the JSON.
  struct Case {
    std::string_view json;
    std::optional<HeaderAddress> read;
  };
  // Objects may order their members freely and carry unknown ones. The header may also be an
  // object with one null member, as in {"cc":null}, but {"cc":1} is refused. Arrays need all three
  // places, header, name and address, so an absent name has to be written as null. Header names
  // are case-sensitive.
  const Case cases[] = {
      {R"({"header":"to","address":"a@x.io"})", HeaderAddress{AddressHeader::to, std::nullopt, "a@x.io"}},
      {R"({"address":"a@x.io","extra":1,"name":"Ann","header":"from"})", HeaderAddress{AddressHeader::from, "Ann", "a@x.io"}},
      {R"({"header":{"cc":null},"name":null,"address":"a@x.io"})", HeaderAddress{AddressHeader::cc, std::nullopt, "a@x.io"}},
      {R"(["bcc","N","a@x.io"])", HeaderAddress{AddressHeader::bcc, "N", "a@x.io"}},
      {R"(["to",null,"a@x.io"])", HeaderAddress{AddressHeader::to, std::nullopt, "a@x.io"}},
      {R"(["to","a@x.io"])", std::nullopt},
      {R"({"header":"reply-to","address":"a@x.io"})", std::nullopt},
      {R"({"header":"To","address":"a@x.io"})", std::nullopt},
      {R"({"header":{"cc":1},"address":"a@x.io"})", std::nullopt},
      {R"({"header":"to"})", std::nullopt},
      {R"({"header":"to","address":7})", std::nullopt},
      {R"("to")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto value = js::parse_json(c.json);
    // Separates a typo in the table's JSON from a refusal by the reader under test.
    ASSERT_TRUE(value.has_value());
    auto read = header_address_from_json(*value);
    EXPECT_EQ(read.has_value(), c.read.has_value()) << c.json;
    // Both sides must hold a value before they are dereferenced; a mismatch has been reported just
    // above.
    if (read && c.read) {
      EXPECT_EQ(*read, *c.read) << c.json;
    }
  }
  auto unknown = header_address_from_json(*js::parse_json(R"({"header":"reply-to","address":"a"})"));
  EXPECT_EQ(unknown.error(), "unknown variant `reply-to`, expected one of `from`, `to`, `cc`, `bcc`");
  EXPECT_EQ(header_address_from_json(*js::parse_json(R"({"header":"to"})")).error(), "missing field `address`");

  // An absent name is left out entirely, whereas the reader also accepts it as null.
  EXPECT_EQ(js::js_stringify(header_address_to_json({AddressHeader::cc, std::nullopt, "a@x.io"})),
            R"({"header":"cc","address":"a@x.io"})");
  EXPECT_EQ(js::js_stringify(header_address_to_json({AddressHeader::from, "Ann", "a@x.io"})),
            R"({"header":"from","name":"Ann","address":"a@x.io"})");
}

TEST(HeaderAddresses, FoldsRowsPerArtifact) {
  ContactLedger ledger;
  ledger.addresses("d2:artifact:1", array_of(R"([{"header":"from","address":"old@x.io"}])"));
  // One unreadable entry empties the whole list: "reply-to" is refused, and the valid cc address
  // beside it is lost too. The artifact still gets its entry, with no addresses.
  ledger.addresses("d2:artifact:2", array_of(R"([{"header":"reply-to","address":"r@x.io"},{"header":"cc","address":"c@x.io"}])"));
  ledger.addresses("d2:artifact:3", array_of(R"([["bcc","Bea","b@x.io"],{"header":{"to":null},"address":"t@x.io"}])"));
  // A row with an empty artifact ref gets no entry in the map.
  ledger.addresses("", array_of(R"([{"header":"to","address":"lost@x.io"}])"));
  // This row has another key but names artifact 1, so the fold must go by `artifact_ref` and not
  // by row key. The later list replaces the earlier one; the two are not merged.
  ledger.put("d2:artifact-addresses:later-1", "artifact-addresses",
             object_of(R"({"artifact_ref":"d2:artifact:1","addresses":[{"header":"to","address":"new@x.io"}]})"));
  std::vector<core::fsl::SharedRow> rows = core::fsl::rows_of_schema(ledger.log().index(), "artifact-addresses");
  // A ref that is no string cannot pass the gate, but older rows may hold one.
  rows.push_back(ovik_kl::testing::shared_row(R"({"artifact_ref":42,"addresses":[]})"));

  AddressesByArtifact map = addresses_by_artifact(rows);
  std::vector<std::pair<std::string, std::vector<HeaderAddress>>> expected = {
      {"d2:artifact:1", {{AddressHeader::to, std::nullopt, "new@x.io"}}},
      {"d2:artifact:2", {}},
      {"d2:artifact:3", {{AddressHeader::bcc, "Bea", "b@x.io"}, {AddressHeader::to, std::nullopt, "t@x.io"}}},
  };
  // Entries are compared in order: artifact 1 keeps its first place although its list comes from
  // the last ledger row.
  EXPECT_EQ(map.entries(), expected);
  EXPECT_TRUE(addresses_by_artifact({}).empty());
}

TEST(Prospects, CurrentRowsInFirstKeyOrder) {
  ContactLedger ledger;
  ledger.prospect("mailbox", {"Owner@X.io", "owner@y.io"});
  // Handles that are not strings are turned into text, so 7 and null become "7" and "null", while
  // a null org reads as empty.
  ledger.put("d2:prospect:acme", "prospect", object_of(R"({"name":"Acme","org":null,"role":"client","handles":[7,null]})"));
  // Rewrites the first prospect last. It keeps its place ahead of acme, but its fields come from
  // this row alone, so the two handles written earlier are gone.
  ledger.put("d2:prospect:mailbox", "prospect", object_of(R"({"name":"Mailbox","status":"active"})"));
  EXPECT_EQ(prospect_rows(ledger.log()),
            (std::vector<ProspectRecord>{{"d2:prospect:mailbox", "Mailbox", "", "", "active", {}},
                                         {"d2:prospect:acme", "Acme", "", "client", "", {"7", "null"}}}));
}

}  // namespace
}  // namespace ovik_kl::d2
