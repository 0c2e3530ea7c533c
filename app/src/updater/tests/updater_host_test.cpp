// The program's updater host against a loopback HTTP server: the manifest fetch and its
// failure texts, the download with its progress, signature checks and install into a
// real AppImage file, the published state's three destinations, the policy write and the
// restart request.

#include "app/src/updater/updater_host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/src/updater/tests/minisign_fixture.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/core/tests/support/log_capture.hpp"
#include "kl/core/tests/support/temp_dir.hpp"

namespace zelto::updater::host_tests {
namespace {

using testing::MinisignKeyPair;
using testing::release_comment;
using testing::SignatureForm;
using zelto::testing::FakeHttpServer;
using zelto::testing::RecordedRequest;
using zelto::testing::ScriptedAnswer;

// Drives one coroutine to its end on a private io_context on the calling thread, so a test can
// call the host's asynchronous methods like plain functions. io.run() returns once no work is
// left, and by then the completion handler has stored either the value or the exception.
template <class T>
T run_io(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr fault;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    fault = error;
    if (!error) result.emplace(std::move(value));
  });
  io.run();
  // This has to come before the dereference: when the coroutine threw, result is still empty and
  // reading it would be undefined behaviour.
  if (fault) std::rethrow_exception(fault);
  return std::move(*result);
}

// An event sink that keeps the name and the serialized payload of each event in order of arrival.
// The mutex guards the list, and sent() hands out a copy, so a test can read it without holding
// the lock.
class RecordingEvents final : public lib::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view name, const boost::json::value& payload) override {
    std::lock_guard lock(mutex_);
    // Recorded before the fail check, so an event that is reported as lost still shows up in
    // sent().
    sent_.emplace_back(std::string(name), boost::json::serialize(payload));
    if (fail) return std::unexpected(std::string("the webview is gone"));
    return {};
  }
  std::vector<std::pair<std::string, std::string>> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  bool fail = false;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> sent_;
};

// Builds a manifest with one platform entry and no minimum version. The arguments are pasted in
// without JSON escaping, so they must not hold quotes, backslashes or control characters.
std::string manifest_json(std::string_view version, std::string_view url, std::string_view signature,
                          std::string_view platform = kPlatformLinuxX86_64) {
  return R"({"version":")" + std::string(version) + R"(","notes":"Fixes","pub_date":"2025-12-01T00:00:00Z",)" +
         R"("check_interval_minutes":60,"platforms":{")" + std::string(platform) + R"(":{"url":")" + std::string(url) +
         R"(","signature":")" + std::string(signature) + R"("}}})";
}

// Wraps a body into a complete raw HTTP response without a Content-Length, so the client cannot
// know the total in advance. Each piece is preceded by its size in hexadecimal: 5000 bytes go out
// as "1000" (4096 bytes) and "388" (904 bytes), then the zero-size chunk that ends the body. An
// empty body gives just that last chunk.
std::string chunked(std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  constexpr std::size_t kPiece = 4096;
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    const std::string_view piece = body.substr(at, kPiece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size;
    out += piece;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Makes the same bytes on each call, so a package can be signed, served and compared without a
// data file. 131 * i alone would repeat after 256 bytes; adding i / 7 stretches the pattern to
// 896, as 896 * 131 + 128 = 117504 = 459 * 256. Pieces that are lost or swapped therefore tend to
// show up in the comparison.
std::string package_bytes(std::size_t size) {
  std::string bytes;
  bytes.reserve(size);
  for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 131 + i / 7) & 0xFF));
  return bytes;
}

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. The
// struct starts zeroed, so a path that cannot be read gives 0 and fails a comparison with 0755.
unsigned mode_of(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Gives each test its own server, temporary folder, AppImage and recorders, while the two key
// pairs are shared by the suite. A test usually takes options(), changes a field or two, serves a
// manifest with a package, and then compares the outcome of download() with the state on disk.
class UpdaterHostTest : public ::testing::Test {
 protected:
  // Runs before a fixture object exists, which is why the keys sit in static pointers. key_ is the
  // one the updater is told to expect; other_ stands for a signer it does not know.
  static void SetUpTestSuite() {
    key_ = new MinisignKeyPair();
    other_ = new MinisignKeyPair();
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  // Content and mode are both set here because expect_untouched() compares both after a failed
  // install, and a successful one is expected to carry 0755 over to the new file.
  void SetUp() override {
    ovik_kl::testing::write_file(appimage_, "the old AppImage");
    ::chmod(appimage_.c_str(), 0755);
  }

  // Returns a new struct on each call, so a test can change its own copy without touching the next
  // one. The control, events and pool are shared with the fixture, and the callbacks capture this,
  // so a host built from these options must not outlive the test.
  UpdaterHostOptions options() {
    UpdaterHostOptions options;
    options.facility.endpoint = server_.url("/update.json");
    options.policy_path = dir_.file("data/update-policy.json");
    options.control = control_;
    options.events = events_;
    options.set_tray_offer = [this](tray::UpdateOffer offer) { offers_.push_back(offer); };
    options.restart = [this] { ++restarts_; };
    // The loopback server speaks plain http.
    options.facility.settings = FacilitySettings{key_->pubkey_base64(), true, true};
    // The running version decides what counts as newer: a manifest with 1.5.0 leads to a download,
    // one with 0.6.2 to NothingNewer.
    options.facility.running = *parse_version_text("0.6.2");
    options.facility.appimage_path = appimage_;
    options.blocking = pool_;
    options.facility.platform = std::string(kPlatformLinuxX86_64);
    return options;
  }

  /// The manifest at "/update.json" and the package at "/Zelto.AppImage".
  void serve(std::string manifest, ScriptedAnswer package) {
    // Manifest and package are captured by value, so the answers stay valid after the caller's
    // strings are gone. The responder picks the answer by target and not by order, so repeated
    // fetches of the manifest get the same text.
    server_.set_responder([manifest, package](const RecordedRequest& request) -> std::optional<ScriptedAnswer> {
      if (request.target == "/update.json") return ScriptedAnswer{.status = 200, .body = manifest};
      if (request.target == "/Zelto.AppImage") return package;
      return ScriptedAnswer{.status = 404};
    });
  }
  // The version here goes into the manifest alone. The version the signature names was fixed when
  // the test signed the package, so the two can be made to disagree.
  void serve_release(std::string_view package, const std::string& signature, std::string_view version = "1.5.0") {
    serve(manifest_json(version, package_url(), signature), ScriptedAnswer{.status = 200, .body = std::string(package)});
  }
  std::string package_url() const { return server_.url("/Zelto.AppImage"); }

  // Uses a new host for each download. The percents are appended to progress_, which is not
  // cleared here, so a test that downloads more than once must clear it before it looks at the
  // sequence.
  InstallOutcome download(const UpdaterHostOptions& options) {
    ProgramUpdaterHost host(options);
    return run_io(host.download_and_install([this](std::uint8_t percent) { progress_.push_back(percent); }));
  }
  InstallOutcome download() { return download(options()); }

  // Collects the Accept header of the package requests, in order. The size of the result doubles
  // as a request count, which holds as long as a request carries exactly one such header. The list
  // grows over the whole test, so loops compare the size before and after.
  std::vector<std::string> package_requests() const {
    std::vector<std::string> accepts;
    for (const RecordedRequest& request : server_.requests()) {
      if (request.target != "/Zelto.AppImage") continue;
      for (const auto& [name, value] : request.headers) {
        if (name == "accept" || name == "Accept") accepts.push_back(value);
      }
    }
    return accepts;
  }

  // Checks what a failed install must leave behind: the old content, the old mode and no temporary
  // file beside the AppImage.
  void expect_untouched() {
    EXPECT_EQ(ovik_kl::testing::read_file(appimage_), "the old AppImage");
    EXPECT_EQ(mode_of(appimage_), 0755u);
    EXPECT_FALSE(std::filesystem::exists(package_temp_path(appimage_)));
  }

  static inline MinisignKeyPair* key_ = nullptr;
  static inline MinisignKeyPair* other_ = nullptr;

  FakeHttpServer server_;
  ovik_kl::testing::TempDir dir_;
  // Must stay declared after dir_, since members are initialised in order of declaration and this
  // initialiser calls dir_.file().
  std::string appimage_ = dir_.file("Zelto.AppImage");
  std::shared_ptr<UpdaterControl> control_ = std::make_shared<UpdaterControl>(std::make_shared<UpdateWake>());
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<ovik_kl::engine::BlockingPool> pool_ = std::make_shared<ovik_kl::engine::BlockingPool>(1);
  std::vector<tray::UpdateOffer> offers_;
  std::vector<int> progress_;
  int restarts_ = 0;
};

// Each case queues one answer and expects one request and one exact error text. The "2 MiB" body
// is all spaces, so it would be no valid JSON either; the expected text shows that the size is
// reported and not a parse error.
TEST_F(UpdaterHostTest, FetchManifestNamesWhatTheServerAnswered) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not found", {.status = 404, .body = "no"}, "the manifest answered 404 Not Found"},
      {"server error", {.status = 500}, "the manifest answered 500 Internal Server Error"},
      {"a redirect is not followed", {.status = 302, .headers = {{"Location", server_.url("/elsewhere.json")}}},
       "the manifest answered 302 Found"},
      {"2 MiB", {.status = 200, .body = std::string(2u << 20, ' ')}, std::string(kManifestTooLargeText)},
      {"no JSON", {.status = 200, .body = "{"}, "the manifest is no JSON: incomplete JSON"},
  };
  for (const Case& c : cases) {
    const std::size_t before = server_.request_count();
    server_.push_answer(c.answer);
    ProgramUpdaterHost host(options());
    auto facts = run_io(host.fetch_manifest());
    ASSERT_FALSE(facts) << c.name;
    EXPECT_EQ(facts.error(), c.message) << c.name;
    // One more request and no second one: a followed redirect would have asked for
    // /elsewhere.json, and a retry after the 500 would have raised the count too.
    EXPECT_EQ(server_.request_count(), before + 1) << c.name;
  }

  // The signature text was not made with the fixture's keys, and the fetch still succeeds:
  // signatures matter at the install. The manifest holds no minimum version, hence the nullopt
  // among the expected facts.
  server_.push_answer({.status = 200, .body = manifest_json("1.5.0", package_url(), "c2ln")});
  ProgramUpdaterHost host(options());
  auto facts = run_io(host.fetch_manifest());
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(*facts, (ManifestFacts{*parse_version_text("1.5.0"), std::nullopt, 60}));
  const RecordedRequest request = server_.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/update.json");
  // Searched in the raw request with the line ends on both sides, so the whole header line must
  // match, including its lower-case name.
  EXPECT_NE(request.raw.find("\r\naccept: application/json\r\n"), std::string::npos) << request.raw;
}

// The manifest may be read over plain http, but the facility refuses to install from
// there before it sends anything.
TEST_F(UpdaterHostTest, AnHttpEndpointFailsTheInstallBeforeAnyRequest) {
  const std::string package = package_bytes(1000);
  serve_release(package, key_->sign(package, release_comment("1.5.0")));
  UpdaterHostOptions secure_only = options();
  // The one change against options(). The package and its signature are good, so the refusal can
  // come from nothing but the transport.
  secure_only.facility.settings.allow_insecure_transport = false;
  ProgramUpdaterHost host(secure_only);
  EXPECT_TRUE(run_io(host.fetch_manifest()));
  ASSERT_EQ(server_.request_count(), 1u);

  EXPECT_EQ(download(secure_only), (InstallOutcome{InstallOutcome::Failure{InstallFailureKind::network,
                                                                           std::string(kInsecureEndpointText)}}));
  // Still the single request of the fetch above. An install that read the manifest again before it
  // looked at the scheme would have made this 2.
  EXPECT_EQ(server_.request_count(), 1u);
  expect_untouched();
}

// Runs the complete install once for each signature form. Both must give the same result: the
// package's bytes in place of the old AppImage, with mode 0755 and no temporary file left.
TEST_F(UpdaterHostTest, AGoodPackageIsInstalledAsTheNewAppImageInBothForms) {
  for (const SignatureForm form : {SignatureForm::prehashed, SignatureForm::legacy}) {
    SCOPED_TRACE(form == SignatureForm::prehashed ? "prehashed" : "legacy");
    // The percents of the first form would otherwise stay in front of the second's, and the
    // strictly rising order checked below would break at the seam.
    progress_.clear();
    const std::string package = package_bytes(3u << 20);
    serve_release(package, key_->sign(package, release_comment("1.5.0"), form));

    EXPECT_EQ(download(), (InstallOutcome{InstallOutcome::Installed{"1.5.0"}}));
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 3 MiB.
    EXPECT_TRUE(ovik_kl::testing::read_file(appimage_) == package);
    EXPECT_EQ(mode_of(appimage_), 0755u);
    EXPECT_FALSE(std::filesystem::exists(package_temp_path(appimage_)));
    // Many chunks, each whole percent once, ending at 100.
    ASSERT_FALSE(progress_.empty());
    // 0 to 100 are 101 different values. Together with the strictly rising order below, this rules
    // out a report for each chunk received.
    EXPECT_LE(progress_.size(), 101u);
    EXPECT_EQ(progress_.back(), 100);
    for (std::size_t i = 1; i < progress_.size(); ++i) EXPECT_LT(progress_[i - 1], progress_[i]);
    // Puts the old content back before the next form. Both rounds use the same package, so without
    // this the second round would find the expected bytes already there, even if it installed
    // nothing.
    ovik_kl::testing::write_file(appimage_, "the old AppImage");
  }
  EXPECT_EQ(package_requests(), (std::vector<std::string>{"application/octet-stream", "application/octet-stream"}));
}

// A package takes as long as the link needs: the download has no total time-out (the
// check's 30 s would fail every large package on a slow link), only a limit on the time
// without a byte.
TEST_F(UpdaterHostTest, APackageSlowerThanTheRequestTimeOutInstallsAndAStalledOneFails) {
  // The delay sits on the package answer alone; the manifest is answered without one, so it stays
  // within the 500 ms that are set for requests below.
  const std::string package = package_bytes(64u << 10);
  const std::string signature = key_->sign(package, release_comment("1.5.0"));
  serve(manifest_json("1.5.0", package_url(), signature),
        ScriptedAnswer{.status = 200, .body = package, .delay = std::chrono::milliseconds(1500)});
  UpdaterHostOptions slow = options();
  // The package is delayed by 1500 ms, three times this limit, and must still install. That fails
  // as soon as the request time-out is applied to the package download as well.
  slow.facility.request_timeout = std::chrono::milliseconds(500);
  EXPECT_EQ(download(slow), (InstallOutcome{InstallOutcome::Installed{"1.5.0"}}));
  EXPECT_TRUE(ovik_kl::testing::read_file(appimage_) == package);

  // The first half installed the package, so the old content has to return before
  // expect_untouched() can tell whether the stalled download changed anything.
  ovik_kl::testing::write_file(appimage_, "the old AppImage");
  serve(manifest_json("1.5.0", package_url(), signature),
        ScriptedAnswer{.status = 200, .body = package, .delay = std::chrono::milliseconds(4000)});
  UpdaterHostOptions stalled = options();
  // A 4000 ms delay against a limit of 1000 ms without a byte. Only the kind of the failure is
  // compared below, not its text.
  stalled.facility.download_stall_timeout = std::chrono::milliseconds(1000);
  const InstallOutcome failed = download(stalled);
  const auto* failure = std::get_if<InstallOutcome::Failure>(&failed.outcome);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, InstallFailureKind::network);
  expect_untouched();
}

TEST_F(UpdaterHostTest, ABadSignatureIsACheckFailureAndLeavesTheAppImageAlone) {
  const std::string package = package_bytes(200'000);
  struct Case {
    std::string name;
    std::string signature;
    std::string message;
    std::size_t package_requests;
  };
  // The ids are read back from the public keys in use, so the expected message fits whichever key
  // pairs the suite holds.
  const std::string other_id = key_id_text(read_minisign_key(other_->pubkey_base64())->key_id);
  const std::string own_id = key_id_text(read_minisign_key(key_->pubkey_base64())->key_id);
  // Each case breaks one thing. "another version" is signed with the right key over the right
  // bytes, but names 1.5.1. "other bytes" has the right key and version and covers one byte more
  // than is served, so it can fail only when the content is verified.
  const std::vector<Case> cases = {
      // Found from the signature alone: the package is not fetched.
      {"another key", other_->sign(package, release_comment("1.5.0")),
       "the package was signed with another key (key id " + other_id + ", expected " + own_id + ")", 0},
      {"another version", key_->sign(package, release_comment("1.5.1")),
       "the signature names version 1.5.1, but the release is 1.5.0", 0},
      // Found once the bytes are in: the temporary file goes.
      {"other bytes", key_->sign(package + "x", release_comment("1.5.0")), "the package's signature does not verify",
       1},
  };
  for (const Case& c : cases) {
    // The server's record spans all cases of the loop, so each case is judged by the difference.
    const std::size_t before = package_requests().size();
    serve_release(package, c.signature);
    EXPECT_EQ(download(), (InstallOutcome{InstallOutcome::Failure{InstallFailureKind::check, c.message}})) << c.name;
    EXPECT_EQ(package_requests().size() - before, c.package_requests) << c.name;
    expect_untouched();
  }
}

TEST_F(UpdaterHostTest, DownloadFailuresAreClassifiedAndLeaveNoTemporaryFile) {
  const std::string package = package_bytes(5000);
  const std::string signature = key_->sign(package, release_comment("1.5.0"));
  using Failure = InstallOutcome::Failure;
  struct Case {
    std::string name;
    std::string manifest;
    ScriptedAnswer package;
    bool appimage;
    InstallOutcome outcome;
  };
  // Three cases get as far as asking for the package: the 404 and the two that are too large. The
  // first two stop at the manifest, and the last stops because there is no AppImage to replace.
  // The count after the loop depends on this table, so a new case may change it.
  const std::vector<Case> cases = {
      {"nothing newer", manifest_json("0.6.2", package_url(), signature), {}, true,
       InstallOutcome{InstallOutcome::NothingNewer{}}},
      {"no package for this machine", manifest_json("1.5.0", package_url(), signature, kPlatformLinuxAarch64), {}, true,
       InstallOutcome{Failure{InstallFailureKind::network, "the update manifest has no package for linux-x86_64"}}},
      {"the package is not found", manifest_json("1.5.0", package_url(), signature), {.status = 404}, true,
       InstallOutcome{Failure{InstallFailureKind::network, "Download request failed with status: 404 Not Found"}}},
      {"announced above the limit", manifest_json("1.5.0", package_url(), signature), {.status = 200, .body = package},
       true, InstallOutcome{Failure{InstallFailureKind::network, std::string(kPackageTooLargeText)}}},
      {"grows above the limit", manifest_json("1.5.0", package_url(), signature), {.raw = chunked(package)}, true,
       InstallOutcome{Failure{InstallFailureKind::network, std::string(kPackageTooLargeText)}}},
      {"no AppImage", manifest_json("1.5.0", package_url(), signature), {.status = 200, .body = package}, false,
       InstallOutcome{Failure{InstallFailureKind::install, std::string(kNoAppImageText)}}},
  };
  for (const Case& c : cases) {
    serve(c.manifest, c.package);
    // The local variable hides the method of the same name, hence the this->.
    UpdaterHostOptions options = this->options();
    // The package has 5000 bytes. Served as a plain body, its announced length is already above
    // 4096. Sent in chunks, it arrives as 4096 and 904 bytes, so the total passes the limit only
    // with the second chunk.
    options.facility.max_package_bytes = 4096;
    if (!c.appimage) options.facility.appimage_path.reset();
    EXPECT_EQ(download(options), c.outcome) << c.name;
    expect_untouched();
  }
  // Without an AppImage nothing was downloaded.
  EXPECT_EQ(package_requests().size(), 3u);
}

// 100000 bytes in 25 chunks without a total: no percent can be worked out, so the page is told 0
// once. No 100 follows at the end, even though the install succeeds.
TEST_F(UpdaterHostTest, ProgressWithoutContentLengthIsZeroOnce) {
  const std::string package = package_bytes(100'000);
  serve(manifest_json("1.5.0", package_url(), key_->sign(package, release_comment("1.5.0"))),
        ScriptedAnswer{.raw = chunked(package)});
  EXPECT_EQ(download(), (InstallOutcome{InstallOutcome::Installed{"1.5.0"}}));
  EXPECT_EQ(progress_, (std::vector<int>{0}));
  EXPECT_TRUE(ovik_kl::testing::read_file(appimage_) == package);
}

// A Content-Length below what the server writes: the client reads what was announced,
// the percent reaches 100 and goes no further, and those bytes are not the signed ones.
TEST_F(UpdaterHostTest, AShortContentLengthReachesOneHundredAndStays) {
  const std::string package = package_bytes(300'000);
  serve(manifest_json("1.5.0", package_url(), key_->sign(package, release_comment("1.5.0"))),
        ScriptedAnswer{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + package});
  EXPECT_EQ(download(), (InstallOutcome{InstallOutcome::Failure{InstallFailureKind::check,
                                                                "the package's signature does not verify"}}));
  ASSERT_FALSE(progress_.empty());
  EXPECT_LE(progress_.size(), 101u);
  // The percent is measured against the announced 100000 bytes, not the 300000 the server writes.
  // The strictly rising order below also shows that 100 is reported no more than once.
  EXPECT_EQ(progress_.back(), 100);
  for (std::size_t i = 1; i < progress_.size(); ++i) EXPECT_LT(progress_[i - 1], progress_[i]);
  expect_untouched();
}

TEST_F(UpdaterHostTest, PublishStateStoresEmitsAndSetsTheTrayOffer) {
  using Step = UpdateStep;
  struct Case {
    UpdateStatus state;
    tray::UpdateOffer offer;
  };
  // The offer follows from what the person can do: restart once a version is ready, install when a
  // step waits for them, and none while the updater works, waits or has merely failed. For a
  // required update the inner step decides, so InstallFailed offers the install and Downloading
  // does not.
  const std::vector<Case> cases = {
      {UpdateStatus{UpdateStatus::Idle{}}, tray::UpdateOffer::none},
      {UpdateStatus{UpdateStatus::Downloading{"1.5.0", 40}}, tray::UpdateOffer::none},
      {UpdateStatus{UpdateStatus::Ready{"1.5.0"}}, tray::UpdateOffer::restart},
      {UpdateStatus{UpdateStatus::Failed{"no network"}}, tray::UpdateOffer::none},
      {UpdateStatus{UpdateStatus::NeedsYou{"1.5.0", "disk full"}}, tray::UpdateOffer::install},
      {UpdateStatus{UpdateStatus::Required{"2.0.0", Step{Step::InstallFailed{"disk full"}}}}, tray::UpdateOffer::install},
      {UpdateStatus{UpdateStatus::Required{"2.0.0", Step{Step::Downloading{10}}}}, tray::UpdateOffer::none},
      {UpdateStatus{UpdateStatus::Required{"2.0.0", Step{Step::WaitingForRun{}}}}, tray::UpdateOffer::none},
  };
  ProgramUpdaterHost host(options());
  for (const Case& c : cases) {
    host.publish_state(c.state);
    // The expected text comes from the same writer the state is stored with here, so this test
    // ties the event to that writer and does not fix the JSON format itself.
    const std::string json = write_updater_state_json(c.state);
    EXPECT_EQ(control_state(*control_), c.state) << json;
    ASSERT_FALSE(events_->sent().empty());
    EXPECT_EQ(events_->sent().back(), (std::pair<std::string, std::string>{"updater-event", json}));
    ASSERT_FALSE(offers_.empty());
    EXPECT_EQ(offers_.back(), c.offer) << json;
  }

  // The same state again is emitted again.
  const std::size_t sent = events_->sent().size();
  host.publish_state(cases.back().state);
  host.publish_state(cases.back().state);
  EXPECT_EQ(events_->sent().size(), sent + 2);

  // An event the page does not get is logged; the store and the tray still happen.
  ovik_kl::testing::LogCapture log(kHostLogTarget);
  events_->fail = true;
  // Differs from the last published state in both the status and the tray offer, so the two checks
  // below cannot pass on values left over from before.
  const UpdateStatus ready{UpdateStatus::Ready{"1.6.0"}};
  host.publish_state(ready);
  EXPECT_EQ(control_state(*control_), ready);
  EXPECT_EQ(offers_.back(), tray::UpdateOffer::restart);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
  EXPECT_EQ(log.lines()[0].text, "the updater-event event did not reach the webview: the webview is gone");
}

// Covers both ends of a save: a folder that the test has not made must appear along with the file,
// and a save that fails must leave one warning for each attempt instead of an error for the
// caller.
TEST_F(UpdaterHostTest, SavePolicyFileWritesOrWarnsOncePerSave) {
  const Policy policy{"2.0.0", 60, std::nullopt};
  ProgramUpdaterHost host(options());
  // The policy holds no held version, and the expected text has no key for it: an absent value is
  // left out and not written as null.
  host.save_policy_file(policy);
  EXPECT_EQ(ovik_kl::testing::read_file(dir_.file("data/update-policy.json")),
            "{\n  \"min_version\": \"2.0.0\",\n  \"check_interval_minutes\": 60\n}");

  // A policy folder that cannot be made: its parent is a file.
  ovik_kl::testing::write_file(dir_.file("blocked"), "");
  UpdaterHostOptions blocked = options();
  blocked.policy_path = dir_.file("blocked/update-policy.json");
  ProgramUpdaterHost unwritable(blocked);
  // Opened after the successful save, so the two expected lines belong to the blocked host alone.
  // The second save warns again; a repeated failure is not silenced.
  ovik_kl::testing::LogCapture log(kHostLogTarget);
  unwritable.save_policy_file(policy);
  unwritable.save_policy_file(policy);
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);
  EXPECT_EQ(log.lines()[0].text, "updater: " + blocked.policy_path + " was not written: Not a directory");
}

// The host does not restart anything itself: it writes one info line and calls the restart option,
// which here just counts.
TEST_F(UpdaterHostTest, RestartLogsAndAsksTheShell) {
  ovik_kl::testing::LogCapture log(kHostLogTarget);
  ProgramUpdaterHost host(options());
  host.restart_for_update();
  EXPECT_EQ(restarts_, 1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, spdlog::level::info);
  EXPECT_EQ(log.lines()[0].text, "updater: restarting to run the installed version");
}

}  // namespace
}  // namespace zelto::updater::host_tests
