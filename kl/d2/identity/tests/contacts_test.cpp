#include "kl/d2/identity/contacts.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kl/d2/tests/support/contact_ledger.hpp"

namespace ovik_kl::d2 {
namespace {

using testing::ContactLedger;
namespace json = boost::json;

json::object entry(std::string_view header, std::string_view address) {
  return {{"header", header}, {"address", address}};
}

// One mail: its addresses, and its envelope when a thread or a date is given.
void mail(ContactLedger& ledger, std::string_view ref, std::string_view from, const std::vector<std::string>& to,
          json::object envelope = {}) {
  json::array addresses{entry("from", from)};
  for (const std::string& address : to) addresses.push_back(entry("to", address));
  ledger.addresses(ref, addresses);
  if (!envelope.empty()) ledger.envelope(ref, std::move(envelope));
}

Contact contact(std::string slug) {
  Contact c;
  c.slug = std::move(slug);
  return c;
}

TEST(Contacts, CountsMailAndPlacesEachContact) {
  ContactLedger ledger;
  ledger.prospect("mailbox", {"Me@Own.io"});
  ledger.marker("me", "Me Owner", "person", {"me@own.io"});
  ledger.marker("ann", "Ann Lee", "person", {"ann@x.io", "ann@brindle.io"});
  ledger.marker("ann2", "Ann L", "person", {"ann.alt@x.io"});
  ledger.merge("ann2", "ann");
  ledger.marker("bot", "Build (JIRA)", "other", {"builds@x.io"});
  ledger.marker("list", "Team List", "other", {"team@lists.x.io"});
  ledger.marker("bo", "Bo Ray", "person", {"bo@y.io"});
  ledger.marker("brindle", "Brindle, Inc.", "org", {});
  ledger.marker("acme", "Acme Inc", "org", {"hello@corvane.co.uk"}, {"ann2"});
  ledger.marker("corvane", "Corvane Ltd", "org", {});

  mail(ledger, "d2:artifact:m1", "me@own.io", {"ann@x.io", "builds@x.io"},
       {{"sent_at", "2025-03-02T10:00:00.000Z"}, {"thread_key", "t1"}});
  mail(ledger, "d2:artifact:m2", "ann.alt@x.io", {"me@own.io"}, {{"sent_at", "2025-03-01T10:00:00.000Z"}, {"thread_key", "t1"}});
  mail(ledger, "d2:artifact:m3", "me@own.io", {"team@lists.x.io", "bo@y.io"},
       {{"sent_at", "2025-03-05T10:00:00.000Z"}, {"thread_key", "t2"}, {"list_id", "team"}, {"list_address", "team@lists.x.io"}});
  mail(ledger, "d2:artifact:m4", "bo@y.io", {"ann@x.io", "stranger@z.io"});

  Contact me = contact("me");
  Contact ann = contact("ann");
  ann.mails_from = 1;
  ann.mails_from_owner = 1;
  ann.mails_among_others = 1;
  ann.first_seen = "2025-03-01T10:00:00.000Z";
  ann.last_seen = "2025-03-02T10:00:00.000Z";
  ann.network_threads = 1;
  ann.in_network = true;
  Contact bot = contact("bot");
  bot.mails_from_owner = 1;
  bot.first_seen = bot.last_seen = "2025-03-02T10:00:00.000Z";
  bot.automated = true;
  Contact list = contact("list");
  list.mails_from_owner = 1;
  list.first_seen = list.last_seen = "2025-03-05T10:00:00.000Z";
  list.list = true;
  Contact bo = contact("bo");
  bo.mails_from = 1;
  bo.mails_from_owner = 1;
  bo.first_seen = bo.last_seen = "2025-03-05T10:00:00.000Z";
  // Tied by domain (ann@brindle.io), by `contains` (ann2, merged into ann), and in a
  // later pass by the domain of acme's own handle.
  Contact brindle = contact("brindle");
  brindle.in_network = true;
  Contact acme = contact("acme");
  acme.in_network = true;
  Contact corvane = contact("corvane");
  corvane.in_network = true;

  ContactMap contacts = project_contacts(ledger.log(), "");
  std::vector<std::pair<std::string, Contact>> expected;
  for (const Contact& c : {me, ann, bot, list, bo, brindle, acme, corvane}) expected.emplace_back(c.slug, c);
  EXPECT_EQ(contacts.entries(), expected);

  ContactDirectory directory = build_contact_directory(ledger.log());
  EXPECT_EQ(directory.owner_addresses.texts(), (std::vector<std::string>{"me@own.io"}));
  EXPECT_EQ(directory.owner_slugs.texts(), (std::vector<std::string>{"me"}));
}

TEST(Contacts, LargeThreadsNeedAQuarterOfTheirParticipantsInTheNetwork) {
  struct Case {
    std::size_t participants;
    std::size_t ruled_in;
    bool owner_wrote;
    bool network_thread;
  };
  const Case cases[] = {{12, 2, true, false}, {12, 3, true, true}, {10, 0, true, true}, {3, 0, false, false}};
  for (const Case& c : cases) {
    ContactLedger ledger;
    ledger.prospect("mailbox", {"me@own.io"});
    std::vector<std::string> handles;
    for (std::size_t i = 1; i <= c.participants; ++i) {
      std::string slug = fmt::format("p{:02}", i);
      handles.push_back(slug + "@x.io");
      ledger.marker(slug, fmt::format("Per Son{}", i), "person", {handles.back()});
      if (i <= c.ruled_in) ledger.ruling(slug, true);
    }
    if (c.owner_wrote) {
      mail(ledger, "d2:artifact:1", "me@own.io", handles);
    } else {
      handles.push_back("me@own.io");
      mail(ledger, "d2:artifact:1", handles.front(), {handles.begin() + 1, handles.end()});
    }
    ContactMap contacts = project_contacts(ledger.log(), "");
    const Contact* last = contacts.find(fmt::format("p{:02}", c.participants));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->in_network, c.network_thread) << c.participants << " with " << c.ruled_in;
    EXPECT_EQ(last->network_threads, c.network_thread ? 1u : 0u);
  }
}

TEST(Contacts, RulingsDecideExceptForTheOwner) {
  ContactLedger ledger;
  ledger.prospect("mailbox", {"me@own.io"});
  ledger.marker("me", "Me Owner", "person", {"me@own.io"});
  ledger.marker("ann", "Ann Lee", "person", {"ann@x.io"});
  ledger.marker("bot", "Alerts", "other", {"no-reply@x.io"});
  mail(ledger, "d2:artifact:1", "me@own.io", {"ann@x.io", "no-reply@x.io"});
  ledger.ruling("me", true);
  ledger.ruling("ann", false);

  ContactMap contacts = project_contacts(ledger.log(), "");
  EXPECT_FALSE(contacts.find("me")->in_network);
  EXPECT_FALSE(contacts.find("me")->ruled);
  EXPECT_FALSE(contacts.find("ann")->in_network);
  EXPECT_TRUE(contacts.find("ann")->ruled);
  EXPECT_TRUE(in_network_by_evidence(ledger.log(), "ann"));
  EXPECT_FALSE(in_network_by_evidence(ledger.log(), "nobody"));
  // The automated contact is counted but takes no part in the thread.
  EXPECT_FALSE(contacts.find("bot")->in_network);
  EXPECT_EQ(contacts.find("bot")->mails_from_owner, 1u);
  EXPECT_EQ(contacts.find("bot")->network_threads, 0u);

  // A ruling appended now shows in the next call.
  ledger.ruling("bot", true);
  contacts = project_contacts(ledger.log(), "");
  EXPECT_TRUE(contacts.find("bot")->in_network);
  EXPECT_TRUE(contacts.find("bot")->ruled);
  EXPECT_EQ(contacts.find("bot")->network_threads, 1u);
}

TEST(Contacts, AutomatedSenders) {
  struct Case {
    std::string_view handle;
    std::string_view name;
    bool automated;
  };
  const Case cases[] = {
      {"no-reply@x.io", "", true},        {"Mailer-Daemon@x.io", "", true}, {"sales.team@x.io", "", true},
      {"do_not_reply@x.io", "", true},    {"bounce+7f@x.io", "", true},     {"x.info@x.io", "", true},
      {"information@x.io", "", false},    {"ann@x.io", "Ann Lee", false},   {"ann@x.io", "Build (JIRA)", true},
      {"ann@x.io", "Milo via Slack", true}, {"ann@x.io", "Milo viaSlack", false}, {"ann@x.io", "Milo via slackbot", false},
      {"", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_automated_sender(c.handle, c.name), c.automated) << c.handle << c.name;
}


TEST(Contacts, OnceCellKeepsTheFirstProjectionForItsStage) {
  ContactLedger ledger;
  ledger.prospect("mailbox", {"me@own.io"});
  ledger.marker("me", "Me Owner", "person", {"me@own.io"});
  ledger.marker("ann", "Ann Lee", "person", {"ann@x.io"});
  mail(ledger, "d2:artifact:m1", "me@own.io", {"ann@x.io"});

  ContactsOnceCell cell;
  const ContactMap& first = contacts_once(cell, ledger.log());
  EXPECT_EQ(first.entries(), project_contacts(ledger.log(), "").entries());
  ASSERT_NE(first.find("ann"), nullptr);
  EXPECT_EQ(first.find("ann")->mails_from_owner, 1u);

  // Mail and markers that arrive later do not change what the stage already holds; a
  // new cell (the next stage) sees them.
  mail(ledger, "d2:artifact:m2", "me@own.io", {"ann@x.io", "bo@y.io"});
  ledger.marker("bo", "Bo Ray", "person", {"bo@y.io"});
  const ContactMap& again = contacts_once(cell, ledger.log());
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(again.find("ann")->mails_from_owner, 1u);
  EXPECT_EQ(again.find("bo"), nullptr);

  ContactsOnceCell next;
  const ContactMap& fresh = contacts_once(next, ledger.log());
  EXPECT_EQ(fresh.find("ann")->mails_from_owner, 2u);
  EXPECT_NE(fresh.find("bo"), nullptr);
}

}  // namespace
}  // namespace ovik_kl::d2
