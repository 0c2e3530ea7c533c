/*
 * Calls the read tools by name through a harness and checks their answers against one hand-built
 * view, so expected ids can be traced by hand. The fixture behind the harness stands in for the
 * engine: it serves that view and records the views, searches and source refs asked of it, which
 * shows how far a refused call got. The harness also keeps a budget of ten call tokens, which some
 * tests read and one refills by moving the clock. Selection and order are compared as id lists,
 * exact members and their order as compact JSON.
 */
#include "app/src/agent/tools/agent_tools.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/agent/tools/tests/support/tool_call_harness.hpp"
#include "kl/d2/served/served_view.hpp"
#include "kl/js/compact_json.hpp"

namespace zelto::agent {
namespace {

namespace d2 = ovik_kl::d2;
using testing::ToolCallHarness;

d2::SurfaceProject fixture_project(std::string slug, std::string status) {
  d2::SurfaceProject project;
  project.slug = slug;
  project.label = "Label " + slug;
  project.description = "About " + slug;
  d2::ProjectAlias alias;
  alias.text = slug + "-alias";
  project.aliases.push_back(alias);
  project.status = std::move(status);
  // These counts differ from the suggestion's 4 claims and absent links, so an answer built from
  // the wrong source shows.
  project.claim_count = 3;
  project.linked_count = 2;
  return project;
}

d2::SurfaceProjectSuggestion fixture_suggestion(std::string slug, std::string status) {
  d2::SurfaceProjectSuggestion suggestion;
  suggestion.key = "suggestion:" + slug;
  // The key is not what the tools answer with: a proposed project's slug comes from project_slug
  // and its description from evidence.
  suggestion.project_slug = slug;
  suggestion.label = "Label " + slug;
  suggestion.evidence = "seen in mail about " + slug;
  suggestion.claim_count = 4;
  suggestion.status = std::move(status);
  return suggestion;
}

d2::SurfaceClaim fixture_claim(std::string id, std::string subject, std::optional<std::string> project) {
  d2::SurfaceClaim claim;
  claim.id = std::move(id);
  claim.subject_slug = std::move(subject);
  claim.predicate_kind = "attribute";
  // Reads claim.id because the parameter was moved from above and no longer holds the text.
  claim.value = "value of " + claim.id;
  claim.holder = "ana";
  claim.cited_ref = "mail-1";
  claim.cited_quote = "quote";
  if (project) {
    // Only the slug is filled in. Without a project the optional stays empty, so the claim can be
    // found by its subject alone.
    claim.project.emplace();
    claim.project->slug = *project;
  }
  return claim;
}

d2::Commitment fixture_commitment(std::string id, std::optional<std::string> committer,
                                  std::optional<std::string> requester, std::string direction,
                                  d2::CommitmentState state, std::optional<std::string> project) {
  d2::Commitment commitment;
  commitment.id = std::move(id);
  // A missing committer still gets the label "someone", but its slug stays empty, so no owner
  // filter can match it.
  commitment.committer = d2::CommitmentParty{committer, committer.value_or("someone")};
  if (requester) commitment.requester = d2::CommitmentParty{requester, *requester};
  commitment.direction = std::move(direction);
  commitment.state = state;
  if (project) commitment.project = d2::CommitmentProject{*project, *project};
  return commitment;
}

d2::SurfaceIdentity fixture_identity(std::string slug, std::string label, std::vector<std::string> handles,
                                     std::vector<std::string> aliases = {}, std::string adopted_by = "") {
  d2::SurfaceIdentity identity;
  identity.slug = std::move(slug);
  identity.label = std::move(label);
  identity.entity_kind = "person";
  identity.handles = std::move(handles);
  identity.aliases = std::move(aliases);
  // A non-empty adopted_by marks an identity folded into the one it names; contact search leaves
  // such an identity out.
  identity.adopted_by = std::move(adopted_by);
  return identity;
}

/// One view for every read table: projects, suggestions, a project and a person subject,
/// claims, commitments and identities with the mailbox owner "me".
d2::ServedView read_fixture() {
  d2::ServedView view;
  // hermes is listed in neither form of list_projects, although its status is "proposed":
  // proposals are drawn from the suggestions below, and from this list only tracked entries are
  // kept.
  view.projects = {fixture_project("apollo", "tracked"), fixture_project("hermes", "proposed"),
                   fixture_project("zeus", "tracked")};
  // One dismissed entry stands between two open ones, so the answer must skip hades and still keep
  // the order ares, iris.
  view.project_suggestions = {fixture_suggestion("ares", "open"), fixture_suggestion("hades", "dismissed"),
                              fixture_suggestion("iris", "open")};
  d2::SurfaceRecord apollo;
  apollo.slug = "apollo";
  apollo.label = "Apollo";
  apollo.sources = {"mail-1", "mail-2"};
  d2::SurfaceRecord ana;
  ana.slug = "ana";
  ana.label = "Ana";
  // A record makes a slug a subject for get_project. ana has a record but no article, which gives
  // her an empty page instead of a refusal.
  view.records = {ana, apollo};
  d2::SurfaceSubjectArticle article;
  article.slug = "apollo";
  article.elements = json::array{json::object{{"type", "p"}, {"text", "Apollo is on track."}}};
  view.subject_articles = {article};

  // The claims cover the ways to match a subject: c1 and c5 by subject, c2 by project, c3 by both.
  // c4 concerns ana alone, so apollo gets c1, c2, c3, c5 and ana gets c2, c4.
  view.claims.push_back(fixture_claim("c1", "apollo", std::nullopt));
  view.claims.push_back(fixture_claim("c2", "ana", std::string("apollo")));
  view.claims.push_back(fixture_claim("c3", "apollo", std::string("apollo")));
  view.claims.push_back(fixture_claim("c4", "ana", std::nullopt));
  d2::SurfaceClaim authored = fixture_claim("c5", "apollo", std::nullopt);
  authored.authored_by = d2::AuthoredBy{"agent", ovik_kl::core::AgentInfo{"Claude", "1.0"}};
  view.claims.push_back(authored);

  using State = d2::CommitmentState;
  // "me" as an owner finds g1 through its committer and g2 through its requester. g3 differs from
  // it by case alone, and g4 has no party with a slug, so it is reached by state, direction or
  // project but not by owner.
  view.commitments = {
      fixture_commitment("g1", "me", std::nullopt, "mine", State::open, std::string("apollo")),
      fixture_commitment("g2", "ana", std::string("me"), "theirs", State::proposed, std::nullopt),
      fixture_commitment("g3", "Me", std::nullopt, "other", State::done, std::string("apollo")),
      fixture_commitment("g4", std::nullopt, std::nullopt, "theirs", State::open, std::string("zeus")),
  };

  d2::SurfaceIdentity me = fixture_identity("me", "Me Myself", {"me@example.com"});
  // This flag, not the slug, decides who the mailbox owner is; a later test clears it while the
  // slug stays "me".
  me.user = true;
  view.identities = {
      fixture_identity("elan", "élan", {"e@x.io"}),
      me,
      fixture_identity("bob", "Bob", {"BOB.ÉLAN@X.IO"}),
      fixture_identity("elan-old", "Élan", {"old@x.io"}, {}, "elan"),
      fixture_identity("carl", "Carl", {"c@x.io"}, {"Carl Élanor"}),
  };
  return view;
}

/// The values of `field` of each element of the answer's list `list`.
std::vector<std::string> listed(const testing::CallOutcome& outcome, std::string_view list, std::string_view field) {
  std::vector<std::string> values;
  // A failed call gives one entry that matches no expected id, so the comparison fails and prints
  // the outcome in place of a thrown exception.
  if (!outcome || outcome->is_error) return {"(failed) " + testing::outcome_line(outcome)};
  // The local value owns the list, so the references taken in the loop stay valid until it ends.
  const json::value structured = outcome->structured();
  for (const json::value& entry : structured.at(list).as_array()) {
    values.emplace_back(entry.at(field).as_string());
  }
  return values;
}

class ReadTools : public ::testing::Test {
 protected:
  // The view is set before each test body runs, and fixture() gives access to the same object, so
  // a test can still change it between calls.
  ReadTools() { harness.fixture().served = read_fixture(); }
  ToolCallHarness harness;
};

TEST_F(ReadTools, ListProjectsKeepsTrackedProjectsAndAddsOpenProposalsWhenAsked) {
  using Strings = std::vector<std::string>;
  EXPECT_EQ(listed(harness.call("list_projects", "{}"), "projects", "slug"), (Strings{"apollo", "zeus"}));
  const auto with_proposed = harness.call("list_projects", R"({"include_proposed":true})");
  EXPECT_EQ(listed(with_proposed, "projects", "slug"), (Strings{"apollo", "zeus", "ares", "iris"}));
  const json::value proposed = with_proposed->structured();
  const json::array& projects = proposed.at("projects").as_array();
  EXPECT_EQ(ovik_kl::js::compact_json_text(projects[0]),
            R"({"slug":"apollo","label":"Label apollo","description":"About apollo","aliases":["apollo-alias"],)"
            R"("claim_count":3,"linked_count":2,"state":"tracked"})");
  // Proposals follow the tracked projects, so index 2 is ares. A suggestion has no aliases or
  // links to offer, and these appear as an empty list and zero instead of being left out.
  EXPECT_EQ(ovik_kl::js::compact_json_text(projects[2]),
            R"({"slug":"ares","label":"Label ares","description":"seen in mail about ares","aliases":[],)"
            R"("claim_count":4,"linked_count":0,"state":"proposed"})");
  // The answer's text is the compact form of the same object.
  EXPECT_EQ(with_proposed->text, ovik_kl::js::compact_json_text(with_proposed->structured()));
}

TEST_F(ReadTools, GetProjectAnswersAnySubjectWithItsPageFactsCommitmentsAndSources) {
  EXPECT_EQ(harness.line("get_project", R"({"slug":"x"})"),
            R"(refused {"kind":"unknown-subject","message":"no subject 'x'","slug":"x"})");

  const auto project = harness.call("get_project", R"({"slug":"apollo"})");
  ASSERT_TRUE(project && !project->is_error) << testing::outcome_line(project);
  const json::value structured = project->structured();
  const json::object& answer = structured.as_object();
  std::vector<std::string> keys;
  for (const auto& member : answer) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"slug", "label", "page", "facts", "commitments", "sources"}));
  EXPECT_EQ(ovik_kl::js::compact_json_text(answer.at("page")), R"([{"type":"p","text":"Apollo is on track."}])");
  // c2 by its project, c3 once although both its subject and its project match.
  EXPECT_EQ(listed(project, "facts", "claim_ref"), (std::vector<std::string>{"c1", "c2", "c3", "c5"}));
  // Facts keep the view's order, so index 3 is c5, the one claim with an author. The member is
  // left out of the other facts, not written as null.
  EXPECT_EQ(ovik_kl::js::compact_json_text(answer.at("facts").as_array()[3]),
            R"({"claim_ref":"c5","predicate_kind":"attribute","value":"value of c5","holder":"ana",)"
            R"("cited_ref":"mail-1","cited_quote":"quote","authored_by":{"actor":"agent",)"
            R"("agent":{"name":"Claude","version":"1.0"}}})");
  EXPECT_FALSE(answer.at("facts").as_array()[0].as_object().contains("authored_by"));
  EXPECT_EQ(listed(project, "commitments", "id"), (std::vector<std::string>{"g1", "g3"}));
  EXPECT_EQ(ovik_kl::js::compact_json_text(answer.at("sources")), R"(["mail-1","mail-2"])");

  const auto person = harness.call("get_project", R"({"slug":"ana"})");
  ASSERT_TRUE(person && !person->is_error) << testing::outcome_line(person);
  EXPECT_EQ(person->structured().at("label"), "Ana");
  EXPECT_EQ(ovik_kl::js::compact_json_text(person->structured().at("page")), "[]");
  EXPECT_EQ(listed(person, "facts", "claim_ref"), (std::vector<std::string>{"c2", "c4"}));
  // ana is the committer of g2, yet the list is empty: commitments are matched by project, and g2
  // has none.
  EXPECT_EQ(listed(person, "commitments", "id"), std::vector<std::string>{});
}

TEST_F(ReadTools, ListCommitmentsFiltersInViewOrder) {
  struct Case {
    std::string_view arguments;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"{}", {"g1", "g2", "g3", "g4"}},
      {R"({"owner":"me"})", {"g1", "g2"}},
      {R"({"owner":"Me"})", {"g3"}},
      {R"({"owner":"ana"})", {"g2"}},
      {R"({"owner":""})", {}},
      {R"({"state":"open"})", {"g1", "g4"}},
      {R"({"direction":"theirs"})", {"g2", "g4"}},
      {R"({"project":"apollo"})", {"g1", "g3"}},
      {R"({"project":"apollo","state":"done","direction":"other","owner":"Me"})", {"g3"}},
      {R"({"owner":"me","project":"zeus"})", {}},
  };
  for (const Case& c : cases) {
    // Ten cases and the call after them make eleven, one more than the ten tokens at the start, so
    // the clock moves to earn tokens back.
    harness.advance(std::chrono::seconds(1));
    EXPECT_EQ(listed(harness.call("list_commitments", c.arguments), "commitments", "id"), c.ids) << c.arguments;
  }

  // Without a mailbox owner "me" names nobody.
  for (auto& identity : harness.fixture().served.identities) identity.user = false;
  EXPECT_EQ(harness.line("list_commitments", R"({"owner":"me"})"), R"(ok {"commitments":[]})");
}

TEST_F(ReadTools, AnOwnerOfTheRefLimitPassesAndOneByteMoreIsRefusedFirst) {
  EXPECT_EQ(harness.line("list_commitments", R"({"owner":")" + std::string(1024, 'o') + R"("})"),
            R"(ok {"commitments":[]})");
  const auto refused = harness.call("list_commitments", R"({"owner":")" + std::string(1025, 'o') + R"("})");
  EXPECT_EQ(testing::outcome_line(refused), R"(refused {"field":"owner","bytes":1025,"kind":"malformed"})");
  EXPECT_EQ(refused->text, "owner is 1025 bytes; the limit is 1024");
  // Two calls but one view: the length is checked before the engine is asked, so the refused call
  // never reads it.
  EXPECT_EQ(harness.fixture().views(), 1u);
}

TEST_F(ReadTools, FindContactMatchesTrimmedLowerCasedTextsOfLiveIdentities) {
  const auto found = harness.call("find_contact", R"({"query":" ÉLAN "})");
  // "elan-old" was folded into another identity; Carl matches through an alias, Bob
  // through a handle.
  EXPECT_EQ(listed(found, "contacts", "slug"), (std::vector<std::string>{"elan", "bob", "carl"}));
  EXPECT_EQ(ovik_kl::js::compact_json_text(found->structured().at("contacts").as_array()[0]),
            R"({"slug":"elan","label":"élan","entity_kind":"person","handles":["e@x.io"],)"
            R"("correspondence":{"from":0,"to":0,"cc":0,"threads":0,"first_seen":"","last_seen":"",)"
            R"("correspondent":false,"authored":false},"user":false})");
}

TEST_F(ReadTools, AnEmptyContactQueryUsesItsTokenButReadsNoView) {
  const auto refused = harness.call("find_contact", R"({"query":" \u3000 "})");
  EXPECT_EQ(testing::outcome_line(refused),
            R"(refused {"kind":"malformed","message":"query is empty","field":"query","value":""})");
  EXPECT_EQ(harness.fixture().views(), 0u);
  // One of ten tokens is gone, so this refusal comes after the call was charged, unlike that of an
  // act ref in get_source.
  EXPECT_EQ(harness.tokens(), 9.0);
}

TEST_F(ReadTools, SearchPassesTheQueryUnchangedWithTheEffectiveLimit) {
  struct Case {
    std::string_view arguments;
    std::string query;
    std::uint64_t limit;
  };
  // The limit defaults to 20 and is held between 1 and 50, so 0 becomes 1 and 500 becomes 50. The
  // blank query goes through untrimmed, where find_contact would refuse it.
  const std::vector<Case> cases = {
      {R"({"query":"deck"})", "deck", 20},
      {R"({"query":"deck","limit":0})", "deck", 1},
      {R"({"query":"deck","limit":7})", "deck", 7},
      {R"({"query":"deck","limit":500})", "deck", 50},
      {R"({"query":"  "})", "  ", 20},
  };
  for (const Case& c : cases) {
    const auto found = harness.call("search", c.arguments);
    ASSERT_TRUE(found && !found->is_error) << testing::outcome_line(found);
    EXPECT_EQ(found->structured().at("total"), 99) << c.arguments;
    // The fixture returns as many hits as it is asked for, so the size shows the limit that
    // reached it; the total stays 99 whatever the limit.
    EXPECT_EQ(found->structured().at("hits").as_array().size(), c.limit) << c.arguments;
    ASSERT_FALSE(harness.fixture().searches().empty());
    EXPECT_EQ(harness.fixture().searches().back(), (std::pair{c.query, std::optional<std::uint64_t>(c.limit)}));
  }
  const auto first_hit = harness.call("search", R"({"query":"x","limit":1})");
  EXPECT_EQ(testing::outcome_line(first_hit),
            R"(ok {"total":99,"hits":[{"kind":"note","id":"n0","field":"title","snippet":"…x"}]})");

  // The engine's own refusal of an empty query passes through.
  EXPECT_EQ(testing::outcome_line(harness.call("search", R"({"query":""})")),
            R"(refused {"kind":"malformed","message":"query: '' cannot be used","field":"query","value":""})");
}

TEST_F(ReadTools, GetSourceRefusesActRefsBeforeThePrologueAndAnswersTheMail) {
  d2::ArtifactSource dated;
  dated.artifact = d2::SurfaceArtifact{"m1", "p1", "Subject: Plan\n\nFriday?", "Plan"};
  // The envelope must exist before its members are set through the arrow. The second source gets
  // none, which the answer shows as null for both sent_at and participants.
  dated.envelope = d2::ArtifactEnvelopeRow{};
  dated.envelope->sent_at = "2025-01-02T03:04:05Z";
  dated.envelope->participants = std::vector<d2::Participant>{{"ana@x.io", d2::AddressHeader::from}};
  d2::ArtifactSource undated;
  // The id is "act" without a colon, so it must be looked up like other refs: the prefix "act:" is
  // what marks an act.
  undated.artifact = d2::SurfaceArtifact{"act", "p1", "raw", ""};
  harness.fixture().known_sources = {dated, undated};

  EXPECT_EQ(harness.line("get_source", R"({"ref":"act:i-7"})"),
            R"(refused {"intent_id":"i-7","kind":"not-a-mail"})");
  EXPECT_EQ(harness.call("get_source", R"({"ref":"act:"})")->text, "This ref names an act and no mail");
  // Both refusals left the budget full, so act refs are turned away before a token is taken.
  EXPECT_EQ(harness.tokens(), 10.0);

  EXPECT_EQ(harness.line("get_source", R"({"ref":"m9"})"),
            R"(refused {"kind":"unknown-artifact","message":"no artifact 'm9'","id":"m9"})");
  EXPECT_EQ(harness.line("get_source", R"({"ref":"act"})"),
            R"(ok {"id":"act","label":"","sent_at":null,"participants":null,"raw_content":"raw"})");
  EXPECT_EQ(harness.line("get_source", R"({"ref":"m1"})"),
            R"(ok {"id":"m1","label":"Plan","sent_at":"2025-01-02T03:04:05Z",)"
            R"("participants":[{"handle":"ana@x.io","role":"from"}],"raw_content":"Subject: Plan\n\nFriday?"})");
  // The unknown ref reached the engine and the two act refs did not.
  EXPECT_EQ(harness.fixture().sources(), (std::vector<std::string>{"m9", "act", "m1"}));
}

TEST_F(ReadTools, EngineRefusalsOfTheViewBecomeTheirRecords) {
  // The error is set on the view itself, so list_projects fails before it has any projects to
  // filter and must pass the engine's kind and message on.
  harness.fixture().view_error = ovik_kl::engine::EngineError::Stopped{};
  const auto stopped = harness.call("list_projects", "{}");
  EXPECT_EQ(testing::outcome_line(stopped), R"(refused {"kind":"stopped","message":"the engine is stopped"})");
}

}  // namespace
}  // namespace zelto::agent
