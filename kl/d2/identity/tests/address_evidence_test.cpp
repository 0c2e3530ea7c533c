#include "kl/d2/identity/address_evidence.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovik_kl::d2 {
namespace {

std::string mail(std::string_view from, std::string_view to = "Owner <owner@home.example>") {
  return "From: " + std::string(from) + "\nTo: " + std::string(to) + "\nSubject: hi\n\nBody text.\n";
}

TEST(AddressEvidence, EntriesKeepEveryPairInMailAndHeaderOrderWithItsQuote) {
  const std::string first = mail("\"Varga, Ilse\" <Ilse@Brindle.io>", "Owner <owner@home.example>, ops@brindle.io");
  const IdentityAddressEvidence evidence = identity_address_evidence({{"mail:2", first}, {"mail:1", mail("x@y.io")}});
  ASSERT_EQ(evidence.header_entries.size(), 5u);
  const AddressHeaderEntry& lead = evidence.header_entries[0];
  EXPECT_EQ(lead.ref, "mail:2");
  EXPECT_EQ(lead.name, "Ilse Varga");
  EXPECT_EQ(lead.address, "ilse@brindle.io");
  EXPECT_EQ(lead.quote, "\"Varga, Ilse\" <Ilse@Brindle.io>");
  EXPECT_NE(lead.source_text().find(lead.quote), std::string_view::npos);
  EXPECT_EQ(evidence.header_entries[2].address, "ops@brindle.io");
  EXPECT_EQ(evidence.header_entries[2].name, "");
  EXPECT_EQ(evidence.header_entries[3].ref, "mail:1");
  EXPECT_TRUE(evidence.shared_addresses.empty());
}

TEST(AddressEvidence, AnAddressIsSharedOnlyByNamesOfDifferentPeople) {
  const IdentityAddressEvidence evidence = identity_address_evidence({
      {"m1", mail("Ilse Varga <team@brindle.io>")},
      {"m2", mail("Ilse K. Varga <team@brindle.io>")},
      {"m3", mail("Ilse Varga <ilse@brindle.io>")},
      {"m4", mail("Ilse K. Varga <ilse@brindle.io>")},
      {"m5", mail("Oren Talby <team@brindle.io>")},
      {"m6", mail("robot@brindle.io <desk@brindle.io>")},
      {"m7", mail("Oren Talby <desk@brindle.io>")},
      {"m8", mail("Desk <desk@brindle.io>")},
      {"m9", mail("Mira Osei <solo@brindle.io>")},
      {"m10", mail("Mira Osei <solo@brindle.io>")},
  });
  EXPECT_EQ(evidence.shared_addresses.texts(), (std::vector<std::string>{"team@brindle.io"}));
  EXPECT_EQ(evidence.shared_names.texts(), (std::vector<std::string>{"Ilse Varga", "Ilse K. Varga", "Oren Talby"}));
}

}  // namespace
}  // namespace ovik_kl::d2
