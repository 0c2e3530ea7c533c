// The event rebuild: table cases of an input event and the exact JSON text stored.

#include <gtest/gtest.h>

#include <string>

#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"
#include "tellvane/client/src/credential_scrub.hpp"
#include "tellvane/client/src/event_scrub.hpp"
#include "tellvane/events/loaded_images.hpp"

namespace tellvane {
namespace {

namespace json = boost::json;

constexpr const char* kEventId = "0123456789abcdef0123456789abcdef";
const std::string kTail =
    R"("contexts":{"os":{"name":"Linux"},"device":{},"tellvane":{"install_id":"iid"}}})";
const std::string kHead = std::string(R"({"event_id":")") + kEventId +
                          R"(","platform":"native","release":"1.0","environment":"production",)";

ScrubContext test_context() {
  ScrubContext context;
  context.install_id = "iid";
  context.release = "1.0";
  context.environment = "production";
  context.home_dir = "/home/ana";
  context.source_root = "/build/zelto";
  return context;
}

std::string scrubbed(const ScrubContext& context, const std::string& text) {
  const auto value = ovik_kl::js::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  const auto event = scrub_event(context, *value);
  return event ? ovik_kl::js::js_stringify(*event) : "none";
}

// An input event with our id and the given members after it.
std::string with_id(const std::string& members) {
  return std::string(R"({"event_id":")") + kEventId + "\"" + (members.empty() ? "" : "," + members) + "}";
}

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(ScrubEvent, RebuildsEventsFromTheAllowList) {
  const std::string long_text(1500, 'x');
  std::string two_byte_300;
  for (int i = 0; i < 301; ++i) two_byte_300 += "\xC3\xA9";
  const std::string crumb_message = std::string(380, 'm') + " ana@example.com";
  const Case cases[] = {
      {"hyphenated id passes", R"({"event_id":"01234567-89ab-cdef-0123-456789ABCDEF"})",
       R"({"event_id":"01234567-89ab-cdef-0123-456789ABCDEF","platform":"native","release":"1.0","environment":"production",)" +
           kTail},
      {"braced id rejects", R"({"event_id":"{01234567-89ab-cdef-0123-456789abcdef}"})", "none"},
      {"37-byte id rejects", R"({"event_id":"01234567-89ab-cdef-0123-456789abcdef0"})", "none"},
      {"number id rejects", R"({"event_id":5})", "none"},
      {"no object rejects", R"([1])", "none"},
      {"bare event", with_id(""), kHead + kTail},
      {"web event takes the context's release",
       with_id(R"("platform":"javascript","release":"page-9","environment":"dev")"),
       std::string(R"({"event_id":")") + kEventId + R"(","platform":"javascript","release":"1.0","environment":"production",)" +
           kTail},
      {"native event keeps its release", with_id(R"("release":"2.0","environment":"staging")"),
       std::string(R"({"event_id":")") + kEventId + R"(","platform":"native","release":"2.0","environment":"staging",)" +
           kTail},
      {"home, quotes and addresses",
       with_id(R"("message":"open /home/ana/todo.txt for \"Bob Smith\" <ana@example.com>")"),
       kHead + R"("message":"open ~/todo.txt for \"<text>\" <<email>>",)" + kTail},
      {"a sibling of the home folder", with_id(R"("message":"/home/anab/x")"), kHead + R"("message":"~b/x",)" + kTail},
      {"web apostrophes and single quotes",
       with_id(R"("platform":"javascript","message":"don't 'two words' 'ok'")"),
       std::string(R"({"event_id":")") + kEventId +
           R"(","platform":"javascript","release":"1.0","environment":"production","message":"don’t '<text>' 'ok'",)" +
           kTail},
      {"native keeps single quotes", with_id(R"("message":"don't 'two words' 'ok'")"),
       kHead + R"("message":"don't 'two words' 'ok'",)" + kTail},
      {"message cap 1000", with_id(R"("message":")" + long_text + "\""),
       kHead + R"("message":")" + std::string(1000, 'x') + "\"," + kTail},
      {"web message cap 200", with_id(R"("platform":"javascript","message":")" + long_text + "\""),
       std::string(R"({"event_id":")") + kEventId + R"(","platform":"javascript","release":"1.0","environment":"production","message":")" +
           std::string(200, 'x') + "\"," + kTail},
      {"logentry formatted", with_id(R"("logentry":{"formatted":"from the log"})"),
       kHead + R"("message":"from the log",)" + kTail},
      {"bearer tokens are redacted", with_id(R"x("message":"Authorization: Bearer abc.def)")x"),
       kHead + R"x("message":"Authorization: Bearer [redacted])",)x" + kTail},
      {"exception type cut at a quote",
       with_id(R"("exception":{"values":[{"type":"Error \"x\"","value":"boom"},{"type":"\"x"},7]})"),
       kHead + R"("exception":{"values":[{"type":"Error","value":"boom"},{}]},)" + kTail},
      {"fingerprint keeps the first ten texts",
       with_id(R"("fingerprint":["a",1,"b","c","d","e",2,"f","g","h","i","j","k","l"])"),
       kHead + R"("fingerprint":["a","b","c","d","e","f","g","h","i","j"],)" + kTail},
      {"fingerprint skips numbers", with_id(R"("fingerprint":["a",1,"b"])"),
       kHead + R"("fingerprint":["a","b"],)" + kTail},
      {"fingerprint object gives no key", with_id(R"("fingerprint":{"a":1})"), kHead + kTail},
      {"empty fingerprint stays", with_id(R"("fingerprint":[])"), kHead + R"("fingerprint":[],)" + kTail},
      {"breadcrumbs keep log entries in order",
       with_id(R"("breadcrumbs":{"values":[{"type":"http","message":"h"},{"type":"log","timestamp":1700000000.5,"data":{"a":1},"message":"m","level":"info","category":"c"}]})"),
       kHead + R"("breadcrumbs":{"values":[{"timestamp":1700000000.5,"category":"c","level":"info","message":"m"}]},)" +
           kTail},
      {"only http breadcrumbs give no key", with_id(R"("breadcrumbs":[{"type":"http","message":"h"}])"),
       kHead + kTail},
      {"breadcrumb message redacted then cut",
       with_id(R"("breadcrumbs":[{"type":"log","message":")" + crumb_message + R"("}])"),
       kHead + R"("breadcrumbs":{"values":[{"message":")" + (std::string(380, 'm') + " <email>").substr(0, 300) +
           R"("}]},)" + kTail},
      {"two-byte characters count as one", with_id(R"("breadcrumbs":[{"type":"log","message":")" + two_byte_300 + R"("}])"),
       kHead + R"("breadcrumbs":{"values":[{"message":")" + two_byte_300.substr(0, 600) + R"("}]},)" + kTail},
      {"contexts keep os and arch",
       with_id(R"("contexts":{"os":{"name":"Ubuntu","version":"24.04","kernel":"6"},"device":{"arch":"x86_64","model":"m"},"app":{}})"),
       kHead + R"("contexts":{"os":{"name":"Ubuntu","version":"24.04"},"device":{"arch":"x86_64"},"tellvane":{"install_id":"iid"}}})"},
      {"frames lose abs_path and machine folders",
       with_id(R"("exception":{"values":[{"type":"E","stacktrace":{"frames":[)"
               R"({"function":"f","abs_path":"/build/zelto/kl/a.cpp","lineno":3,"colno":-1,"in_app":true,"vars":{}},)"
               R"({"abs_path":"/usr/include/c++/12/bits/stl_vector.h"},)"
               R"({"abs_path":"/home/u/.conan2/p/fmtabc123/p/include/fmt/core.h"},)"
               R"({"abs_path":"/home/u/.cache/CPM/fmt/4f2a/src/format.cc"},)"
               R"({"filename":"C:\\src\\x.cpp"},{"abs_path":"/tmp/dir/"},{"abs_path":5,"filename":"kept.cpp"}]}}]})"),
       kHead + R"("exception":{"values":[{"type":"E","stacktrace":{"frames":[)"
               R"({"function":"f","filename":"kl/a.cpp","lineno":3,"in_app":true},)"
               R"({"filename":"bits/stl_vector.h"},{"filename":"p/include/fmt/core.h"},{"filename":"src/format.cc"},)"
               R"({"filename":"x.cpp"},{"filename":""},{}]}}]},)" + kTail},
      {"web frames keep their file name", with_id(R"("platform":"javascript","exception":{"values":[{"mechanism":{"type":"onerror","handled":false},"stacktrace":{"frames":[{"filename":"app:///assets/index.js","abs_path":"x"}]}}]})"),
       std::string(R"({"event_id":")") + kEventId + R"(","platform":"javascript","release":"1.0","environment":"production",)" +
           R"("exception":{"values":[{"mechanism":{"type":"onerror","handled":true},"stacktrace":{"frames":[{"filename":"app:///assets/index.js"}]}}]},)" +
           kTail},
  };
  const ScrubContext context = test_context();
  for (const Case& c : cases) EXPECT_EQ(scrubbed(context, c.input), c.expected) << c.name;
}

TEST(ScrubEvent, HomeFolderOfOneByteOrUnsetReplacesNothing) {
  ScrubContext context = test_context();
  context.home_dir = "/";
  EXPECT_EQ(scrubbed(context, with_id(R"("message":"/home/ana/x")")), kHead + R"("message":"/home/ana/x",)" + kTail);
  context.home_dir.reset();
  EXPECT_EQ(scrubbed(context, with_id(R"("message":"/home/ana/x")")), kHead + R"("message":"/home/ana/x",)" + kTail);
}

class FixedProvider final : public ContextProvider {
 public:
  ContextSnapshot snapshot() override { return {std::string(70, 's'), std::nullopt, "inbox"}; }
};

TEST(ScrubEvent, ProviderTextsAreCutTo64) {
  ScrubContext context = test_context();
  context.context_provider = std::make_shared<FixedProvider>();
  EXPECT_EQ(scrubbed(context, with_id("")),
            kHead + R"("contexts":{"os":{"name":"Linux"},"device":{},"tellvane":{"install_id":"iid","engine_stage":")" +
                std::string(64, 's') + R"(","screen":"inbox"}}})");
}

// Every text the rebuild copies as it is (the context's release, environment, OS name
// and install id, the provider's texts, the image's file name and arch) still passes
// the home-folder and address rules in the final pass over the whole event.
class RevealingProvider final : public ContextProvider {
 public:
  ContextSnapshot snapshot() override { return {"/home/ana/ledger", "sync ana@example.com", "/home/ana"}; }
};

TEST(ScrubEvent, TheFinalPassRedactsTheCopiedTexts) {
  ScrubContext context = test_context();
  context.release = "/home/ana/builds/1.0";
  context.environment = "ana@example.com";
  context.os_name = "/home/ana/os";
  context.install_id = "ana@example.com";
  context.context_provider = std::make_shared<RevealingProvider>();
  context.own_image_only = false;
  const std::string image = R"("debug_meta":{"images":[{"code_id":")" + std::string(40, 'a') +
                            R"(","image_addr":"0x10","image_size":16,"arch":"a@example.com","code_file":"ana@example.com"}]})";
  EXPECT_EQ(scrubbed(context, with_id(image)),
            std::string(R"({"event_id":")") + kEventId +
                R"(","platform":"native","release":"~/builds/1.0","environment":"<email>",)"
                R"("contexts":{"os":{"name":"~/os"},"device":{},"tellvane":{"install_id":"<email>",)"
                R"("engine_stage":"~/ledger","running_job":"sync <email>","screen":"~"}},)"
                R"("debug_meta":{"images":[{"type":"elf","code_id":")" +
                std::string(40, 'a') +
                R"(","image_addr":"0x10","image_size":16,"arch":"<email>","code_file":"<email>"}]}})");
}

// Credentials are known by their marker (a header or parameter name, a scheme word, a
// key prefix) and redacted in messages and fingerprints alike; ids that merely look like
// keys stay.
TEST(ScrubEvent, CredentialsAreRedactedInMessagesAndFingerprints) {
  const std::string d2_key = "d2:" + std::string("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  struct Row {
    std::string text;
    std::string expected;
  };
  const Row rows[] = {
      {"POST https://oauth2.example/token?refresh_token=1//0gAbC-dEf&client_secret=GOCSPX-x1&grant_type=refresh_token "
       "failed",
       "POST https://oauth2.example/token?refresh_token=[redacted]&client_secret=[redacted]&grant_type=refresh_token "
       "failed"},
      {"GET https://api.example/v1/me?access_token=ya29.a0AfH6-Q&fields=id", "GET https://api.example/v1/me?access_token=[redacted]&fields=id"},
      {"id_token=eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln rejected", "id_token=[redacted] rejected"},
      {"callback /oauth?code=4/0AX4XfWh&state=s1", "callback /oauth?code=[redacted]&state=s1"},
      {"form key=AbC123&api_key=zz9;token=t0k password=hunter2)", "form key=[redacted]&api_key=[redacted];token=[redacted] password=[redacted])"},
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic [redacted]"},
      {"proxy-authorization:\tBASIC bm90LWEtcGFpcg==, retry", "proxy-authorization:\tBASIC [redacted], retry"},
      {"retrying with Basic YWxhZGRpbjpvcGVuc2VzYW1l", "retrying with Basic [redacted]"},
      {"Cookie: sid=31d4d96e407aad42; lang=en-US", "Cookie: [redacted]"},
      {"answer Set-Cookie: sid=abc; Path=/; HttpOnly\nnext line", "answer Set-Cookie: [redacted]\nnext line"},
      {"the provider refused sk-proj-AbC_dEf-123 today", "the provider refused [redacted] today"},
      {"AI_API_KEY=sk-ant-api03-xyz", "AI_API_KEY=[redacted]"},
      {"aws AKIAIOSFODNN7EXAMPLE, google AIzaSyD-abc_123, github ghp_16C7e42F292c6912E7710c838347Ae178B4a, slack "
       "xoxb-123-456-abcDEF",
       "aws [redacted], google [redacted], github [redacted], slack [redacted]"},
      {"Authorization: Bearer abc.def", "Authorization: Bearer [redacted]"},
      // Ordinary words and the ids reports are matched by stay as they are.
      {"basic setup failed for task-runner, risk-free keyword=rust error_code=7 skip ask-me",
       "basic setup failed for task-runner, risk-free keyword=rust error_code=7 skip ask-me"},
      {"Basic dGVzdA== is no pair; sk- alone; AKIA", "Basic dGVzdA== is no pair; sk- alone; AKIA"},
      {"install 6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab event 0123456789abcdef0123456789abcdef",
       "install 6f1c2d3e-4b5a-4c6d-8e7f-0123456789ab event 0123456789abcdef0123456789abcdef"},
      {"code_id=0a1b2c3d4e5f60718293a4b5c6d7e8f9 build_id=0a1b2c3d4e5f60718293a4b5c6d7e8f901234567",
       "code_id=0a1b2c3d4e5f60718293a4b5c6d7e8f9 build_id=0a1b2c3d4e5f60718293a4b5c6d7e8f901234567"},
      {"row " + d2_key + " and AbC123dEf456GhI789jKl012MnO345pQr678", "row " + d2_key + " and AbC123dEf456GhI789jKl012MnO345pQr678"},
  };
  const ScrubContext context = test_context();
  for (const Row& row : rows) {
    const json::object event{{"event_id", kEventId}, {"fingerprint", json::array{json::string(row.text)}}, {"message", row.text}};
    const auto out = scrub_event(context, event);
    ASSERT_TRUE(out) << row.text;
    EXPECT_EQ(std::string_view(out->at("message").as_string()), row.expected) << row.text;
    EXPECT_EQ(std::string_view(out->at("fingerprint").at(0).as_string()), row.expected) << row.text;
    EXPECT_EQ(redact_credentials(row.expected), row.expected) << row.expected;
  }
}

std::string hex_text(std::uint64_t v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(v));
  return buffer;
}

TEST(ScrubEvent, DebugImagesKeepOneImage) {
  // The live images of this process: the one that holds the client's code is kept.
  json::array images;
  std::string own_file;
  for (const events::LoadedImage& image : events::loaded_images()) {
    const bool own = own_code_address() >= image.image_addr && own_code_address() < image.image_addr + image.image_size;
    json::object entry{{"type", "elf"}, {"code_id", std::string(40, 'A')}, {"image_addr", hex_text(image.image_addr)},
                       {"image_size", image.image_size}, {"code_file", "/opt/lib/" + std::to_string(images.size()) + ".so"}};
    if (own) own_file = std::to_string(images.size()) + ".so";
    images.push_back(std::move(entry));
  }
  ASSERT_GE(images.size(), 2u);
  ASSERT_FALSE(own_file.empty());
  json::object event{{"event_id", kEventId}, {"debug_meta", json::object{{"images", images}}}};
  ScrubContext context = test_context();
  auto out = scrub_event(context, event);
  ASSERT_TRUE(out);
  const json::array& kept = out->at("debug_meta").at("images").as_array();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(std::string_view(kept[0].at("code_file").as_string()), own_file);
  EXPECT_EQ(std::string_view(kept[0].at("code_id").as_string()), std::string(40, 'a'));
  EXPECT_EQ(kept[0].at("arch"), "aarch64");

  context.own_image_only = false;
  const std::string first = R"("debug_meta":{"images":[{"type":"macho","code_id":"AB-)" + std::string(30, 'c') +
                            R"(","image_addr":"0x00ff","image_size":16,"arch":"x86_64","name":"C:\\a\\b.dll"},{}]})";
  EXPECT_EQ(scrubbed(context, with_id(first)),
            kHead + kTail.substr(0, kTail.size() - 1) +
                R"(,"debug_meta":{"images":[{"type":"macho","code_id":"ab)" + std::string(30, 'c') +
                R"(","image_addr":"0xff","image_size":16,"arch":"x86_64","code_file":"b.dll"}]}})");
  const std::string short_id = R"("debug_meta":{"images":[{"code_id":")" + std::string(31, '1') +
                               R"(","image_addr":"0x10","image_size":1}]})";
  EXPECT_EQ(scrubbed(context, with_id(short_id)), kHead + kTail);
}

TEST(ScrubEvent, OversizedEventsLoseBreadcrumbsThenMiddleFramesThenValues) {
  json::array crumbs;
  for (int i = 0; i < 50; ++i) {
    crumbs.push_back(json::object{{"type", "log"}, {"message", std::string(290, 'b')}});
  }
  auto frames = [](int count, char fill) {
    json::array out;
    for (int i = 0; i < count; ++i) {
      out.push_back(json::object{{"function", std::string(280, fill) + std::to_string(i)}});
    }
    return out;
  };
  json::array values;
  values.push_back(json::object{{"type", "A"}, {"stacktrace", json::object{{"frames", frames(400, 'a')}}}});
  values.push_back(json::object{{"type", "B"}, {"stacktrace", json::object{{"frames", frames(400, 'b')}}}});
  values.push_back(json::object{{"type", "C"}, {"value", std::string(900, 'v')}});
  values.push_back(json::object{{"type", "D"}, {"value", std::string(900, 'v')}});
  json::object event{{"event_id", kEventId},
                     {"breadcrumbs", crumbs},
                     {"exception", json::object{{"values", values}}}};
  ASSERT_GT(json_text_size(event), 250000u);
  const auto out = scrub_event(test_context(), event);
  ASSERT_TRUE(out);
  const std::size_t size = json_text_size(*out);
  EXPECT_LE(size, kMaxEventTextBytes);
  EXPECT_EQ(size, ovik_kl::js::js_stringify(*out).size());
  EXPECT_FALSE(out->contains("breadcrumbs"));
  const json::array& kept = out->at("exception").at("values").as_array();
  ASSERT_EQ(kept.size(), 4u);  // values are cut only once no frames remain
  const json::array& a = kept[0].at("stacktrace").at("frames").as_array();
  const json::array& b = kept[1].at("stacktrace").at("frames").as_array();
  // The later list of equal length is cut first, from its middle (here whole, since
  // the excess exceeds it), then the middle of the other: its ends survive.
  EXPECT_TRUE(b.empty());
  ASSERT_FALSE(a.empty());
  EXPECT_LT(a.size(), 400u);
  EXPECT_EQ(std::string_view(a.front().at("function").as_string()), std::string(280, 'a') + "0");
  EXPECT_EQ(std::string_view(a.back().at("function").as_string()), std::string(280, 'a') + "399");
}

TEST(ScrubEvent, ExceptionValuesAreCutWhenNoFramesRemainButNeverBelowTwo) {
  json::array values;
  for (int i = 0; i < 200; ++i) values.push_back(json::object{{"type", "T" + std::to_string(i)}, {"value", std::string(900, 'v')}});
  json::object event{{"event_id", kEventId}, {"exception", json::object{{"values", values}}}};
  const auto out = scrub_event(test_context(), event);
  ASSERT_TRUE(out);
  EXPECT_LE(json_text_size(*out), kMaxEventTextBytes);
  const json::array& kept = out->at("exception").at("values").as_array();
  EXPECT_GE(kept.size(), 2u);
  EXPECT_EQ(kept.front().at("type"), "T0");
  EXPECT_EQ(kept.back().at("type"), "T199");
}

}  // namespace
}  // namespace tellvane
