#include "kl/d2/read/conversations.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kl/d2/intake/envelope_index.hpp"
#include "kl/d2/tests/support/contact_ledger.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;
using testing::ContactLedger;

/// A mailbox of artifacts and their envelopes, written through the real gate.
class ConversationMailbox {
 public:
  ConversationMailbox() { ledger_.test_runtime().register_entry("ARTIFACT_V1"); }

  ContactLedger& ledger() { return ledger_; }
  const core::fsl::FslLog& log() { return ledger_.log(); }

  /// One mail: its artifact (with a Subject line when `subject` is given) and envelope.
  void mail(const std::string& ref, const std::string& thread, const std::string& sent_at,
            const std::vector<std::string>& handles, const std::optional<std::string>& subject) {
    std::string content = "From: someone\n";
    if (subject) content += "Subject: " + *subject + "\n";
    content += "\nbody of " + ref;
    ledger_.put(ref, "artifact", json::object{{"prospect_ref", "d2:prospect:p"}, {"raw_content", content}});
    json::array participants;
    for (const std::string& handle : handles) participants.push_back(json::object{{"handle", handle}, {"role", "to"}});
    json::object fields{{"participants", participants}};
    if (!thread.empty()) fields.emplace("thread_key", thread);
    if (!sent_at.empty()) fields.emplace("sent_at", sent_at);
    ledger_.envelope(ref, fields);
  }

 private:
  ContactLedger ledger_;
};

using RefMap = std::vector<std::pair<std::string, std::string>>;

RefMap entries_of(const core::OrderedTextMap<std::string>& map) {
  return RefMap(map.entries().begin(), map.entries().end());
}

TEST(NormalizeSubject, StripsStackedPrefixesCalendarTailsAndSpacing) {
  const std::pair<std::string, std::string> cases[] = {
      {"RE: Fwd: x", "x"},
      {"  Re:  RE : Budget \t plan  ", "Budget plan"},
      {"FW: AW: WG: SV: Quarterly", "Quarterly"},
      {"Updated invitation: Accepted: Sync", "Sync"},
      {"Invitation: Design sync @ Mon Mar 4, 2024 10am - 11am (UTC) (a@b.org)", "Design sync"},
      {"Tentatively accepted: Sync @ Tue", "Sync"},
      {"Rescheduling", "Rescheduling"},
      {"Reply needed", "Reply needed"},
      {"mail a@b.org about it", "mail a@b.org about it"},
      {"Re:", ""},
      {"", ""},
  };
  for (const auto& [subject, normalised] : cases) EXPECT_EQ(normalize_subject(subject), normalised) << subject;
}

TEST(Conversations, JoinsThreadsBySubjectAndSharedNonOwnerParticipant) {
  ConversationMailbox box;
  box.ledger().prospect("p", {"me@work.org"});
  // The owner's second address stands only on the owner's identity marker.
  box.ledger().marker("me", "Me", "person", {"me@work.org", "Me.Second@Gmail.com"});
  // A~B share ann, B~C share bob; B is the earliest thread, though met second.
  box.mail("d2:artifact:a1", "tA", "2024-03-02T09:00:00.000Z", {"me@work.org", "ann@x.org"}, "Fwd: x");
  box.mail("d2:artifact:b1", "tB", "2024-03-01T09:00:00.000Z", {"ann@x.org", "bob@y.org"}, "RE: Fwd: x");
  box.mail("d2:artifact:c1", "tC", "2024-03-05T09:00:00.000Z", {"bob@y.org"}, "x");
  box.mail("d2:artifact:a2", "tA", "2024-03-01T08:00:00.000Z", {"me@work.org"}, "Re: x");
  // Same subject, but its only other participant is the owner (both addresses).
  box.mail("d2:artifact:d1", "tD", "2024-02-01T09:00:00.000Z", {"me@work.org", "me.second+x@gmail.com"}, "x");
  // Shares ann, but no subject line: a conversation of its own.
  box.mail("d2:artifact:e1", "tE", "2024-01-01T09:00:00.000Z", {"ann@x.org"}, std::nullopt);
  // Shares bob under another subject.
  box.mail("d2:artifact:f1", "tF", "2024-01-01T09:00:00.000Z", {"bob@y.org"}, "Other topic");
  // No thread key: not in the map at all.
  box.mail("d2:artifact:g1", "", "2024-01-01T09:00:00.000Z", {"ann@x.org"}, "x");

  // a2 moved tA's first sent before tB's: tA is now the earliest of the three.
  EXPECT_EQ(entries_of(conversations(box.log())), (RefMap{{"d2:artifact:a2", "tA"},
                                                          {"d2:artifact:a1", "tA"},
                                                          {"d2:artifact:b1", "tA"},
                                                          {"d2:artifact:c1", "tA"},
                                                          {"d2:artifact:d1", "tD"},
                                                          {"d2:artifact:e1", "tE"},
                                                          {"d2:artifact:f1", "tF"}}));
  EXPECT_EQ(entries_of(thread_of_artifact(box.log())), (RefMap{{"d2:artifact:a2", "tA"},
                                                               {"d2:artifact:a1", "tA"},
                                                               {"d2:artifact:b1", "tB"},
                                                               {"d2:artifact:c1", "tC"},
                                                               {"d2:artifact:d1", "tD"},
                                                               {"d2:artifact:e1", "tE"},
                                                               {"d2:artifact:f1", "tF"}}));
  core::OrderedTextSet owner = owner_addresses(box.log());
  EXPECT_EQ(owner.texts(), (std::vector<std::string>{"me@work.org", "mesecond@gmail.com"}));
}

TEST(Conversations, KeysAConversationByItsEarliestThreadAndLinksPlainHandlesAsTrimmedText) {
  ConversationMailbox box;
  box.mail("d2:artifact:1", "t1", "2024-05-03T00:00:00.000Z", {" Team Lead "}, "Plan");
  box.mail("d2:artifact:2", "t2", "2024-05-01T00:00:00.000Z", {"Team Lead"}, "Re: Plan");
  box.mail("d2:artifact:3", "t3", "2024-05-02T00:00:00.000Z", {"team lead"}, "Plan");
  EXPECT_EQ(entries_of(conversations(box.log())),
            (RefMap{{"d2:artifact:1", "t2"}, {"d2:artifact:2", "t2"}, {"d2:artifact:3", "t3"}}));
}

ConversationThread thread_record(std::string key, std::string subject, std::string first_sent,
                                 const std::vector<std::string>& participants) {
  ConversationThread thread{std::move(key), std::move(subject), std::move(first_sent), {}};
  for (const std::string& participant : participants) thread.participants.insert(participant);
  return thread;
}

TEST(JoinConversationThreads, OnEqualFirstSentTheEarlierRecordOfEachPairKeepsItsRoot) {
  // Pairs in order: (0,2) puts 2 under 0; (1,2) then meets roots 1 and 0 and puts 0
  // under 1, the root of the pair's earlier record.
  const std::vector<ConversationThread> tied = {
      thread_record("t0", "s", "2024", {"x"}), thread_record("t1", "s", "2024", {"y"}),
      thread_record("t2", "s", "2024", {"x", "y"})};
  EXPECT_EQ(join_conversation_threads(tied), (std::vector<std::size_t>{1, 1, 1}));
  // An empty first sent sorts before every date, a shorter prefix before its longer text.
  const std::vector<ConversationThread> dated = {
      thread_record("t0", "s", "2024-01-02", {"x"}), thread_record("t1", "s", "2024-01", {"x"}),
      thread_record("t2", "s", "", {"x"}), thread_record("t3", "other", "", {"x"})};
  EXPECT_EQ(join_conversation_threads(dated), (std::vector<std::size_t>{2, 2, 2, 3}));
}

/// The join as the rule states it: every pair (a, b), a < b, of a subject group in order.
std::vector<std::size_t> pairwise_reference(const std::vector<ConversationThread>& threads) {
  std::vector<std::size_t> parent(threads.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  auto root = [&](std::size_t node) {
    while (parent[node] != node) node = parent[node];
    return node;
  };
  for (std::size_t a = 0; a < threads.size(); ++a) {
    for (std::size_t b = a + 1; b < threads.size(); ++b) {
      if (threads[a].subject.empty() || threads[a].subject != threads[b].subject) continue;
      bool shares = false;
      for (const std::string& participant : threads[a].participants.texts()) {
        shares = shares || threads[b].participants.contains(participant);
      }
      if (!shares) continue;
      const std::size_t ra = root(a);
      const std::size_t rb = root(b);
      if (ra == rb) continue;
      if (threads[ra].first_sent > threads[rb].first_sent) {
        parent[ra] = rb;
      } else {
        parent[rb] = ra;
      }
    }
  }
  std::vector<std::size_t> roots(threads.size());
  for (std::size_t i = 0; i < roots.size(); ++i) roots[i] = root(i);
  return roots;
}

TEST(JoinConversationThreads, AgreesWithThePairwiseRuleOnRandomMailboxes) {
  std::mt19937 random(20240315);
  for (int round = 0; round < 300; ++round) {
    const std::size_t count = 2 + random() % 14;
    std::vector<ConversationThread> threads;
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::string> participants;
      const std::size_t how_many = random() % 3;
      for (std::size_t p = 0; p < how_many; ++p) participants.push_back("p" + std::to_string(random() % 5));
      // Few distinct dates, so ties are common.
      std::string first_sent = random() % 5 == 0 ? "" : "2024-0" + std::to_string(1 + random() % 3);
      threads.push_back(
          thread_record("t" + std::to_string(i), random() % 4 == 0 ? "" : "s" + std::to_string(random() % 2),
                        std::move(first_sent), participants));
    }
    ASSERT_EQ(join_conversation_threads(threads), pairwise_reference(threads)) << "round " << round;
  }
}

}  // namespace
}  // namespace ovik_kl::d2
