/*
 * Drives platform_fetch against a local fake HTTP server and compares the events sent to the sink,
 * the command's answer and what the server recorded. The tests go through run_fetch, which parses
 * the request text, runs the coroutine to its end and returns a FetchRun. Secrets come from an
 * in-memory reader that counts its reads, or from ChangingSecrets, whose answers depend on how
 * often it was asked. The refusal tests use the read counts and the server's request count to show
 * how far a call got before it stopped.
 */
#include "app/src/net/platform_fetch.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/src/net/credential_rules.hpp"
#include "app/src/net/tests/support/task_runner.hpp"
#include "app/src/secrets/tests/support/memory_secrets.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"

namespace zelto::net {
namespace {

using testing::FakeHttpServer;
using testing::ScopedEnv;
using testing::ScriptedAnswer;

// The events one call sent, in order, and its answer written out.
struct FetchRun {
  std::vector<std::string> events;
  std::string answer;
};

// Both branches give JSON text in the cases below: a success without a value reads null, and a
// plain error message is expected inside its own quotes.
std::string answer_text(const FetchAnswer& answer) {
  return answer ? boost::json::serialize(*answer) : context::command_error_text(answer.error());
}

// The names list lets a made-up host such as modelbox reach the fake server; a request to the
// server's own URL needs no entry.
FetchRun run_fetch(std::string_view req, std::shared_ptr<secrets::SecretReader> reader,
                   std::shared_ptr<const world::ContextState> context = nullptr,
                   std::vector<runner::LoopbackName> names = {}) {
  // The list and its mutex are held by shared pointers, so a copy of the sink that outlives this
  // frame still writes to valid memory.
  auto events = std::make_shared<std::vector<std::string>>();
  auto guard = std::make_shared<std::mutex>();
  FetchEventSink sink = [events, guard](std::string text) {
    std::lock_guard lock(*guard);
    events->push_back(std::move(text));
  };
  const FetchAnswer answer = testing::run_task(platform_fetch(boost::json::parse(req).as_object(), std::move(reader),
                                                               std::move(context), std::move(sink), std::move(names)));
  // The lock also covers the copy of the events below, because the return value is built before
  // the local lock is released.
  std::lock_guard lock(*guard);
  return FetchRun{*events, answer_text(answer)};
}

secrets::StoredSecret bearer(std::string credential_json, secrets::SecretMeta meta = {}) {
  return secrets::StoredSecret{std::move(meta), boost::json::parse(credential_json)};
}

// The recorded request's header lines, names as sent.
std::vector<std::string> header_lines(const testing::RecordedRequest& request) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
  return lines;
}

// The comparison is exact and case sensitive, which lets the tests tell a page's "X-Api-Key" from
// a credential's "x-api-key".
bool has_header_line(const testing::RecordedRequest& request, std::string_view line) {
  const auto lines = header_lines(request);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(PlatformFetch, StreamsTheHeadTheChunksAndTheEnd) {
  FakeHttpServer server;
  auto reader = std::make_shared<secrets::testing::MemorySecrets>();
  // The second cookie holds a lone 0xff byte, which is not valid UTF-8. The started event must
  // still be valid JSON text, so the byte is expected there as U+FFFD, the bytes ef bf bd.
  server.push_answer({.headers = {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=\xff"}},
                      .body = "hi"});
  // Inside the raw string \t is two characters; the JSON parser turns the escape into the tab that
  // the server must receive.
  const auto run = run_fetch(R"({"url":")" + server.url("/x?q=1") + R"(","headers":{"x-a":"1\t2"}})", reader);
  // Header names are expected in lower case, with the repeated set-cookie kept as two entries in
  // order. The content-length comes last, although the scripted answer does not list it.
  EXPECT_EQ(run.events, (std::vector<std::string>{
                            R"({"event":"started","data":{"status":200,"headers":[["content-type","text/plain"],)"
                            R"(["set-cookie","a=1"],["set-cookie","b=)" "\xef\xbf\xbd" R"("],["content-length","2"]]}})",
                            R"({"event":"chunk","data":{"bytes":[104,105]}})",
                            R"({"event":"finished"})",
                        }));
  // Status, headers and body travel only as events; the command's own answer carries nothing.
  EXPECT_EQ(run.answer, "null");
  // An ASSERT rather than an EXPECT, because the next line indexes the first request and would
  // read past the end of an empty list.
  ASSERT_EQ(server.request_count(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/x?q=1");
  EXPECT_TRUE(has_header_line(request, "x-a: 1\t2")) << "a tab is a valid header byte";
  EXPECT_EQ(reader->reads(), 0u) << "no credential named, no secret read";
}

TEST(PlatformFetch, StreamsEmptyBodiesAndRedirectsAsTheyAre) {
  FakeHttpServer server;
  auto reader = std::make_shared<secrets::testing::MemorySecrets>();
  // The two scripted answers are used in order: the first call gets the 204, the second the 302.
  // Neither has a body, so no chunk event may stand between started and finished.
  server.push_answer({.status = 204, .headers = {{"Content-Length", "0"}}});
  server.push_answer({.status = 302, .headers = {{"Location", server.url("/elsewhere")}}});
  const std::string req = R"({"url":")" + server.url("/") + R"(","method":"get","body":"ping"})";
  EXPECT_EQ(run_fetch(req, reader).events,
            (std::vector<std::string>{R"({"event":"started","data":{"status":204,"headers":[["content-length","0"]]}})",
                                      R"({"event":"finished"})"}));
  EXPECT_EQ(run_fetch(req, reader).events,
            (std::vector<std::string>{R"({"event":"started","data":{"status":302,"headers":[["location",")" +
                                          server.url("/elsewhere") + R"("],["content-length","0"]]}})",
                                      R"({"event":"finished"})"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u) << "the Location is never requested";
  EXPECT_EQ(requests[0].method, "get") << "methods are sent as written";
  EXPECT_EQ(requests[0].body, "ping");
  // The page gave a body but no content type, so the form type must not be added for it.
  EXPECT_FALSE(has_header_line(requests[0], "Content-Type: application/x-www-form-urlencoded"));
}

TEST(PlatformFetch, ABodyThatBreaksOffEndsWithOneErrorEvent) {
  FakeHttpServer server;
  auto reader = std::make_shared<secrets::testing::MemorySecrets>();
  // The raw answer holds one good chunk of two bytes, then "zz" where a hexadecimal chunk size
  // belongs. The body therefore breaks only after the head and some data have been delivered.
  server.push_answer({.raw = std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\nzz\r\n")});
  const auto run = run_fetch(R"({"url":")" + server.url("/") + R"("})", reader);
  EXPECT_EQ(run.events,
            (std::vector<std::string>{
                R"({"event":"started","data":{"status":200,"headers":[["transfer-encoding","chunked"]]}})",
                R"({"event":"chunk","data":{"bytes":[104,105]}})",
                R"({"event":"error","data":{"message":"request or response body error"}})",
            }));
  // A failure after the head is told by the error event, and the answer stays null. The refusals
  // further down are the other way round: an error as the answer and no events.
  EXPECT_EQ(run.answer, "null");
}

TEST(PlatformFetch, PutsTheStoredCredentialOnlyWhenItHasAToken) {
  FakeHttpServer server;
  // Naming the fake server in CLOUD_AUTH_URL is what lets a loopback address receive a stored
  // credential. Without the variable such a call is refused, as the local server case in the
  // refusal table shows.
  ScopedEnv cloud("CLOUD_AUTH_URL", server.url(""));
  auto reader = std::make_shared<secrets::testing::MemorySecrets>();
  const std::string url = server.url("/api/me");
  const std::string req = R"({"url":")" + url + R"(","credential":"session","headers":{"X-Api-Key":"page","accept":"*/*"}})";

  // With neither header nor scheme given, the token goes out as "Authorization: Bearer s3ss", and
  // the page's X-Api-Key is left alone because the names differ.
  reader->put("session", bearer(R"({"kind":"bearer","token":"s3ss"})"));
  EXPECT_EQ(run_fetch(req, reader).answer, "null");
  // A header name and an empty scheme send the bare token, "x-api-key: k". The page set the same
  // header in another case, so this run also shows that the replacement ignores case.
  reader->put("session", bearer(R"({"kind":"bearer","token":"k","header":"x-api-key","scheme":""})"));
  EXPECT_EQ(run_fetch(req, reader).answer, "null");
  // An empty token counts as no credential: the request is still sent, without an Authorization
  // header and with the page's own X-Api-Key.
  reader->put("session", bearer(R"({"kind":"bearer","token":""})"));
  EXPECT_EQ(run_fetch(req, reader).answer, "null");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(has_header_line(requests[0], "Authorization: Bearer s3ss"));
  EXPECT_TRUE(has_header_line(requests[0], "X-Api-Key: page"));
  EXPECT_TRUE(has_header_line(requests[1], "x-api-key: k"));
  EXPECT_FALSE(has_header_line(requests[1], "X-Api-Key: page")) << "the credential replaces the page's header";
  // Compares prefixes so that an Authorization header is caught whatever its value.
  for (const auto& line : header_lines(requests[2])) {
    EXPECT_FALSE(line.starts_with("Authorization") || line.starts_with("authorization")) << line;
  }
  EXPECT_TRUE(has_header_line(requests[2], "X-Api-Key: page"));
}

TEST(PlatformFetch, RefusesBeforeAnythingIsSent) {
  FakeHttpServer server;
  const std::string port = std::to_string(server.port());
  const std::string modelbox = "http://modelbox:" + port;
  const std::vector<runner::LoopbackName> names = {{"modelbox", server.port()}};
  // The endpoint ties ai_probe to one server: a URL on modelbox passes the host check, while
  // other.example and otherbox fail it.
  const secrets::SecretMeta lan_meta = {{"provider", "openai_compatible"}, {"endpoint", modelbox}};
  const std::string loopback = server.url("/");
  // A copy of the own-data context in which only the network part is switched off.
  auto network_off = std::make_shared<world::ContextState>(world::ContextState::own());
  network_off->available[static_cast<std::size_t>(context::OptionalPart::network)] = false;

  // The two read counts tell how far a call got. Counts of 0 and 0 mean it was refused before the
  // store was asked, 0 and 1 that the meta alone was enough to refuse, and 1 and 2 that the secret
  // was read and the rules were then asked a second time.
  struct Case {
    std::string name;
    std::string req;
    // With no value the variable is removed for that case, so a setting from the surrounding
    // environment cannot change the result.
    std::optional<std::string> cloud_auth_url;
    std::string answer;
    std::size_t secret_reads;
    std::size_t meta_reads;
    std::shared_ptr<const world::ContextState> context = nullptr;
  };
  // In the first case modelbox is the endpoint the meta names, so the host check passes after one
  // meta read. The secret is then read, its token "sk-1" is not empty, and the second check, with
  // the second meta read, refuses to send it over plain http.
  const std::vector<Case> cases = {
      {"a key over plain http", R"({"url":")" + modelbox + R"(/v1/models","credential":"ai_probe"})", {},
       "\"url_not_allowed: no key goes over plain http to " + modelbox + "/v1/models\"", 1, 2},
      // The first check needs the AI meta and refuses: the secret itself is never read.
      {"a key for a host its endpoint does not name", R"({"url":"https://other.example/v1","credential":"ai_probe"})",
       {}, R"("url_not_allowed: https://other.example/v1")", 0, 1},
      {"a key for a private server its endpoint does not name",
       R"({"url":"http://otherbox:)" + port + R"(/v1","credential":"ai_probe"})", {},
       "\"url_not_allowed: http://otherbox:" + port + "/v1\"", 0, 1},
      {"a line feed in a page header", R"({"url":")" + loopback + R"(","headers":{"x-a":"1\n2"}})", {},
       R"("transport: invalid value for header \"x-a\"")", 0, 0},
      {"a page header name", R"({"url":")" + loopback + R"(","headers":{"x a":"1"}})", {},
       R"("transport: invalid header name \"x a\"")", 0, 0},
      {"an empty method", R"({"url":")" + loopback + R"(","method":""})", {}, R"("transport: bad method")", 0, 0},
      {"a method outside the token set", R"({"url":")" + loopback + R"(","method":"GE T"})", {},
       R"("transport: bad method")", 0, 0},
      {"no stored secret", R"({"url":")" + loopback + R"(","credential":"ai"})", server.url(""),
       R"("credential_missing: no stored credential \"ai\"")", 1, 0},
      {"a credential of another shape", R"({"url":")" + loopback + R"(","credential":"session"})", server.url(""),
       R"x("unsupported_credential: kind \"basic\" (bearer is the only shape today; #248)")x", 1, 0},
      {"a store failure", R"({"url":")" + loopback + R"(","credential":"ai_probe"})", server.url(""),
       R"("keyring_unavailable: locked")", 1, 0},
      {"a credential for a local server", R"({"url":")" + loopback + R"(","credential":"ai"})", {},
       R"("url_not_allowed: no local service may be given a credential")", 0, 0},
      {"a credential for another host", R"({"url":"https://other.example/x","credential":"session"})", {},
       R"("url_not_allowed: https://other.example/x")", 0, 0},
      {"a URL that does not parse", R"({"url":"nowhere","credential":"session"})", {},
       R"("url_not_allowed: relative URL without a base")", 0, 0},
      {"no url", R"({"method":"GET"})", {}, R"("invalid args `req` for command `platform_fetch`: missing field `url`")",
       0, 0},
      {"a header of another type", R"({"url":")" + loopback + R"(","headers":{"x-a":1}})", {},
       R"("invalid args `req` for command `platform_fetch`: `headers` must be an object of texts")", 0, 0},
      {"the network switched off", R"({"url":")" + loopback + R"("})", {},
       R"({"kind":"not-available-in-context","what":"the network","context":"own data",)"
       R"("message":"the network is not available in this context (own data)."})",
       0, 0, network_off},
  };
  // Each case gets a fresh reader, so its counts start at zero.
  for (const auto& c : cases) {
    auto reader = std::make_shared<secrets::testing::MemorySecrets>();
    // A header the client's own key rule does not know, so that only the command's rule refuses.
    reader->put("ai_probe", bearer(R"({"kind":"bearer","token":"sk-1","header":"x-model-key"})", lan_meta));
    reader->put("session", bearer(R"({"kind":"basic","token":"t"})"));
    // The failure is switched on by the case's name, so renaming that case in the table means
    // changing this text too.
    if (c.name == "a store failure") reader->fail("ai_probe", "keyring_unavailable: locked");
    // The destructor puts the old value back at the end of each round, so one case's address does
    // not reach the next.
    ScopedEnv cloud("CLOUD_AUTH_URL", c.cloud_auth_url);
    const auto run = run_fetch(c.req, reader, c.context, names);
    EXPECT_EQ(run.answer, c.answer) << c.name;
    // A refusal is told by the answer alone; a started event here would mean that the request had
    // gone out.
    EXPECT_EQ(run.events, std::vector<std::string>{}) << c.name;
    EXPECT_EQ(reader->reads(), c.secret_reads) << c.name;
    EXPECT_EQ(reader->meta_reads(), c.meta_reads) << c.name;
  }
  // One server stands behind the whole table, so a single count of zero covers all the cases.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(PlatformFetch, AServerOnThePrivateNetworkGetsTheRequestOnlyWithoutAKey) {
  FakeHttpServer server;
  const std::string modelbox = "http://modelbox:" + std::to_string(server.port());
  auto reader = std::make_shared<secrets::testing::MemorySecrets>();
  // Same host and plain http as the refused key in the table above, but the token is empty. With
  // no key to expose, the request may go out.
  reader->put("ai_probe", bearer(R"({"kind":"bearer","token":""})",
                                 {{"provider", "openai_compatible"}, {"endpoint", modelbox + "/v1"}}));
  const auto run = run_fetch(R"({"url":")" + modelbox + R"(/v1/models","credential":"ai_probe"})", reader, nullptr,
                             {{"modelbox", server.port()}});
  EXPECT_EQ(run.answer, "null");
  EXPECT_EQ(run.events.size(), 2u);
  ASSERT_EQ(server.request_count(), 1u);
  // The Host header keeps the name written in the URL, even though that name leads to the fake
  // server.
  EXPECT_TRUE(has_header_line(server.requests()[0], "Host: modelbox:" + std::to_string(server.port())));
}

// A store whose "ai_probe" changes between the reads of one call: the meta that allowed
// the URL at the first check names another server by the second.
class ChangingSecrets final : public secrets::SecretReader {
 public:
  // The list must hold at least one answer, because read_secret subtracts one from its size.
  explicit ChangingSecrets(std::vector<secrets::StoredSecret> answers) : answers_(std::move(answers)) {}
  std::expected<std::optional<secrets::StoredSecret>, std::string> read_secret(std::string_view) override {
    // Answers are handed out in order and the last one repeats: with three answers, reads one to
    // four take the indexes 0, 1, 2 and 2. The name asked for plays no part, so reads of different
    // credentials would share the counter.
    const std::size_t at = std::min(reads_++, answers_.size() - 1);
    return answers_[at];
  }
  std::expected<std::optional<std::string>, std::string> read_session_secret() override { return std::nullopt; }

 private:
  std::vector<secrets::StoredSecret> answers_;
  std::size_t reads_ = 0;
};

TEST(PlatformFetch, TheRulesAreAskedAgainAfterTheSecretIsRead) {
  FakeHttpServer server;
  const std::string modelbox = "http://modelbox:" + std::to_string(server.port());
  // The token is empty so that the rule against keys over plain http cannot be what refuses; only
  // the changed endpoint can.
  const auto probe = [](std::string endpoint) {
    return bearer(R"({"kind":"bearer","token":""})", {{"provider", "openai_compatible"}, {"endpoint", std::move(endpoint)}});
  };
  // The order follows the counts in the table above: meta for the first check, then the secret,
  // then meta for the second check. Only the third answer names another server.
  auto reader = std::make_shared<ChangingSecrets>(
      std::vector<secrets::StoredSecret>{probe(modelbox), probe(modelbox), probe("http://otherbox:1")});
  const auto run = run_fetch(R"({"url":")" + modelbox + R"(/v1/models","credential":"ai_probe"})", reader, nullptr,
                             {{"modelbox", server.port()}});
  // This is the host refusal for a URL that the first check had allowed. Without the second check
  // the request would have been sent to modelbox.
  EXPECT_EQ(run.answer, "\"url_not_allowed: " + modelbox + "/v1/models\"");
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace zelto::net
