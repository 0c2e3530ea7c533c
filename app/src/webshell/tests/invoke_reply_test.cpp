/*
 * Checks that a command's reply reaches its receiver exactly once, whether the body answers,
 * answers twice, forgets, throws or moves the reply on. Recorded stands in for the receiver and
 * collects each outcome in order. The checks rely on the reply's lifetime: dropping or replacing a
 * pending one sends an error that names its command.
 */
#include "app/src/webshell/invoke.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include <boost/json/value.hpp>

namespace zelto::webshell {
namespace {

struct Recorded {
  std::vector<ReplyOutcome> outcomes;
  // The callback holds `this`, so a Recorded must stay in place and outlive the replies it made.
  InvokeReply reply(std::string command) {
    return InvokeReply(std::move(command), [this](ReplyOutcome outcome) { outcomes.push_back(std::move(outcome)); });
  }
};

TEST(InvokeReply, AnswersExactlyOnceWhateverTheBodyDoes) {
  struct Case {
    const char* what;
    void (*body)(InvokeReply&);
    std::vector<ReplyOutcome> reached;
  };
  const std::vector<Case> cases = {
      {"answers", [](InvokeReply& r) { EXPECT_TRUE(r.resolve(boost::json::value{{"a", 1}})); }, {{true, R"({"a":1})"}}},
      {"answers twice",
       [](InvokeReply& r) {
         // The first answer settles the reply; the later resolve answers false and records
         // nothing.
         EXPECT_TRUE(r.reject(boost::json::value("first")));
         EXPECT_FALSE(r.resolve(nullptr));
         EXPECT_FALSE(r.pending());
       },
       {{false, R"("first")"}}},
      {"forgets", [](InvokeReply&) {}, {{false, R"("internal error: command kv_get did not answer")"}}},
      {"throws", [](InvokeReply&) { throw std::runtime_error("boom"); },
       {{false, R"("internal error: command kv_get did not answer")"}}},
      {"moves it on and answers there",
       [](InvokeReply& r) {
         // Moving carries the duty to answer along: `r` is no longer pending, so its destruction
         // adds no second outcome.
         InvokeReply taken = std::move(r);
         EXPECT_FALSE(r.pending());
         EXPECT_FALSE(r.resolve(nullptr));
         EXPECT_TRUE(taken.resolve_json("null"));
       },
       {{true, "null"}}},
  };
  for (const Case& c : cases) {
    Recorded recorded;
    try {
      // Declared inside the try block so that the reply is destroyed, by normal exit or by
      // unwinding, before the outcomes are compared.
      InvokeReply reply = recorded.reply("kv_get");
      c.body(reply);
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(recorded.outcomes, c.reached) << c.what;
  }
}

TEST(InvokeReply, ReplacingAPendingReplyAnswersIt) {
  Recorded recorded;
  InvokeReply reply = recorded.reply("first");
  // Assignment answers the old reply before taking over the new one, so "first" is reported while
  // "second" is still pending.
  reply = recorded.reply("second");
  ASSERT_EQ(recorded.outcomes.size(), 1u);
  EXPECT_EQ(recorded.outcomes[0].json, R"("internal error: command first did not answer")");
  EXPECT_EQ(reply.command(), "second");
  EXPECT_TRUE(reply.pending());
}

}  // namespace
}  // namespace zelto::webshell
