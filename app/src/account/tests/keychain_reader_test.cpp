// The connector's session bearer over the real secret store against the fake Secret
// Service on a private bus: one keyring read for concurrent callers, a forget during a
// slow read, and sessions that carry no bearer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>

#include "app/src/account/keychain_reader.hpp"
#include "app/src/kl/tests/support/kl_test_support.hpp"
#include "app/src/secrets/secret_store.hpp"
#include "app/src/secrets/tests/support/test_bus.hpp"
#include "kl/core/tests/support/log_capture.hpp"

namespace zelto::account {
namespace {

using secrets::testing::FakeSecretService;
using secrets::testing::TestBus;

// Calls a KeychainReader and checks both its answer and the traces it leaves: how often the source
// was read, which lines were logged and what is cached. The fixture builds a chain from a fake
// secret service through client and store to a counting source, and the reader gets that source
// along with the runtime's blocking side. Tests that need a session to appear later, or a read
// that throws, create a second reader over their own source on the same runtime, so the same log
// capture sees its lines.
constexpr const char* kService = "works.quenth.zelto";

/// The program's source, counting how often the reader asks it.
class CountingSource final : public SessionSource {
 public:
  // `inner` must not be null, since read_session() calls through it unchecked.
  explicit CountingSource(std::shared_ptr<SessionSource> inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<boost::json::value>, std::string> read_session() override {
    // Counted before the call is passed on, so a read that fails counts as well.
    ++reads;
    return inner_->read_session();
  }
  // Atomic because the read may run on a blocking thread while the test thread loads the count.
  std::atomic<int> reads{0};

 private:
  std::shared_ptr<SessionSource> inner_;
};

class KeychainReaderTest : public ::testing::Test {
 protected:
  // The record is joined as plain text, so the argument must itself be valid JSON: {"token":""} is
  // stored as {"meta":{},"credential":{"token":""}}.
  void store_session(std::string_view credential_json) {
    const std::string record = R"({"meta":{},"credential":)" + std::string(credential_json) + "}";
    fake.add_item("default", "session",
                  {{"target", "default"}, {"service", kService}, {"username", "session"}},
                  secrets::testing::test_bytes(record));
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) out.push_back(line.text);
    return out;
  }
  // Compares whole lines at whatever level they were logged, so quiet reads count here but not in
  // shown_count_of().
  int count_of(std::string_view text) {
    int n = 0;
    for (const auto& line : lines()) n += line == text ? 1 : 0;
    return n;
  }
  /// The lines at info level or above: what the program's log shows.
  int shown_count_of(std::string_view text) {
    int n = 0;
    // spdlog levels are ordered by severity, so this keeps info, warnings and errors and drops
    // debug and trace.
    for (const auto& line : log.lines()) n += line.text == text && line.level >= spdlog::level::info ? 1 : 0;
    return n;
  }
  /// Waits (really, at most a minute) until `text` was logged.
  bool wait_for_line(std::string_view text) {
    // 6000 rounds of 10 ms make the minute. The look comes before the sleep, so a line already
    // logged returns at once.
    for (int i = 0; i < 6000; ++i) {
      if (count_of(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The order of these members matters: each is built from ones above it, and destruction runs in
  // reverse, so the reader goes before the runtime, source and store it was given.
  TestBus bus;
  FakeSecretService fake{bus};
  secrets::KeychainClient client{bus.address()};
  secrets::SecretStore store{client};
  // Kept under its concrete type so that tests can look at `reads`; the reader gets the same
  // object as a plain SessionSource.
  std::shared_ptr<CountingSource> source =
      std::make_shared<CountingSource>(read_stored_session_bearer(secrets::store_secret_reader(store)));
  ovik_kl::testing::LogCapture log{kPlatformLogTarget};
  kl::testing::TestRuntime runtime;
  std::shared_ptr<KeychainReader> reader = KeychainReader::create(source, runtime.blocking());
};

TEST_F(KeychainReaderTest, TwoConcurrentCallersShareOneKeyringRead) {
  store_session(R"({"kind":"bearer","token":"tok-1"})");
  // The delay keeps the first read open until the second caller arrives. Without it the second
  // could be answered from memory, and the counts below would hold without any read being shared.
  fake.delay_next("Item.GetSecret", 300, 1);
  auto first = std::async(std::launch::async, [&] { return runtime.block_on(reader->session_bearer()); });
  auto second = std::async(std::launch::async, [&] { return runtime.block_on(reader->session_bearer()); });
  EXPECT_EQ(first.get(), email::SessionRead(std::optional<std::string>("tok-1")));
  EXPECT_EQ(second.get(), email::SessionRead(std::optional<std::string>("tok-1")));
  EXPECT_EQ(fake.count("Item.GetSecret"), 1U);
  EXPECT_EQ(source->reads.load(), 1);
  EXPECT_EQ(count_of("keychain: reading the session bearer"), 1);
  EXPECT_EQ(reader->cached_bearer(), "tok-1");

  // Warm: answered from memory, no line, no keyring.
  EXPECT_EQ(runtime.block_on(reader->session_bearer()), email::SessionRead(std::optional<std::string>("tok-1")));
  EXPECT_EQ(count_of("keychain: reading the session bearer"), 1);

  // After a forget the keyring is asked again.
  reader->forget();
  EXPECT_EQ(reader->cached_bearer(), std::nullopt);
  // A forget drops only the copy in memory. The stored item is untouched, so the same token comes
  // back through a second read.
  EXPECT_EQ(runtime.block_on(reader->session_bearer()), email::SessionRead(std::optional<std::string>("tok-1")));
  EXPECT_EQ(source->reads.load(), 2);
  EXPECT_EQ(count_of("keychain: reading the session bearer"), 2);
}

TEST_F(KeychainReaderTest, AForgetDuringASlowReadKeepsNothing) {
  store_session(R"({"kind":"bearer","token":"tok-2"})");
  fake.delay_next("Item.GetSecret", 1500, 1);
  auto read = std::async(std::launch::async, [&] { return runtime.block_on(reader->session_bearer()); });
  // The line shows that the read has begun. Without this wait the forget could come first, and
  // nothing would change during the read.
  ASSERT_TRUE(wait_for_line("keychain: reading the session bearer"));
  reader->forget();
  // The overtaken read withholds its token from the waiting caller too, not just from the cache:
  // the answer is a success without a bearer, though tok-2 is stored.
  EXPECT_EQ(read.get(), email::SessionRead(std::optional<std::string>()));
  EXPECT_EQ(count_of("keychain: the session changed while the read ran; keeping nothing"), 1);
  EXPECT_EQ(reader->cached_bearer(), std::nullopt);
  EXPECT_EQ(runtime.block_on(reader->session_bearer()), email::SessionRead(std::optional<std::string>("tok-2")));
  // One read whose result was dropped and one fresh read make two.
  EXPECT_EQ(source->reads.load(), 2);
}

TEST_F(KeychainReaderTest, ASessionWithoutABearerIsNotCachedAndIsReadAgain) {
  // Three ways to have no bearer: an empty token, no token at all, and a token that is a number
  // instead of a text.
  for (const char* credential : {R"({"token":""})", R"({"kind":"bearer"})", R"({"token":7})"}) {
    SCOPED_TRACE(credential);
    EXPECT_EQ(session_credential_bearer(boost::json::parse(credential)), std::nullopt);
  }
  store_session(R"({"token":""})");
  // A session without a bearer is a success holding nothing, not an error.
  EXPECT_EQ(runtime.block_on(reader->session_bearer()), email::SessionRead(std::optional<std::string>()));
  EXPECT_EQ(runtime.block_on(reader->session_bearer()), email::SessionRead(std::optional<std::string>()));
  EXPECT_EQ(source->reads.load(), 2);
  EXPECT_EQ(reader->cached_bearer(), std::nullopt);
  EXPECT_EQ(shown_count_of("keychain: reading the session bearer"), 1) << "the second read is a quiet one";
}

/// A source that finds no session until it is told one is stored.
class SignInLaterSource final : public SessionSource {
 public:
  // Returns the bare credential, without the record that store_session() wraps around it. An empty
  // optional means that no session is stored, which differs from a failed read.
  std::expected<std::optional<boost::json::value>, std::string> read_session() override {
    if (!signed_in) return std::optional<boost::json::value>();
    return std::optional<boost::json::value>(boost::json::parse(R"({"kind":"bearer","token":"tok-3"})"));
  }
  // Atomic because the test sets it while reads may run on another thread.
  std::atomic<bool> signed_in{false};
};

// While nobody is signed in every caller reads the keyring again; the log says once that
// no session is stored and once that one is, not at every read.
TEST_F(KeychainReaderTest, AStretchWithoutASessionIsLoggedWhereItBeginsAndWhereItEnds) {
  auto later = std::make_shared<SignInLaterSource>();
  auto signing_in = KeychainReader::create(later, runtime.blocking());
  for (int read = 0; read < 5; ++read) {
    EXPECT_EQ(runtime.block_on(signing_in->session_bearer()), email::SessionRead(std::optional<std::string>()));
  }
  EXPECT_EQ(shown_count_of("keychain: no session is stored; reading again quietly"), 1);
  // Of the five reads only the first is shown at info level or above.
  EXPECT_EQ(shown_count_of("keychain: reading the session bearer"), 1);
  later->signed_in = true;
  EXPECT_EQ(runtime.block_on(signing_in->session_bearer()), email::SessionRead(std::optional<std::string>("tok-3")));
  EXPECT_EQ(shown_count_of("keychain: a session is stored"), 1);
  // Empties the cache, which now holds tok-3; otherwise the next call would not reach the source.
  signing_in->forget();
  EXPECT_EQ(runtime.block_on(signing_in->session_bearer()), email::SessionRead(std::optional<std::string>("tok-3")));
  // Reads one and seven are shown, which makes two. Reads two to five are quiet, and so is the
  // sixth, which found the session.
  EXPECT_EQ(shown_count_of("keychain: reading the session bearer"), 2) << "a read after a stored session is shown";
  EXPECT_EQ(shown_count_of("keychain: a session is stored"), 1);
  EXPECT_EQ(shown_count_of("keychain: no session is stored; reading again quietly"), 1);
}

TEST_F(KeychainReaderTest, NoSessionAndAFailingKeyringAreAnsweredAndReadAgain) {
  // Only one call fails. Nothing was stored, so the later reads succeed and find no session.
  fake.fail_next("*", "org.freedesktop.DBus.Error.Failed", 1);
  auto failed = runtime.block_on(reader->session_bearer());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("keyring_unavailable")) << failed.error();
  EXPECT_EQ(runtime.block_on(reader->session_bearer()), email::SessionRead(std::optional<std::string>()));
  EXPECT_EQ(runtime.block_on(reader->session_bearer()), email::SessionRead(std::optional<std::string>()));
  // One failed read and two empty ones: neither outcome is cached, so each call asks the source
  // again.
  EXPECT_EQ(source->reads.load(), 3);
  EXPECT_EQ(reader->cached_bearer(), std::nullopt);
}

/// A source whose read throws, as a broken blocking job would.
class ThrowingSource final : public SessionSource {
 public:
  // Leaves by an exception instead of an error value, the one way out that the return type does
  // not describe.
  std::expected<std::optional<boost::json::value>, std::string> read_session() override {
    throw std::runtime_error("the keyring thread fell over");
  }
};

TEST_F(KeychainReaderTest, AReadThatDoesNotFinishIsAnsweredAsTheTaskFailure) {
  auto broken = KeychainReader::create(std::make_shared<ThrowingSource>(), runtime.blocking());
  // The exception does not reach the caller: its text becomes the error, behind a prefix naming
  // the read task.
  EXPECT_EQ(runtime.block_on(broken->session_bearer()),
            email::SessionRead(std::unexpected("keychain read task: the keyring thread fell over")));
  EXPECT_EQ(count_of("keychain: read finished in 0 ms"), 0);
}

}  // namespace
}  // namespace zelto::account
