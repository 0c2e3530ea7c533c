/*
 * Checks the parts of the mailbox interface that need no live mail source: how errors put
 * themselves into words, the runner's default settings, and the names of roles and of one message
 * class. A stub mailbox fills in what the interface asks for, so the second test can read the base
 * class's own answer for run settings. None of the stub's coroutines is started, so the tests
 * compare plain values and need no executor.
 */
#include "connectors/email/mailbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::email {
namespace {

using namespace std::chrono_literals;

// Expired, PermissionMissing and Other show their text unchanged, while RateLimited and
// Unavailable wrap it in a fixed sentence. The last case pins that an empty detail keeps its
// parentheses.
TEST(Mailbox, SourceErrorsDisplayTheirFixedTexts) {
  const std::vector<std::pair<SourceError, std::string>> cases = {
      {SourceError::Expired{"Gmail authorization failed (401)"}, "Gmail authorization failed (401)"},
      {SourceError::PermissionMissing{"Google gave no permission"}, "Google gave no permission"},
      {SourceError::CursorExpired{}, "the source cursor expired"},
      {SourceError::RateLimited{"429"}, "the source rate limited us (429)"},
      {SourceError::Unavailable{"HTTP 500 on messages.list"}, "the source did not answer (HTTP 500 on messages.list)"},
      {SourceError::Other{"Gmail API error 404 on u"}, "Gmail API error 404 on u"},
      {SourceError::Unavailable{""}, "the source did not answer ()"},
  };
  for (const auto& [error, display] : cases) EXPECT_EQ(error.display(), display);
  // text() gives the bare detail without the wording of display(): "429", not "the source rate
  // limited us (429)". A kind that carries no detail answers an empty string.
  EXPECT_EQ(SourceError(SourceError::CursorExpired{}).text(), "");
  EXPECT_EQ(SourceError(SourceError::RateLimited{"429"}).text(), "429");
  EXPECT_TRUE(SourceError(SourceError::RateLimited{"429"}).is<SourceError::RateLimited>());
}

// A mailbox that keeps every default: what an implementation without pacing of its own
// looks like to the runner.
class QuietMailbox final : public Mailbox {
 public:
  std::string source_id() const override { return "quiet"; }
  boost::asio::awaitable<std::expected<void, SourceError>> check_credential() const override {
    // A default-constructed expected with a void value holds success, not an error.
    co_return std::expected<void, SourceError>{};
  }
  boost::asio::awaitable<std::expected<MailboxCounts, SourceError>> identify() const override {
    co_return MailboxCounts{};
  }
  PageStream list_recent(std::uint32_t) const override { return {}; }
  PageStream list_changes(std::string) const override { return {}; }
  boost::asio::awaitable<std::expected<MailBatch, SourceError>> read_batch(std::vector<std::string>) const override {
    co_return MailBatch{};
  }
  boost::asio::awaitable<std::expected<std::string, SourceError>> watch() const override { co_return std::string(); }
  boost::asio::awaitable<std::expected<void, SourceError>> stop_watch() const override {
    co_return std::expected<void, SourceError>{};
  }
  boost::asio::awaitable<std::expected<std::string, SourceError>> cursor() const override { co_return std::string(); }
  std::vector<std::string> account() const override { return {}; }
};

TEST(Mailbox, TheRunnerSettingsDefaultToTheDesktopValuesAndAMailboxKeepsTheRunners) {
  const RunnerSettings settings;
  EXPECT_EQ(settings.batch_size, 20u);
  // Chrono comparisons convert units, so these checks pin the length of time and not the unit it
  // is stored in.
  EXPECT_EQ(settings.throttled_pace, 8s);
  EXPECT_EQ(settings.min_pace, 2s);
  EXPECT_EQ(settings.retry_base, 1s);
  EXPECT_EQ(settings.retry_cap, 64s);
  EXPECT_EQ(settings.retry_window, 180s);
  // QuietMailbox does not override run_settings, so the nullopt comes from the base class.
  EXPECT_EQ(QuietMailbox().run_settings(), std::nullopt);
  EXPECT_EQ(role_name(Role::from), "from");
  EXPECT_EQ(role_name(Role::to), "to");
  EXPECT_EQ(role_name(Role::cc), "cc");
  EXPECT_EQ(message_class_name(MessageClass::human), "human");
}

}  // namespace
}  // namespace zelto::email
