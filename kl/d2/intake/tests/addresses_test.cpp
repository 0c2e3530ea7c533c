/*
 * Checks how address text becomes stored rows. The first tests feed strings to the parsers, from
 * splitting a header value to reading the address lines of a whole mail. The fixture tests then
 * run the row writer on a ledger of their own and read the newest row back, to see which source of
 * addresses wins and when a row is written again. Lists are compared as JSON text, so their order
 * counts too.
 */
#include "kl/d2/intake/addresses.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kl/d2/tests/support/runtime.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::TestRuntime;

std::string list_text(const std::vector<HeaderAddress>& addresses) {
  json::array out;
  for (const HeaderAddress& address : addresses) out.emplace_back(header_address_to_json(address));
  return js::js_stringify(out);
}

TEST(SplitAddressList, RespectsQuotesBracketsAndSurnameCommaGiven) {
  // A comma inside quotes does not split, and an escaped quote does not end the quoted part. The
  // item keeps its quotes and backslashes; parsing the item removes them.
  EXPECT_EQ(split_address_list(R"("Doe, \"JD\" Jane" <j@x.org>, b@x.org)"),
            (std::vector<std::string>{R"("Doe, \"JD\" Jane" <j@x.org>)", "b@x.org"}));
  EXPECT_EQ(split_address_list("Doe, Jane <j@x.org>, Roe, Rick \t<r@x.org>"),
            (std::vector<std::string>{"Doe, Jane <j@x.org>", "Roe, Rick \t<r@x.org>"}));
  EXPECT_EQ(split_address_list("doe, jane <j@x.org>"), (std::vector<std::string>{"doe", "jane <j@x.org>"}));
  // A comma inside angle brackets does not split, and the blank item between the next two commas
  // is dropped, which leaves two items.
  EXPECT_EQ(split_address_list("<a,b@x.org> , ,c@x.org"), (std::vector<std::string>{"<a,b@x.org>", "c@x.org"}));
}

TEST(ParseAddressItem, SplitsNameAndAddress) {
  struct Case {
    std::string item;
    std::optional<std::string> address;
    std::optional<std::string> name;
  };
  // Addresses come out in lower case. An unquoted "Doe, Jane" is turned round to "Jane Doe", while
  // a quoted name keeps its order.
  const Case cases[] = {
      {R"("Doe, \"JD\" Jane" <J@X.org>)", "j@x.org", R"(Doe, "JD" Jane)"},
      {"Doe, Jane <j@x.org>", "j@x.org", "Jane Doe"},
      {"Ann Lee <a@x.org>  ", "a@x.org", "Ann Lee"},
      {"<a@x.org>", "a@x.org", std::nullopt},
      // Text after the bracket: the whole item is read as an address, whose brackets win.
      {"Ann <a@x.org> (work)", "a@x.org", std::nullopt},
      {"doe", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<AddressItem> parsed = parse_address_item(c.item);
    EXPECT_EQ(parsed ? std::optional(parsed->address) : std::nullopt, c.address) << c.item;
    if (parsed) {
      EXPECT_EQ(parsed->name, c.name) << c.item;
    }
  }
}

TEST(ParseAddressList, ReadsTheFirstFromToAndCcLines) {
  const std::string mail =
      "FROM: Ann <a@x.org>\r\nTo: a@x.org, b@x.org,\r\n  B@x.org\r\nto: late@x.org\r\nCc:\r\nSubject: hi\r\n\r\n"
      "From: body@x.org\r\n";
  EXPECT_EQ(list_text(parse_address_list(mail)),
            R"([{"header":"from","name":"Ann","address":"a@x.org"},{"header":"to","address":"a@x.org"},)"
            R"({"header":"to","address":"b@x.org"}])");
  // Without a blank line the whole text is the header block.
  EXPECT_EQ(list_text(parse_address_list("To: c@x.org")), R"([{"header":"to","address":"c@x.org"}])");
}

class AddressRows : public ::testing::Test {
 protected:
  std::uint64_t write(const std::vector<MailArtifact>& mails, const ParticipantsByArtifact* participants) {
    auto written = write_address_rows(rt_.runtime(), mails, participants);
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error().display());
    return written.value_or(0);
  }
  // An empty text means the mail has no row; a row with no addresses gives "[]".
  std::string stored(std::string_view ref) {
    auto rows = rt_.log().index().rows_for_key(addresses_key(ref));
    return rows.empty() ? "" : js::js_stringify(rows.back()->at("addresses"));
  }
  TestRuntime rt_;
};

TEST_F(AddressRows, ParticipantsWinAndOnlyChangesAreRewritten) {
  const std::vector<MailArtifact> mails = {{"m2", "p", "From: z@x.org\n\nhi"}, {"m1", "p", "From: a@x.org\n\nhi"}};
  ParticipantsByArtifact reported;
  // The two from entries are equal once lower-cased, so m2 keeps one from and one bcc. m1 is not
  // in the map and falls back to its header.
  reported["m2"] = {{"Y@x.org", AddressHeader::from}, {"y@x.org", AddressHeader::from}, {"y@x.org", AddressHeader::bcc}};
  EXPECT_EQ(write(mails, &reported), 2u);
  EXPECT_EQ(stored("m2"), R"([{"header":"from","address":"y@x.org"},{"header":"bcc","address":"y@x.org"}])");
  EXPECT_EQ(stored("m1"), R"([{"header":"from","address":"a@x.org"}])");
  // Rows come in artifact-ref order.
  auto rows = core::fsl::rows_of_schema(rt_.log().index(), kAddressesKind);
  EXPECT_EQ(rows[0]->at("artifact_ref").as_string(), "m1");

  EXPECT_EQ(write(mails, &reported), 0u);
  reported["m2"] = {{"w@x.org", AddressHeader::to}};
  EXPECT_EQ(write(mails, &reported), 1u);
  EXPECT_EQ(stored("m2"), R"([{"header":"to","address":"w@x.org"}])");
  // Without participants a mail that has a row of this writer keeps it.
  EXPECT_EQ(write(mails, nullptr), 0u);
}

TEST_F(AddressRows, WithoutReportedParticipantsTheEnvelopeIsUsed) {
  std::vector<EnvelopeItem> envelope = {{"m1", {.participants = std::vector<Participant>{{"E@x.org", AddressHeader::cc}}}}};
  // The envelope row must be stored first: the address writer gets no participants below and reads
  // them from the ledger.
  ASSERT_TRUE(write_envelope_rows(rt_.runtime(), envelope).has_value());
  EXPECT_EQ(write({{"m1", "p", "From: Ann <a@x.org>\n\nhi"}, {"m0", "p", "no header block"}}, nullptr), 2u);
  EXPECT_EQ(stored("m1"), R"([{"header":"cc","address":"e@x.org"}])");
  EXPECT_EQ(stored("m0"), "[]");
}

}  // namespace
}  // namespace ovik_kl::d2
