// The commitments listing on served views built in the test: who owes whom in words,
// the state and type columns, the title fitted to the terminal, and the JSON answer.

#include "app/src/bin/zelto/commands/commitments.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "app/src/bin/zelto/tests/support/captured_output.hpp"
#include "app/src/bin/zelto/tests/support/dispatch_support.hpp"
#include "app/src/bin/zelto/output/json_answers.hpp"
#include "kl/d2/commitments/commitment_view.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::cli {
namespace {

namespace d2 = ovik_kl::d2;
using testing::CapturedOutput;
using testing::lines_of;

// Takes the label first, while the record itself starts with the slug. Leaving the slug out makes
// a party that is known by its label only.
d2::CommitmentParty commitment_party(std::string label, std::optional<std::string> slug = std::nullopt) {
  return d2::CommitmentParty{std::move(slug), std::move(label)};
}

// The parts of a commitment that the tests vary. Left alone it is a proposal without a kind, from
// Ana to Bo, without a requester. Designated initializers must follow the order of these fields.
struct CommitmentSpec {
  std::string direction{};
  d2::CommitmentState state = d2::CommitmentState::proposed;
  std::optional<d2::ProposalKind> kind{};
  d2::CommitmentParty committer = commitment_party("Ana", "ana");
  d2::CommitmentParty to = commitment_party("Bo", "bo");
  std::optional<d2::CommitmentParty> requester{};
};

// The id comes from the direction alone, so two commitments of one direction share it unless the
// test sets another. The title is the same 13 characters for all.
d2::Commitment make_commitment(const CommitmentSpec& spec) {
  d2::Commitment commitment;
  commitment.id = "c-" + spec.direction;
  commitment.direction = spec.direction;
  commitment.state = spec.state;
  commitment.proposal_kind = spec.kind;
  commitment.committer = spec.committer;
  commitment.to = spec.to;
  commitment.requester = spec.requester;
  commitment.title = "Send the plan";
  return commitment;
}

// Only the first identity carries the user mark. Bo is in the view as well but is not an owner, so
// a slug being present among the identities is not enough to be called "you".
d2::ServedView view_with_owner(std::string_view slug) {
  d2::ServedView view;
  d2::SurfaceIdentity owner;
  owner.id = "d2:identity:" + std::string(slug);
  owner.slug = slug;
  owner.label = "Me";
  owner.user = true;
  view.identities.push_back(owner);
  d2::SurfaceIdentity other;
  other.id = "d2:identity:bo";
  other.slug = "bo";
  other.label = "Bo";
  view.identities.push_back(other);
  return view;
}

TEST(CommitmentsListing, WhoAndStateSayWhoOwesWhomAndHowItStands) {
  using State = d2::CommitmentState;
  using Kind = d2::ProposalKind;
  // `who` also labels the failure messages, since the loop has no other name for a case.
  struct Case {
    CommitmentSpec spec;
    std::string who;
    std::string state;
  };
  // In the "mine" rows the committer is still the default Ana, yet the text starts with "you"; in
  // the "theirs" offer the receiver is still Bo, yet it ends with "you". There the direction
  // decides, not the slug. In the "other" rows an owner's slug does it: the receiver labelled
  // Myself has the slug "me" and reads "you".
  const std::vector<Case> cases{
      {{.direction = "mine", .state = State::open}, "you → Bo", "Open"},
      {{.direction = "mine", .kind = Kind::offer}, "you offer Bo", "Offer"},
      {{.direction = "theirs", .kind = Kind::offer}, "Ana offers you", "Offer"},
      {{.direction = "theirs", .kind = Kind::ask, .requester = commitment_party("Me", "me")}, "you ask Ana", "Ask"},
      // Owed to the owner and asked by the counterpart: the owner asked.
      {{.direction = "theirs", .kind = Kind::ask, .requester = commitment_party("Bo too", "bo")}, "you ask Ana", "Ask"},
      // Without slugs nobody is known to be the counterpart.
      {{.direction = "theirs",
        .kind = Kind::ask,
        .to = commitment_party("Bo"),
        .requester = commitment_party("Cy")},
       "Cy asks Ana",
       "Ask"},
      {{.direction = "other", .kind = Kind::ask, .requester = commitment_party("Cy", "cy")}, "Cy asks Ana", "Ask"},
      // No kind recorded reads as an ask; an ask without a requester takes the arrow.
      {{.direction = "other"}, "Ana → Bo", "Ask"},
      {{.direction = "other", .kind = Kind::conditional, .requester = commitment_party("Cy", "cy")},
       "Ana → Bo",
       "Conditional"},
      {{.direction = "other", .state = State::declined, .committer = commitment_party("Dee"),
        .to = commitment_party("Myself", "me")},
       "Dee → you",
       "Declined"},
      // The arrow of an own commitment names the counterpart by label even when it is
      // one of the owner's identities.
      {{.direction = "mine", .state = State::done, .to = commitment_party("Myself", "me")}, "you → Myself", "Done"},
  };
  const d2::ServedView view = view_with_owner("me");
  const OwnerSlugs owners = owner_slugs(view);
  for (const Case& c : cases) {
    const d2::Commitment commitment = make_commitment(c.spec);
    EXPECT_EQ(commitment_who(commitment, owners), c.who) << c.who;
    EXPECT_EQ(commitment_state_label(commitment), c.state) << c.who;
  }
}

TEST(CommitmentsListing, TypeIsTheClassLabelAndDueFallsBackToThePhrase) {
  struct Case {
    std::optional<std::string> correspondence;
    std::optional<std::string> due_date;
    std::optional<std::string> raw_temporal;
    std::string type;
    std::string due;
  };
  // The first row has both a date and a phrase, and the date wins; the second has only the phrase,
  // and the third neither, which leaves the cell empty. A class without a label of its own reads
  // "Type unknown", while no class at all gives an empty cell.
  const std::vector<Case> cases{
      {"my-organization", "2026-03-01", "early March", "My organization", "2026-03-01"},
      {"spam", std::nullopt, "early March", "Spam or phishing", "early March"},
      {"outside-organization", std::nullopt, std::nullopt, "Outside organization", ""},
      {"newsletter", std::nullopt, std::nullopt, "Type unknown", ""},
      {std::nullopt, std::nullopt, std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    d2::Commitment commitment = make_commitment({.direction = "mine", .state = d2::CommitmentState::open});
    // The row must hold this on one line: the ends are trimmed, and each run of tabs, line breaks
    // and blanks becomes one blank.
    commitment.title = "  Send\tthe\n plan ";
    commitment.correspondence = c.correspondence;
    commitment.due_date = c.due_date;
    commitment.raw_temporal = c.raw_temporal;
    // The owner slugs are empty here, so the "you" in the row comes from the direction "mine"
    // alone.
    EXPECT_EQ(commitment_row(commitment, {}), (TableRow{"Send the plan", "you → Bo", c.due, "Open", c.type}))
        << c.type;
  }
}

// Two rows whose WHO, DUE, STATE and TYPE columns are 12, 10, 8 and 12 wide; the titles
// are 30 and 80 characters long, the first with a character of two bytes.
d2::ServedView fitted_view() {
  d2::ServedView view = view_with_owner("me");
  d2::Commitment first = make_commitment(
      {.direction = "mine", .state = d2::CommitmentState::open, .to = commitment_party("Bobbie", "bobbie")});
  // This is 30 characters but 31 bytes, so a width taken in bytes would shift the row by one.
  first.title = "Zoë sends the signed quay plan";
  first.due_date = "2026-03-01";
  first.correspondence = "solicitation";
  // Has neither a due date nor a class, so its DUE cell is blank and its line ends after the state
  // without trailing blanks.
  d2::Commitment second = make_commitment({.direction = "other",
                                           .state = d2::CommitmentState::declined,
                                           .committer = commitment_party("Dee"),
                                           .to = commitment_party("Eve")});
  second.title = std::string(80, 'x');
  view.commitments = {first, second};
  return view;
}

// Prints to a captured output and returns the text, checking on the way that nothing went to the
// error stream. The check is an EXPECT because the fatal ASSERT macros cannot be used in a
// function that returns a value.
std::string commitments_text(const d2::ServedView& view, bool asks, bool json, std::size_t width) {
  CapturedOutput output;
  print_commitments(output, view, asks, json, width);
  EXPECT_EQ(output.err_text(), "");
  return output.out_text();
}

TEST(CommitmentsListing, TitlesGetTheRestOfTheTerminalButNeverFewerThan24Characters) {
  const d2::ServedView view = fitted_view();
  // 60 - 50 is below the floor: the table is wider than the terminal, and the last
  // column keeps its floor of 12 characters.
  EXPECT_EQ(lines_of(commitments_text(view, false, false, 60)),
            (std::vector<std::string>{
                "TITLE                     WHO           DUE         STATE     TYPE",
                "Zoë sends the signed qu…  you → Bobbie  2026-03-01  Open      Solicitation",
                "xxxxxxxxxxxxxxxxxxxxxxx…  Dee → Eve                 Declined",
            }));
  // The other columns take 12 + 10 + 8 + 12 characters and four gaps of two, 50 in all, which
  // leaves 70 for the title. The short title is followed by 40 blanks of fill and the gap of 2,
  // the 42 below. The long one is cut to 69 characters and the ellipsis.
  const std::vector<std::string> wide = lines_of(commitments_text(view, false, false, 120));
  // Fatal, because the next checks index the second and third lines.
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide[1], "Zoë sends the signed quay plan" + std::string(42, ' ') +
                         "you → Bobbie  2026-03-01  Open      Solicitation");
  EXPECT_EQ(wide[2], std::string(69, 'x') + "…  Dee → Eve                 Declined");
  // Counted in characters: the row fills the terminal exactly, though the "ë" and the arrow make
  // it longer in bytes.
  EXPECT_EQ(character_count(wide[1]), 120u);
}

TEST(CommitmentsListing, NothingSelectedPrintsItsSentenceOrAnEmptyList) {
  d2::ServedView view = view_with_owner("me");
  // An empty list has a sentence of its own for each text form, while JSON keeps its usual shape
  // with an empty array.
  EXPECT_EQ(commitments_text(view, false, false, 100), "no commitment is on this ledger yet\n");
  EXPECT_EQ(commitments_text(view, true, false, 100), "nobody asks anything of anyone on this ledger yet\n");
  EXPECT_EQ(commitments_text(view, false, true, 100), "{\"commitments\":[]}\n");
  // Only settled commitments: nothing is asked.
  view.commitments = {make_commitment({.direction = "mine", .state = d2::CommitmentState::open}),
                      make_commitment({.direction = "theirs", .state = d2::CommitmentState::done})};
  // The view now holds two commitments, yet the answer is the same as for an empty one: what
  // counts is whether the selection is empty, not the view.
  EXPECT_EQ(commitments_text(view, true, false, 100), "nobody asks anything of anyone on this ledger yet\n");
  EXPECT_EQ(commitments_text(view, true, true, 100), "{\"commitments\":[]}\n");
}

TEST(CommitmentsListing, AsksKeepsTheProposalsInViewOrderAndTheJsonIsTheCommitmentViewsForm) {
  d2::ServedView view = view_with_owner("me");
  view.commitments = {
      make_commitment({.direction = "theirs", .kind = d2::ProposalKind::offer}),
      make_commitment({.direction = "mine", .state = d2::CommitmentState::open}),
      make_commitment({.direction = "other", .kind = d2::ProposalKind::conditional}),
  };
  // Without a due date this phrase fills the DUE cell of the first row in the table below.
  view.commitments[0].raw_temporal = "next week";
  const std::string all = commitments_text(view, false, true, 100);
  EXPECT_EQ(all, "{\"commitments\":[" + ovik_kl::js::compact_json_text(d2::commitment_to_json(view.commitments[0])) +
                     "," + ovik_kl::js::compact_json_text(d2::commitment_to_json(view.commitments[1])) + "," +
                     ovik_kl::js::compact_json_text(d2::commitment_to_json(view.commitments[2])) + "]}\n");
  // The open commitment in the middle drops out, and the two proposals around it keep their order.
  EXPECT_EQ(commitments_text(view, true, true, 100),
            "{\"commitments\":[" + ovik_kl::js::compact_json_text(d2::commitment_to_json(view.commitments[0])) + "," +
                ovik_kl::js::compact_json_text(d2::commitment_to_json(view.commitments[2])) + "]}\n");
  // Column widths follow the listed rows: WHO is 14 wide for "Ana offers you", DUE is 9 for "next
  // week". The TYPE heading stays although no row fills that column.
  EXPECT_EQ(lines_of(commitments_text(view, true, false, 100)),
            (std::vector<std::string>{
                "TITLE          WHO             DUE        STATE        TYPE",
                "Send the plan  Ana offers you  next week  Offer",
                "Send the plan  Ana → Bo                   Conditional",
            }));
}

// Keeps the answer and the size of the largest single write.
class PiecesOutput final : public Output {
 public:
  // Compares single calls, not the running total, so a printer that first collected the whole
  // answer would make `largest` equal to the size of the text.
  void out(std::string_view bytes) override {
    text += bytes;
    largest = std::max(largest, bytes.size());
  }
  void err(std::string_view bytes) override { errors += bytes; }
  std::string text;
  std::string errors;
  std::size_t largest = 0;
};

TEST(CommitmentsListing, AJsonAnswerOfManyCommitmentsGoesOutInPiecesAsTheCompactTextOfTheWholeList) {
  // About 10 MB of answer: 3,000 commitments with long titles, quotes and refs, every
  // third one still proposed.
  d2::ServedView view = view_with_owner("me");
  // Of the indexes 0 to 2999, those divisible by 3 are proposals, which gives the 1000 that the
  // asks case expects. The direction alternates independently of that.
  for (int i = 0; i < 3000; ++i) {
    d2::Commitment commitment =
        make_commitment({.direction = i % 2 == 0 ? "mine" : "theirs",
                         .state = i % 3 == 0 ? d2::CommitmentState::proposed : d2::CommitmentState::open,
                         .kind = i % 3 == 0 ? std::optional(d2::ProposalKind::offer) : std::nullopt});
    commitment.id = "d2:commitment:" + std::to_string(i);
    // The quotes and the line break need escaping in JSON, so the pieces must also agree with the
    // whole text in how they escape.
    commitment.title = std::to_string(i) + " \"quay\" plan\n" + std::string(3000, 'q');
    commitment.citations.push_back({"d2:mail:" + std::to_string(i), "Zoë says \u00e9 " + std::string(400, 'z')});
    commitment.refs = {"d2:claim:" + std::to_string(i), "d2:act:" + std::to_string(i)};
    view.commitments.push_back(std::move(commitment));
  }
  struct Case {
    bool asks;
    std::size_t listed;
  };
  // Runs both selections over the same view, since the answer must go out in pieces with and
  // without the filter.
  for (const Case& c : {Case{false, 3000}, Case{true, 1000}}) {
    SCOPED_TRACE(c.asks ? "asks" : "all");
    // What the answer is: the compact text of the object holding the whole array.
    boost::json::array listed;
    for (const d2::Commitment& commitment : view.commitments) {
      if (!c.asks || commitment.state == d2::CommitmentState::proposed) {
        listed.emplace_back(d2::commitment_to_json(commitment));
      }
    }
    // Checks the test's own filter before the comparison relies on it. It must come before the
    // array is moved into the answer object.
    ASSERT_EQ(listed.size(), c.listed);
    boost::json::object answer;
    answer.emplace("commitments", std::move(listed));
    CapturedOutput whole;
    // The reference is printed by print_json from one complete object, so the comparison below
    // covers every byte, including the commas between commitments and the closing line break.
    print_json(whole, answer);

    PiecesOutput pieces;
    print_commitments(pieces, view, c.asks, true, 100);
    EXPECT_EQ(pieces.errors, "");
    EXPECT_EQ(pieces.text, whole.out_text());
    // Never written whole: no piece is even half the answer.
    EXPECT_LT(pieces.largest, pieces.text.size() / 2);
  }
}

}  // namespace
}  // namespace zelto::cli
