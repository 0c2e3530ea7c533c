/*
 * Checks how markers, merges, mail and rulings in a ledger become contacts with counts, dates and
 * a place in or out of the Network. Tests append rows through the ledger helpers and compare the
 * projection with values worked out by hand. A projection made from scratch then serves as the
 * yardstick for the two ways of holding on to one. ContactsOnceCell keeps its first result
 * whatever is appended later, while KeptContacts follows the log and reports through last_made()
 * whether it left its result unchanged, folded new rows in or read afresh.
 */
#include "kl/d2/identity/contacts.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "kl/core/gate.hpp"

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
  // Without an envelope the mail has no date, so it raises counts but leaves first_seen and
  // last_seen as they were.
  if (!envelope.empty()) ledger.envelope(ref, std::move(envelope));
}

// Everything but the slug keeps its default, so comparing whole contacts also proves that the
// fields a test does not set stayed at zero, empty or false.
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
  // The organisations get no mail of their own here, so they can enter the Network only through
  // their ties to contacts already in it.
  ledger.marker("brindle", "Brindle, Inc.", "org", {});
  ledger.marker("acme", "Acme Inc", "org", {"hello@corvane.co.uk"}, {"ann2"});
  ledger.marker("corvane", "Corvane Ltd", "org", {});

  // Gives ann and bot one mail from the owner each. Thread t1 counts once for ann, even though the
  // next mail belongs to it too.
  mail(ledger, "d2:artifact:m1", "me@own.io", {"ann@x.io", "builds@x.io"},
       {{"sent_at", "2025-03-02T10:00:00.000Z"}, {"thread_key", "t1"}});
  // Sent from the handle of ann2, so it counts as ann's mail. It is appended second but dated a
  // day earlier, which moves ann's first_seen to 1 March while last_seen stays at 2 March.
  mail(ledger, "d2:artifact:m2", "ann.alt@x.io", {"me@own.io"}, {{"sent_at", "2025-03-01T10:00:00.000Z"}, {"thread_key", "t1"}});
  // Goes through a list, so bo gains a mail from the owner and a date but no network thread, and
  // stays out of the Network. The list_address is what marks the team contact as a list.
  mail(ledger, "d2:artifact:m3", "me@own.io", {"team@lists.x.io", "bo@y.io"},
       {{"sent_at", "2025-03-05T10:00:00.000Z"}, {"thread_key", "t2"}, {"list_id", "team"}, {"list_address", "team@lists.x.io"}});
  mail(ledger, "d2:artifact:m4", "bo@y.io", {"ann@x.io", "stranger@z.io"});

  // The owner's own contact is present but keeps its defaults, although it sent two of the mails.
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
  // An automated contact has its mail counted and dated, but network_threads stays at zero.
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
  // Needs more than one pass: acme comes in through ann, and only then can its handle at
  // corvane.co.uk bring in corvane.
  Contact corvane = contact("corvane");
  corvane.in_network = true;

  ContactMap contacts = project_contacts(ledger.log(), "");
  std::vector<std::pair<std::string, Contact>> expected;
  // Entries are compared in order, which is that of the markers. ann2 has no entry because it was
  // merged away.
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
  // With 12 participants, 2 in the Network are a sixth and too few, while 3 are exactly a quarter
  // and enough. A thread of 10 needs no such share once the owner has written in it. In the last
  // case the owner merely receives, so even a small thread does not count.
  const Case cases[] = {{12, 2, true, false}, {12, 3, true, true}, {10, 0, true, true}, {3, 0, false, false}};
  for (const Case& c : cases) {
    ContactLedger ledger;
    ledger.prospect("mailbox", {"me@own.io"});
    std::vector<std::string> handles;
    for (std::size_t i = 1; i <= c.participants; ++i) {
      std::string slug = fmt::format("p{:02}", i);
      handles.push_back(slug + "@x.io");
      ledger.marker(slug, fmt::format("Per Son{}", i), "person", {handles.back()});
      // Rules in the first few participants, which is how the thread gets its share of people
      // already in the Network.
      if (i <= c.ruled_in) ledger.ruling(slug, true);
    }
    if (c.owner_wrote) {
      mail(ledger, "d2:artifact:1", "me@own.io", handles);
    } else {
      // The owner joins as the last recipient and the first participant becomes the sender, so the
      // thread has the owner in it without a mail written by the owner.
      handles.push_back("me@own.io");
      mail(ledger, "d2:artifact:1", handles.front(), {handles.begin() + 1, handles.end()});
    }
    ContactMap contacts = project_contacts(ledger.log(), "");
    // The last participant is not ruled in by any of the cases, so its place in the Network can
    // come from the thread alone.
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
  // A ruling on the owner's contact is passed over: below it is neither in the Network nor marked
  // as ruled.
  ledger.ruling("me", true);
  ledger.ruling("ann", false);

  ContactMap contacts = project_contacts(ledger.log(), "");
  EXPECT_FALSE(contacts.find("me")->in_network);
  EXPECT_FALSE(contacts.find("me")->ruled);
  EXPECT_FALSE(contacts.find("ann")->in_network);
  EXPECT_TRUE(contacts.find("ann")->ruled);
  // Leaves rulings out of account, so ann is in by evidence while the ruling keeps her out of the
  // projection. A slug without a contact gives false, not an error.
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
  // The ruling does more than set the flag: it lets the automated contact take part in the thread,
  // so the count goes from 0 to 1 with no new mail.
  EXPECT_EQ(contacts.find("bot")->network_threads, 1u);
}

// Either the handle or the display name is enough to make a sender automated, and empty values for
// both do not.
TEST(Contacts, AutomatedSenders) {
  struct Case {
    std::string_view handle;
    std::string_view name;
    bool automated;
  };
  // In the handle, the telling word must stand apart: x.info matches, information does not. In the
  // name, "via" must be a word of its own, followed by white space and a whole service name, so
  // "viaSlack", "slackbot" and "Olivia Slack" fail while a tab is accepted. ASCII case is ignored
  // but accents are not folded: "vía" fails, whereas an accent elsewhere in the name does no harm.
  // The bracketed form needs both brackets.
  const Case cases[] = {
      {"no-reply@x.io", "", true},        {"Mailer-Daemon@x.io", "", true}, {"sales.team@x.io", "", true},
      {"do_not_reply@x.io", "", true},    {"bounce+7f@x.io", "", true},     {"x.info@x.io", "", true},
      {"information@x.io", "", false},    {"ann@x.io", "Ann Lee", false},   {"ann@x.io", "Build (JIRA)", true},
      {"ann@x.io", "Milo via Slack", true}, {"ann@x.io", "Milo viaSlack", false}, {"ann@x.io", "Milo via slackbot", false},
      {"", "", false},
      {"ann@x.io", "Milo VIA Slack", true}, {"ann@x.io", "Build (jira)", true},  {"ann@x.io", "Build jira)", false},
      {"ann@x.io", "Milo vía Slack", false}, {"ann@x.io", "Mílo via Slack", true}, {"ann@x.io", "Vi a Slack", false},
      {"ann@x.io", "Olivia Slack", false},  {"ann@x.io", "x via\tNotion", true}, {"ann@x.io", "vIa Asana", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_automated_sender(c.handle, c.name), c.automated) << c.handle << c.name;
}


TEST(Contacts, OnceCellKeepsTheFirstProjectionForItsStage) {
  ContactLedger ledger;
  ledger.prospect("mailbox", {"me@own.io"});
  ledger.marker("me", "Me Owner", "person", {"me@own.io"});
  ledger.marker("ann", "Ann Lee", "person", {"ann@x.io"});
  mail(ledger, "d2:artifact:m1", "me@own.io", {"ann@x.io"});

  // One cell stands for one stage; what it holds is fixed by the first call made with it.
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
  // The same address shows that the second call handed back the stored map and did not build an
  // equal one.
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(again.find("ann")->mails_from_owner, 1u);
  EXPECT_EQ(again.find("bo"), nullptr);

  ContactsOnceCell next;
  const ContactMap& fresh = contacts_once(next, ledger.log());
  // Counts both mails, where the older cell still says 1.
  EXPECT_EQ(fresh.find("ann")->mails_from_owner, 2u);
  EXPECT_NE(fresh.find("bo"), nullptr);
}


TEST(Contacts, EachMailFindsTheEnvelopeStoredUnderItsKey) {
  // The envelope is looked up under the key its writer files it under, whatever the
  // artifact ref holds: runs of other characters, ends that are not letters or digits,
  // bytes outside ASCII, nothing but separators.
  const std::string refs[] = {"d2:artifact:m1",  "d2:artifact:--a..b--", "-x-", "a b\tc", "Äpfel:ü",
                              "::",              "A.B_c+D",              "9",   "d2:artifact:m1-"};
  ContactLedger ledger;
  ledger.prospect("mailbox", {"me@own.io"});
  ledger.marker("me", "Me Owner", "person", {"me@own.io"});
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < std::size(refs); ++i) {
    const std::string slug = fmt::format("p{}", i);
    ledger.marker(slug, fmt::format("Per Son{}", i), "person", {slug + "@x.io"});
    const std::string sent_at = fmt::format("2025-03-{:02}T10:00:00.000Z", i + 1);
    // Each mail has a sender and a thread of its own, so the last_seen of p0, p1 and so on can
    // come only from the envelope found for that mail.
    mail(ledger, refs[i], slug + "@x.io", {"me@own.io"}, {{"sent_at", sent_at}, {"thread_key", slug}});
    expected.push_back(sent_at);
  }
  KeptContacts kept;
  // Runs the lookup through both entry points. The kept one is new here, so this covers its first
  // reading and not its folding.
  for (const ContactMap& contacts : {project_contacts(ledger.log(), ""), project_contacts(ledger.log(), kept)}) {
    for (std::size_t i = 0; i < std::size(refs); ++i) {
      const Contact* found = contacts.find(fmt::format("p{}", i));
      ASSERT_NE(found, nullptr);
      // Two refs whose keys are the same share the newest envelope filed under it.
      EXPECT_EQ(found->last_seen, i == 0 ? expected.back() : expected[i]) << refs[i];
    }
  }
}

// A kept projection, step by step, against a fresh one: rows it folds in, rows it can
// leave alone, and rows that change what it read before, each of which must make it read
// afresh.
TEST(KeptContacts, EveryStepGivesWhatAFreshProjectionGives) {
  // Declared before the steps, whose functions hold a reference to it and append to it when they
  // are run.
  ContactLedger ledger;
  using Made = KeptContacts::Made;
  struct Step {
    std::string_view what;
    std::function<void()> append;
    // How the kept projection must arrive at its result. Checking this as well as the entries
    // catches one that is correct merely because it rereads everything.
    Made made;
  };
  // The order matters, as later steps build on the rows of earlier ones. A first addresses row for
  // a mail can be folded in, and an envelope waiting for its addresses changes nothing yet. A
  // second envelope or addresses row for a mail already read, or a new marker, merge, ruling or
  // prospect, can alter what older rows meant and so calls for a fresh reading.
  const Step steps[] = {
      {"the first mails",
       [&] {
         ledger.prospect("mailbox", {"me@own.io"});
         ledger.marker("me", "Me Owner", "person", {"me@own.io"});
         ledger.marker("ann", "Ann Lee", "person", {"ann@x.io"});
         ledger.marker("bo", "Bo Ray", "person", {"bo@y.io"});
         ledger.marker("cy", "Cy Dahl", "person", {"cy@z.io"});
         ledger.marker("team", "Team", "other", {"team@lists.io"});
         mail(ledger, "d2:artifact:m1", "me@own.io", {"ann@x.io"},
              {{"sent_at", "2025-03-02T10:00:00.000Z"}, {"thread_key", "t1"}});
         mail(ledger, "d2:artifact:m2", "bo@y.io", {"me@own.io"},
              {{"sent_at", "2025-03-03T10:00:00.000Z"}, {"thread_key", "t2"}});
       },
       Made::afresh},
      {"nothing new", [] {}, Made::unchanged},
      {"an envelope of a mail not addressed yet",
       [&] { ledger.envelope("d2:artifact:m3", {{"sent_at", "2025-03-01T10:00:00.000Z"}, {"thread_key", "t2"}}); },
       Made::unchanged},
      {"its addresses: the owner writes in bo's thread, earlier than bo did",
       [&] { ledger.addresses("d2:artifact:m3", json::array{entry("from", "me@own.io"), entry("to", "bo@y.io"),
                                                             entry("cc", "cy@z.io"), entry("cc", "dee@w.io")}); },
       Made::folded},
      {"the owner's mail to the team",
       [&] { mail(ledger, "d2:artifact:m4", "me@own.io", {"team@lists.io"}, {{"thread_key", "t4"}}); },
       Made::folded},
      {"a later arrival of an earlier mail moves it to a thread of its own",
       [&] { ledger.envelope("d2:artifact:m2", {{"sent_at", "2025-02-01T10:00:00.000Z"}, {"thread_key", "t9"}}); },
       Made::afresh},
      {"a mail through the team's list: the team leaves the threads it was in",
       [&] {
         // All of these rows belong to a new mail, yet folding is not enough: the owner's mail in
         // t4 was read with the team as an ordinary recipient, and the list_address here changes
         // that.
         mail(ledger, "d2:artifact:m5", "cy@z.io", {"me@own.io"},
              {{"thread_key", "t5"}, {"list_id", "team"}, {"list_address", "team@lists.io"}});
       },
       Made::afresh},
      {"a second addresses row of an earlier mail",
       [&] { ledger.addresses("d2:artifact:m1", json::array{entry("from", "me@own.io"), entry("to", "bo@y.io")}); },
       Made::afresh},
      {"a ruling", [&] { ledger.ruling("cy", false); }, Made::afresh},
      {"a marker for an address mailed before", [&] { ledger.marker("dee", "Dee Ode", "person", {"dee@w.io"}); },
       Made::afresh},
      {"a merge", [&] { ledger.merge("dee", "ann"); }, Made::afresh},
      {"more mail in the merged contact's thread",
       [&] {
         mail(ledger, "d2:artifact:m6", "dee@w.io", {"me@own.io", "bo@y.io"},
              {{"sent_at", "2025-04-01T10:00:00.000Z"}, {"thread_key", "t1"}});
         mail(ledger, "d2:artifact:m7", "ann@x.io", {"me@own.io"}, {{"thread_key", "t7"}});
       },
       Made::folded},
      {"mail whose addresses are unreadable, or name no artifact",
       [&] {
         // One row has a recipient without an address and the other has an empty artifact ref.
         // Neither forces a fresh reading, and the result must still match one.
         ledger.addresses("d2:artifact:m8", json::array{entry("from", "bo@y.io"), json::object{{"header", "to"}}});
         ledger.addresses("", json::array{entry("from", "bo@y.io")});
       },
       Made::folded},
      {"a prospect", [&] { ledger.prospect("second", {"bo@y.io"}); }, Made::afresh},
  };
  // Lives across the whole loop, so each step starts from what the step before it left behind.
  KeptContacts kept;
  for (const Step& step : steps) {
    step.append();
    // Made before the comparison projection, which does not take kept and so leaves last_made() as
    // this call set it.
    const ContactMap made = project_contacts(ledger.log(), kept);
    EXPECT_EQ(made.entries(), project_contacts(ledger.log(), "").entries()) << step.what;
    EXPECT_EQ(kept.last_made(), step.made) << step.what;
  }
  // The steps above changed each contact at least once.
  const ContactMap last = project_contacts(ledger.log(), kept);
  // These are the mails m6 and m7, the first of them sent from the address that came with dee.
  EXPECT_EQ(last.find("ann")->mails_from, 2u);
  EXPECT_EQ(last.find("team")->list, true);
  EXPECT_EQ(last.find("cy")->ruled, true);
  // Merged into ann, so it no longer has an entry of its own.
  EXPECT_EQ(last.find("dee"), nullptr);
}

TEST(KeptContacts, RowsTakenBackAndOthersInTheirPlaceAreReadAfresh) {
  ContactLedger ledger;
  ledger.prospect("mailbox", {"me@own.io"});
  ledger.marker("me", "Me Owner", "person", {"me@own.io"});
  ledger.marker("ann", "Ann Lee", "person", {"ann@x.io"});
  ledger.marker("bo", "Bo Ray", "person", {"bo@y.io"});
  mail(ledger, "d2:artifact:m1", "me@own.io", {"ann@x.io"});
  KeptContacts kept;
  // Called for its effect on kept, which now holds the state that the batches below add to.
  project_contacts(ledger.log(), kept);
  {
    core::GateBatch batch(ledger.log());
    mail(ledger, "d2:artifact:m2", "ann@x.io", {"me@own.io"});
    // Rows of an open batch are already visible to the projection, so m2 is folded in before it is
    // known whether the batch will stand.
    EXPECT_EQ(project_contacts(ledger.log(), kept).find("ann")->mails_from, 1u);
    EXPECT_EQ(kept.last_made(), KeptContacts::Made::folded);
    batch.drop();
  }
  // Dropping the batch takes m2 back out of the log, so the count folded in for ann no longer
  // holds and kept has to start over.
  EXPECT_EQ(project_contacts(ledger.log(), kept).entries(), project_contacts(ledger.log(), "").entries());
  EXPECT_EQ(kept.last_made(), KeptContacts::Made::afresh);
  {
    core::GateBatch batch(ledger.log());
    mail(ledger, "d2:artifact:m2", "ann@x.io", {"me@own.io"});
    // Lets kept take in m2 a second time, so that it again holds a row that is about to disappear.
    project_contacts(ledger.log(), kept);
    batch.drop();
  }
  // As many rows again, but others.
  mail(ledger, "d2:artifact:m3", "bo@y.io", {"me@own.io"});
  const ContactMap made = project_contacts(ledger.log(), kept);
  EXPECT_EQ(made.entries(), project_contacts(ledger.log(), "").entries());
  EXPECT_EQ(made.find("ann")->mails_from, 0u);
  EXPECT_EQ(made.find("bo")->mails_from, 1u);
  EXPECT_EQ(kept.last_made(), KeptContacts::Made::afresh);

  // Another log is another ledger.
  ContactLedger other;
  // Uses a slug and handle that kept already knows from the first ledger, so a result carried over
  // from there would show up as a difference.
  other.marker("ann", "Ann Lee", "person", {"ann@x.io"});
  EXPECT_EQ(project_contacts(other.log(), kept).entries(), project_contacts(other.log(), "").entries());
  EXPECT_EQ(kept.last_made(), KeptContacts::Made::afresh);
}

}  // namespace
}  // namespace ovik_kl::d2
