// A mail that Gmail answers in full but whose JSON the message reader refuses (a MIME
// tree nested 70 levels deep, which any sender can mail): the real Gmail mailbox against
// a loopback Gmail, the runner on a virtual clock over the scripted knowledge host. The
// run sets the mail aside and finishes, so its cursor moves and the next run does not
// read that mail again.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/email/tests/gmail_batch_support.hpp"
#include "connectors/runner/tests/runner_fakes.hpp"

namespace zelto::runner::testing {
namespace {

namespace et = zelto::email::testing;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

// A message whose MIME tree is `levels` deep: a multipart root, one child per level
// below it, a text/plain leaf at the bottom.
std::string deeply_nested_message(std::string_view id, std::size_t levels) {
  boost::json::object part = et::leaf_part("text/plain", "Found at the bottom.");
  for (std::size_t level = 1; level < levels; ++level) {
    std::vector<boost::json::object> children;
    children.push_back(std::move(part));
    part = et::multi_part("multipart/mixed", std::move(children),
                          level + 1 == levels ? et::HeaderList{{"From", "Eve <eve@example.org>"},
                                                               {"To", "me@example.org"},
                                                               {"Subject", "Nested"}}
                                              : et::HeaderList{});
  }
  return et::message_json(id, std::move(part));
}

std::optional<ScriptedAnswer> gmail_with_one_deep_mail(const RecordedRequest& request) {
  static const et::BatchScript deep = et::batch_answer([](const std::vector<std::string>& ids) {
    std::vector<et::AnswerPart> parts;
    for (const auto& id : ids) parts.push_back(et::part_for(id, 200, deeply_nested_message(id, 70)));
    return parts;
  });
  return et::small_mailbox_answer(request, {"deep"}, deep);
}

// The path of each Gmail request after the first that reaches `from`, without its query.
std::vector<std::string> gmail_paths_from(const std::vector<RecordedRequest>& requests, std::size_t from) {
  std::vector<std::string> paths;
  for (std::size_t i = from; i < requests.size(); ++i) {
    const std::string& target = requests[i].target;
    if (target.ends_with("/gmail/access-token") || target.ends_with("/account/push-subscription")) continue;
    paths.push_back(target.substr(0, target.find('?')));
  }
  return paths;
}

TEST(RunnerUnreadableMail, AMailTheReaderRefusesIsSkippedOnceAndTheCursorMoves) {
  FakeHttpServer gmail;
  gmail.set_responder(gmail_with_one_deep_mail);
  et::ScopedEnv api_base("GMAIL_API_BASE", gmail.url(""));
  RunnerFixture f;
  auto mailbox = email::GmailMailbox::create({.cloud_auth_url = gmail.url("/"),
                                              .push_topic = std::string("projects/p/topics/mail"),
                                              .keychain_reader = std::make_shared<et::ScriptedKeychain>(),
                                              .http_platform = HttpPlatform::create(gmail.url("/")),
                                              .clock = f.clock});
  f.register_source(mailbox);
  const std::size_t before_runs = gmail.requests().size();

  (void)f.runner->start_run("gmail", Reason::first_build, {});
  f.drain();
  const RunFact first = f.last_run();
  EXPECT_EQ(first.outcome, Outcome::ok) << first.error.value_or("");
  EXPECT_EQ(first.error, std::nullopt);
  EXPECT_EQ(first.counts.listed, 1u);
  EXPECT_EQ(first.counts.read, 0u);
  EXPECT_EQ(first.counts.skipped, 1u);
  EXPECT_EQ(first.counts.retries, 0u);
  EXPECT_EQ(f.state().cursor, std::optional<std::string>("4411"));
  EXPECT_TRUE(f.stored_backlog().empty());
  std::vector<std::string> skipped;
  for (const std::string& line : f.lines(f.run_log)) {
    if (line.find("skipped") != std::string::npos) skipped.push_back(line);
  }
  EXPECT_EQ(skipped, std::vector<std::string>{"warn gmail " + first.run_id +
                                              ": deep skipped: HTTP 200 unreadable message JSON"});
  const std::size_t after_first = gmail.requests().size();

  (void)f.runner->start_run("gmail", Reason::push, {});
  f.drain();
  const RunFact second = f.last_run();
  EXPECT_NE(second.run_id, first.run_id);
  EXPECT_EQ(second.outcome, Outcome::ok) << second.error.value_or("");
  EXPECT_EQ(second.counts.listed, 0u);
  EXPECT_EQ(second.counts.skipped, 0u);

  // The first run reads the one listed mail once; the second lists the changes since the
  // stored cursor and reads nothing. Each run starts and ends with a profile request.
  const std::vector<RecordedRequest> requests = gmail.requests();
  EXPECT_EQ(gmail_paths_from({requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(after_first)},
                             before_runs),
            (std::vector<std::string>{"/gmail/v1/users/me/profile", "/gmail/v1/users/me/messages", "/batch/gmail/v1",
                                      "/gmail/v1/users/me/watch", "/gmail/v1/users/me/profile"}));
  EXPECT_EQ(gmail_paths_from(requests, after_first),
            (std::vector<std::string>{"/gmail/v1/users/me/profile", "/gmail/v1/users/me/history",
                                      "/gmail/v1/users/me/watch", "/gmail/v1/users/me/profile"}));
  ASSERT_GT(requests.size(), after_first);
  bool from_cursor = false;
  for (std::size_t i = after_first; i < requests.size(); ++i) {
    from_cursor = from_cursor || requests[i].target.find("/history?startHistoryId=4411&") != std::string::npos;
  }
  EXPECT_TRUE(from_cursor);
  // The set-aside mail reached the knowledge layer in neither run: one empty batch.
  const auto ingests = f.host->ingests();
  ASSERT_EQ(ingests.size(), 1u);
  EXPECT_TRUE(ingests[0].ids.empty());
}

}  // namespace
}  // namespace zelto::runner::testing
