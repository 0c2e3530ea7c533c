#pragma once
// A knowledge layer of the real `zelto` on named folders with its own instant loopback
// model, for reads that are cut off by a signal and run again: the model answers the
// read's three stages from the mails of each prompt (the generated mailboxes of
// kl/engine/tests/support/resume_mailbox.hpp), counts the read's calls and, when told,
// signals the running `zelto` as it receives the read call of a given number (the model
// and the mailbox's ingest file: resume_model.hpp). With the helpers the tests compare
// such runs by: the served view's first difference, the ledger's rows by kind with only
// the write times and the random ids masked.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "app/src/bin/zelto/tests/support/resume_model.hpp"
#include "app/src/bin/zelto/tests/support/zelto_process.hpp"
#include "connectors/runner/platform/tests/support/fake_http_server.hpp"
#include "kl/ai/tests/support/loopback_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/engine/tests/support/ledger_lines.hpp"
#include "kl/engine/tests/support/resume_mailbox.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::cli::testing {

class ResumeFlow {
 public:
  ResumeFlow(std::filesystem::path root, ResumeAnswer answer) : root_(std::move(root)), answer_(std::move(answer)) {
    model_.set_responder([this](const zelto::testing::RecordedRequest& request)
                             -> std::optional<zelto::testing::ScriptedAnswer> {
      std::optional<zelto::testing::ScriptedAnswer> reply = resume_model_answer(request, answer_);
      if (!reply) {
        ++other_calls_;
        return resume_model_refusal();
      }
      const std::size_t number = ++read_calls_;
      ++all_read_calls_;
      if (number == signal_at_) {
        if (SpawnedZelto* running = running_.load()) running->signal(signal_);
      }
      return reply;
    });
  }

  /// `zelto ingest FILE`, signalled with `signal` at its read call `at` (0: never).
  ZeltoExit ingest(const std::filesystem::path& file, int signal = 0, std::size_t at = 0) {
    read_calls_ = 0;
    other_calls_ = 0;
    signal_ = signal;
    signal_at_ = at;
    SpawnedZelto spawned(
        words({"ingest", file.string(), "--handle", std::string(ovik_kl::engine::testing::kResumeOwner)}),
        environment());
    running_ = &spawned;
    std::optional<ZeltoExit> exit = spawned.finish_within(std::chrono::minutes(5));
    running_ = nullptr;
    return exit.value_or(ZeltoExit{"", "still running after five minutes", -1});
  }

  /// The served view as `zelto --json view` prints it.
  std::string view() {
    ZeltoExit exit = SpawnedZelto(words({"--json", "view"}), environment()).finish();
    EXPECT_EQ(exit.code, 0) << exit.err;
    return exit.out;
  }

  /// The ledger file the runs wrote.
  std::filesystem::path ledger() const { return root_ / "w" / "kl" / "log.jsonl"; }

  /// The read calls of the last `ingest`, of every `ingest` so far, and the other calls
  /// of the last one.
  std::size_t read_calls() const { return read_calls_; }
  std::size_t all_read_calls() const { return all_read_calls_; }
  std::size_t other_calls() const { return other_calls_; }

 private:
  std::vector<std::string> words(std::vector<std::string> command) const {
    std::vector<std::string> all{"--work-dir", (root_ / "w").string(), "--state-db", (root_ / "s.db").string()};
    all.insert(all.end(), command.begin(), command.end());
    return all;
  }
  ZeltoEnv environment() const {
    return ZeltoEnv{{"PATH", "/usr/bin:/bin"},
                    {"HOME", (root_ / "home").string()},
                    {"TZ", "UTC"},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root_ / "no-bus").string()},
                    {"AI_HOST", model_.url("")}};
  }

  std::filesystem::path root_;
  ResumeAnswer answer_;
  std::atomic<std::size_t> read_calls_{0};
  std::atomic<std::size_t> all_read_calls_{0};
  std::atomic<std::size_t> other_calls_{0};
  std::atomic<int> signal_{0};
  std::atomic<std::size_t> signal_at_{0};
  // The process the signal goes to; the server calls only while it is running.
  std::atomic<SpawnedZelto*> running_{nullptr};
  // Last, so that its thread has stopped before the counters it updates go.
  zelto::testing::FakeHttpServer model_;
};

/// The first member path where the two documents part, or empty when they are equal.
inline std::string first_difference(const boost::json::value& a, const boost::json::value& b,
                                    const std::string& path) {
  namespace json = boost::json;
  if (a.kind() != b.kind())
    return path + ": " + json::serialize(a).substr(0, 300) + " | " + json::serialize(b).substr(0, 300);
  if (const json::object* left = a.if_object()) {
    const json::object& right = b.as_object();
    for (const auto& member : *left) {
      const json::value* other = right.if_contains(member.key());
      if (other == nullptr) return path + "." + std::string(member.key()) + ": only in the first view";
      if (std::string found = first_difference(member.value(), *other, path + "." + std::string(member.key()));
          !found.empty())
        return found;
    }
    if (left->size() != right.size()) return path + ": the second view has more members";
    return {};
  }
  if (const json::array* left = a.if_array()) {
    const json::array& right = b.as_array();
    for (std::size_t i = 0; i < std::min(left->size(), right.size()); ++i) {
      if (std::string found = first_difference((*left)[i], right[i], path + "[" + std::to_string(i) + "]");
          !found.empty())
        return found;
    }
    if (left->size() != right.size())
      return path + ": " + std::to_string(left->size()) + " elements against " + std::to_string(right.size());
    return {};
  }
  if (a != b) return path + ": " + json::serialize(a).substr(0, 300) + " | " + json::serialize(b).substr(0, 300);
  return {};
}

/// The last lines of a long standard error text, for a failure message.
inline std::string tail_of(const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); }

/// Every random id of a text replaced by its place among the ids this mask has met.
using RandomMask = ovik_kl::engine::testing::RandomIdMask;

/// The rows of a ledger file by row kind (`_schema`), each in ledger order, stringified
/// without their hashes (which chain the random ids in), their write time and their
/// place in the ledger (which the rows of other kinds between them move), and masked kind
/// by kind (so that two ledgers whose kinds interleave otherwise mask alike).
inline std::map<std::string, std::vector<std::string>> ledger_rows_by_kind(const std::filesystem::path& ledger) {
  namespace json = boost::json;
  std::map<std::string, std::vector<std::string>> kinds;
  std::map<std::string, RandomMask> masks;
  std::ifstream in(ledger);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const json::value row = json::parse(line);
    const json::object* stored = row.if_object();
    if (stored == nullptr) continue;
    json::object fields;
    for (const auto& member : *stored) {
      const std::string_view key = member.key();
      if (key != "_hash" && key != "_prev_hash" && key != "_created_at" && key != "_seq") fields.emplace(key, member.value());
    }
    const json::value* kind = fields.if_contains("_schema");
    const std::string name = kind != nullptr && kind->is_string() ? std::string(kind->get_string()) : "";
    kinds[name].push_back(masks[name](ovik_kl::js::js_stringify(fields)));
  }
  return kinds;
}

/// A folder for ledgers under a memory file system when there is one (a read of 1,000
/// mails syncs every row it writes, and the disk's syncs would be most of a test's
/// time), else `fallback`; removed with the object.
class FastRoot {
 public:
  FastRoot() {
    std::error_code error;
    if (!std::filesystem::is_directory("/dev/shm", error)) return;
    std::string pattern = "/dev/shm/zelto-resume-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) made_ = pattern;
  }
  ~FastRoot() {
    std::error_code ignored;
    if (made_) std::filesystem::remove_all(*made_, ignored);
  }
  FastRoot(const FastRoot&) = delete;
  FastRoot& operator=(const FastRoot&) = delete;

  std::filesystem::path path() const { return made_ ? *made_ : fallback_.path(); }

 private:
  ovik_kl::testing::TempDir fallback_;
  std::optional<std::filesystem::path> made_;
};

}  // namespace zelto::cli::testing
