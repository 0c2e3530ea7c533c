// The identity kept in the stored session's meta map, and the wording of an account
// whose data did not open.

#include <gtest/gtest.h>

#include "app/src/account/account_record.hpp"

namespace zelto::account {
namespace {

// An unusable key gives no identity at all, even with a good address beside it, while a missing
// address leaves an identity with an empty one. Unrelated entries such as "k" are ignored.
TEST(AccountRecord, TheMetaNamesAnAccountOnlyWithAValidAccountKey) {
  struct Case {
    secrets::SecretMeta meta;
    std::optional<SessionIdentity> identity;
  };
  const std::vector<Case> cases = {
      {{{"account", "acc_9"}, {"email", "a@b.c"}, {"k", "v"}}, SessionIdentity{"acc_9", "a@b.c"}},
      {{{"account", "acc-9"}}, SessionIdentity{"acc-9", ""}},
      {{{"account", "a.b"}, {"email", "a@b.c"}}, std::nullopt},
      {{{"account", "a/b"}}, std::nullopt},
      {{{"account", ""}}, std::nullopt},
      {{{"account", std::string(129, 'a')}}, std::nullopt},
      {{{"email", "a@b.c"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The message prints the account of the failing case, or "-" where the meta has none, since
    // at() throws for a missing key.
    EXPECT_EQ(account_identity_from_json(c.meta), c.identity) << (c.meta.contains("account") ? c.meta.at("account") : "-");
  }
  // The upper bound is inclusive: 128 characters pass, the 129 in the table do not.
  EXPECT_EQ(account_identity_from_json({{"account", std::string(128, 'a')}}), SessionIdentity(std::string(128, 'a'), ""));
}

// Checking the map itself as well as the way back pins the stored key names, which a round trip
// alone would not.
TEST(AccountRecord, TheMetaReadsBackAsTheIdentityItWasWrittenFrom) {
  const SessionIdentity identity{"acc_1", "ada@example.org"};
  EXPECT_EQ(account_identity_meta(identity), (secrets::SecretMeta{{"account", "acc_1"}, {"email", "ada@example.org"}}));
  EXPECT_EQ(account_identity_from_json(account_identity_meta(identity)), identity);
}

// An empty address is replaced by "your account", so the sentence never has a gap. The key "a"
// does not appear in either text.
TEST(AccountRecord, TheOpenFailureNamesTheAddressWhenThereIsOne) {
  EXPECT_EQ(account_open_error_text({"a", "ada@example.org"}, "disk full"),
            "The data of ada@example.org did not open: disk full");
  EXPECT_EQ(account_open_error_text({"a", ""}, "disk full"), "The data of your account did not open: disk full");
}

}  // namespace
}  // namespace zelto::account
