/*
 * Checks which mails role repair sends along with a cited one, and which identity names it offers
 * beside them. RequestWorld writes envelope rows to a ledger but keeps the mail texts in a map of
 * their own, so a mail can have an envelope and no text, and a test can regrow a text without
 * touching its envelope. Its refs() runs the request and keeps the refs alone, in the order
 * returned. The names test passes hand-made mails and seeds markers and a merge instead.
 */
#include <gtest/gtest.h>

#include "kl/d2/follow_up/role_repair_requests.hpp"
#include "kl/d2/intake/envelope.hpp"
#include "kl/d2/tests/support/marker_rows.hpp"
#include "kl/d2/tests/support/runtime.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::MarkerFixture;
using testing::put_marker;
using testing::put_merge;

struct RequestWorld {
  testing::TestRuntime rt;
  core::OrderedTextMap<std::string> texts;

  // m1..m4 share one thread, written out of their sent order; m9 stands alone.
  RequestWorld() : rt({"ARTIFACT_ENVELOPE_V2", "IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1"}) {
    std::vector<EnvelopeItem> items = {
        {"m3", {.sent_at = "2024-01-03T00:00:00.000Z", .thread_key = "t1"}},
        {"m1", {.sent_at = "2024-01-01T00:00:00.000Z", .thread_key = "t1"}},
        {"m4", {.sent_at = "2024-01-04T00:00:00.000Z", .thread_key = "t1"}},
        {"m2", {.sent_at = "2024-01-02T00:00:00.000Z", .thread_key = "t1"}},
        {"m9", {.sent_at = "2024-01-02T00:00:00.000Z"}},
    };
    // A throw, as gtest's fatal assertions cannot be used in a constructor.
    if (!write_envelope_rows(rt.runtime(), items)) throw std::runtime_error("envelopes");
    for (const char* ref : {"m1", "m3", "m4", "m9"}) texts.put(ref, std::string("text of ") + ref);
  }

  std::vector<std::string> refs(std::string_view cited, std::span<const CommitmentRoleCandidate> candidates = {}) {
    const std::string cited_refs[] = {std::string(cited)};
    std::vector<std::string> out;
    for (const RoleMail& mail : role_repair_request(rt.runtime(), texts, cited_refs, candidates)) out.push_back(mail.ref);
    return out;
  }
};

TEST(RoleRepairRequest, EarlierThreadMailsComeFirstInSentOrder) {
  RequestWorld world;
  // m2 has no text in the read; m4 is later than the cited mail.
  EXPECT_EQ(world.refs("m3"), (std::vector<std::string>{"m1", "m3"}));
  EXPECT_EQ(world.refs("m4"), (std::vector<std::string>{"m1", "m3", "m4"}));
  EXPECT_EQ(world.refs("m1"), (std::vector<std::string>{"m1"}));
  EXPECT_EQ(world.refs("m9"), (std::vector<std::string>{"m9"}));
}

TEST(RoleRepairRequest, OverTheBudgetTheEarliestContextMailGoesFirst) {
  RequestWorld world;
  // One context mail this long leaves no room for the other.
  world.texts.put("m1", std::string(420000, 'a'));
  // m1 and m3 make 720,000 characters together, which is over the budget; m3 with m4's few
  // characters fits, so dropping m1 is enough.
  world.texts.put("m3", std::string(300000, 'b'));
  EXPECT_EQ(world.refs("m4"), (std::vector<std::string>{"m3", "m4"}));
  // The cited mail alone stays even when it does not fit.
  world.texts.put("m4", std::string(800000, 'c'));
  EXPECT_EQ(world.refs("m4"), (std::vector<std::string>{"m4"}));
}

TEST(RoleIdentityNames, OnlyMastersWithNamesTheMailsSupport) {
  testing::TestRuntime rt({"IDENTITY_MARKER_V1", "IDENTITY_MERGE_V1"});
  put_marker(rt, MarkerFixture{"otto", "Otto Berg", "person", {"otto@berg.example", "ob@else.example"}, {"O. Berg"}});
  put_marker(rt, MarkerFixture{"lena", "Lena", "person", {}, {}});
  put_marker(rt, MarkerFixture{"absent", "Nobody Here", "person", {}, {"Ghost"}});
  put_marker(rt, MarkerFixture{"lena-2", "Lena Two", "person", {}, {}});
  put_merge(rt, "lena-2", "lena");
  const std::vector<RoleMail> mails{
      RoleMail{"m1", "From: otto@berg.example\nO.  BERG writes to Lena and Lena Two."}};
  std::vector<RoleIdentityName> names = role_identity_names(rt.runtime(), mails);
  // Otto's alias matches across case and the double space, and his second address is left out
  // because the mail lacks it. "Lena Two" does stand in the mail, but lena-2 is merged into lena.
  // Lena comes first although Otto was seeded first.
  EXPECT_EQ(names, (std::vector<RoleIdentityName>{RoleIdentityName{"Lena", {}, {}},
                                                  RoleIdentityName{"Otto Berg", {"O. Berg"}, {"otto@berg.example"}}}));
}

}  // namespace
}  // namespace ovik_kl::d2
