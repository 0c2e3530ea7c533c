// `zelto ingest` of one large mail, the real binary run as a child the way a user runs
// it, at two mail sizes in one run:
//   zelto_ingest_large_mail_bench [ZELTO [SMALL_MB LARGE_MB]]   (defaults 10 and 50)
// Each size is one JSON line of one valid mail whose text is that many megabytes, taken
// into a fresh ledger; the model is a loopback server that refuses every call, so the
// read that follows the batch settles at once and the measure is the item's road into
// the ledger and the read's first look at it. Prints one JSON line per size with the
// child's peak resident memory over the item's bytes (`peak_per_item_byte`).

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "bench/tool_child.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// A mail of about `bytes` bytes of text: headers, then lines with some non-ASCII text and
// quotes, as a long report pasted into a mail is.
std::string large_mail_text(std::size_t bytes) {
  std::string text =
      "From: Ann <ann@example.com>\nTo: me@example.com\nSubject: The big report\n"
      "Date: Wed, 01 May 2024 10:00:00 +0000\n\n";
  const std::string line = "The harbor rollout moves on; please confirm the numbers by Friday. \xC3\xA9t\xC3\xA9 \"q\"\n";
  text.reserve(bytes + line.size());
  while (text.size() < bytes) text += line;
  return text;
}

json::object measure(const std::string& zelto, const std::string& model_url, std::size_t megabytes) {
  std::string root_text = (fs::temp_directory_path() / "zelto-large-mail-bench-XXXXXX").string();
  if (::mkdtemp(root_text.data()) == nullptr) zelto_bench::tool_child_fail("mkdtemp");
  const fs::path root(root_text);
  fs::create_directories(root / "home");

  json::object item{{"kind", "email"},
                    {"label", "Big report"},
                    {"content", large_mail_text(megabytes * 1000 * 1000)},
                    {"sentAt", "2024-05-01T10:00:00Z"},
                    {"participants", json::array{json::array{"ann@example.com", "from"}}},
                    {"sourceRef", json::array{"file", "big-1", nullptr}}};
  const std::size_t content_bytes = item.at("content").as_string().size();
  const fs::path file = root / "mail.jsonl";
  {
    std::ofstream out(file, std::ios::binary);
    out << json::serialize(item) << '\n';
  }
  item = {};
  const std::uintmax_t item_bytes = fs::file_size(file);

  const std::vector<std::string> args{zelto,   "--work-dir", (root / "w").string(), "--state-db", (root / "s.db").string(),
                                      "--quiet", "ingest",     file.string(),       "--handle",   "me@example.com"};
  // A refused read ends the command with 1; the mail is on the ledger either way.
  const zelto_bench::ToolRan ingest =
      zelto_bench::run_tool_child(args, zelto_bench::tool_child_environment(root, {"AI_HOST=" + model_url}),
                                  root / "ingest.out", root / "ingest.err", {0, 1});
  const std::uintmax_t ledger_bytes = fs::file_size(root / "w" / "kl" / "log.jsonl");
  fs::remove_all(root);

  return json::object{{"name", fmt::format("ingest_one_mail_{}mb", megabytes)},
                      {"content_bytes", content_bytes},
                      {"item_bytes", item_bytes},
                      {"ledger_bytes", ledger_bytes},
                      {"ingest_ms", ingest.wall_ms},
                      {"exit_code", ingest.exit_code},
                      {"peak_kb", ingest.peak_kb},
                      {"peak_per_item_byte", static_cast<double>(ingest.peak_kb) * 1024 / item_bytes}};
}

}  // namespace

int main(int argc, char** argv) {
  const zelto_bench::ToolBenchArgs args = zelto_bench::tool_bench_args(argc, argv, ZELTO_CLI_BINARY, 10, 50);
  zelto::testing::FakeHttpServer model;
  model.set_default_answer({400, {{"Content-Type", "text/plain"}}, "no answers here"});
  for (const std::size_t megabytes : {args.small, args.large}) {
    fmt::print("{}\n", json::serialize(measure(args.zelto, model.url(""), megabytes)));
    std::fflush(stdout);
  }
  return 0;
}
