// The staged read's cost per mail against the size of the mailbox, in a process of its
// own: for each size, generated mails are ingested through the engine and then read by
// the real read services, with a model that answers every stage at once. The process
// CPU time of the read alone is divided by the mails read, so a read whose per-mail cost
// grows with the markers and claims already on file shows as a ratio above 1.
//   zelto_read_growth_bench [recurring | SMALL LARGE [PEOPLE]]
// Without arguments, both shapes below: 1,000 against 10,000 mails of four threads per
// person, and 400 against 4,000 mails of 6 recurring correspondents ("recurring" runs that
// one alone). The two sizes take turns for three rounds; prints one JSON line per run
// and one per shape, named with its sizes, with the ratios of the sizes' medians: CPU
// per mail and joins prompt bytes per call.
//
// The mailbox: threads of four mails, each thread written by one correspondent; every
// correspondent writes four threads, so the number of people grows with the mailbox
// while each person's own history stays the same length. With PEOPLE the threads go
// round that many correspondents instead, so each one's history grows with the mailbox. Every mail names one new
// person in its body (a marker the identity stage mints) and carries one promise of
// its sender (a commitment the claims stage states, which the joins stage then judges
// against the sender's earlier ones).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_engine.hpp"
#include "kl/ai/model_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/ai/worker.hpp"
#include "kl/core/fsl/log.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/follow_up/read_services.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/engine/engine.hpp"
#include "kl/js/stringify.hpp"

namespace {

namespace d2 = ovik_kl::d2;
namespace ai = ovik_kl::ai;
namespace asio = boost::asio;
namespace json = boost::json;

constexpr std::size_t kThreadMails = 4;
constexpr std::size_t kThreadsPerPerson = 4;
// The fixed number of correspondents, or 0 for four threads each.
std::size_t growth_people = 0;

std::size_t sender_of(std::size_t mail) {
  const std::size_t thread = mail / kThreadMails;
  return growth_people == 0 ? thread / kThreadsPerPerson : thread % growth_people;
}

// A name token for a number: letters only, so that the name splits as a person's.
std::string growth_name_token(std::size_t n, std::string_view first) {
  std::string token(first);
  do {
    token += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n > 0);
  return token;
}

std::string sender_name(std::size_t person) {
  return "Lorin " + growth_name_token(person, "Q");
}
std::string sender_address(std::size_t person) { return fmt::format("lorin{}@harbor-works.com", person); }
std::string named_person(std::size_t mail) { return "Vera " + growth_name_token(mail, "Z"); }

std::string promise_sentence(std::size_t mail) {
  return fmt::format("I will send the harbor budget for phase {} to you by Friday", mail);
}
std::string met_sentence(std::size_t mail) {
  return fmt::format("We met {} at the depot yesterday", named_person(mail));
}

d2::IngestMail growth_mail(std::size_t n) {
  const std::size_t person = sender_of(n);
  std::string text = fmt::format(
      "From: {0} <{1}>\nTo: Owen Marsh <owner@example.com>\nSubject: Harbor phase {2}\n\nHello Owen,\n\n{3}.\n"
      "{4}; she runs the yard.\n\nBest,\n{0}\n",
      sender_name(person), sender_address(person), n / kThreadMails, promise_sentence(n), met_sentence(n));
  d2::EnvelopeValues values;
  values.sent_at = fmt::format("2024-05-01T10:{:02}:{:02}Z", (n / 60) % 60, n % 60);
  values.thread_key = "t" + std::to_string(n / kThreadMails);
  values.source = d2::MailSource{"gmail", "m" + std::to_string(n), "th" + std::to_string(n / kThreadMails)};
  values.participants = std::vector<d2::Participant>{{sender_address(person), d2::AddressHeader::from},
                                                     {"owner@example.com", d2::AddressHeader::to}};
  return d2::make_ingest_mail("mail", "Harbor phase " + std::to_string(n / kThreadMails), std::move(text),
                              std::move(values));
}

// The number of a generated mail from the text of its MAILS block, or none.
std::optional<std::size_t> mail_number(std::string_view block) {
  const std::size_t at = block.find("harbor budget for phase ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::strtoull(std::string(block.substr(at + 24, 12)).c_str(), nullptr, 10);
}

struct StageBytes {
  std::size_t calls = 0;
  std::size_t bytes = 0;
};

// Answers every stage at once from the prompt: the identity stage names the person of
// each mail's body, the claims stage states each mail's promise.
class GrowthModel final : public ai::ModelClient {
 public:
  std::string name() const override { return "openai"; }
  std::string model() const override { return "growth-model"; }
  bool is_openai_compatible() const override { return true; }

  asio::awaitable<ai::RawCallResult> call(json::value request) const override {
    std::string system;
    std::string user;
    if (const json::object* object = request.if_object()) {
      if (const json::value* messages = object->if_contains("messages"); messages && messages->is_array()) {
        for (const json::value& message : messages->get_array()) {
          const json::object& fields = message.as_object();
          (fields.at("role").as_string() == "system" ? system : user) = std::string(fields.at("content").as_string());
        }
      }
    }
    std::string content = "{}";
    if (system == d2::identity_system_text()) {
      note(identity_, user.size());
      content = identity_answer(user);
    } else if (system == d2::claims_system_text()) {
      note(claims_, user.size());
      content = user.find("YOUR FIRST ANSWER") != std::string::npos ? R"({"claims":[]})" : claims_answer(user);
    } else if (system == d2::joins_system_text()) {
      note(joins_, user.size());
      content = R"({"joins":[],"contradictions":[]})";
    }
    co_return ai::raw_response_record(200, ai::testing::chat_answer(content));
  }

  StageBytes identity() const { return take(identity_); }
  StageBytes claims() const { return take(claims_); }
  StageBytes joins() const { return take(joins_); }

 private:
  // Every "=== ref=R ===" block of the user text: (ref, mail number).
  static std::vector<std::pair<std::string, std::size_t>> blocks(std::string_view user) {
    std::vector<std::pair<std::string, std::size_t>> found;
    for (std::size_t at = user.find("=== ref="); at != std::string_view::npos; at = user.find("=== ref=", at + 1)) {
      const std::size_t end = user.find(" ===", at + 8);
      if (end == std::string_view::npos) break;
      const std::size_t close = user.find("=== end ===", end);
      const auto number = mail_number(user.substr(end, close == std::string_view::npos ? close : close - end));
      if (number) found.emplace_back(std::string(user.substr(at + 8, end - at - 8)), *number);
    }
    return found;
  }

  static std::string identity_answer(std::string_view user) {
    json::array markers;
    for (const auto& [ref, number] : blocks(user)) {
      markers.emplace_back(json::object{{"label", named_person(number)},
                                        {"entity_kind", "person"},
                                        {"same_as", nullptr},
                                        {"cited_ref", ref},
                                        {"quote", met_sentence(number)},
                                        {"aliases", json::array{}},
                                        {"handles", json::array{}}});
    }
    return ovik_kl::js::js_stringify(json::object{{"markers", std::move(markers)}, {"merges", json::array{}}});
  }

  static std::string claims_answer(std::string_view user) {
    json::array claims;
    for (const auto& [ref, number] : blocks(user)) {
      const std::string sender = sender_name(sender_of(number));
      const std::string value = fmt::format("{} sends Owen Marsh the harbor budget for phase {} by Friday.", sender, number);
      claims.emplace_back(json::object{{"subject", sender},
                                       {"holder", sender},
                                       {"predicate_kind", "commits-to"},
                                       {"attributes", json::object{}},
                                       {"settledness", "committed"},
                                       {"value", value},
                                       {"title", fmt::format("The harbor budget for phase {} by Friday", number)},
                                       {"object", "Owen Marsh"},
                                       {"project", ""},
                                       {"terms", json::array{"harbor budget"}},
                                       {"attribution", "first-party"},
                                       {"confidence", 0.9},
                                       {"cited_ref", ref},
                                       {"quote", promise_sentence(number)}});
    }
    return ovik_kl::js::js_stringify(json::object{{"claims", std::move(claims)}});
  }

  void note(StageBytes& stage, std::size_t bytes) const {
    std::lock_guard lock(mutex_);
    ++stage.calls;
    stage.bytes += bytes;
  }
  StageBytes take(const StageBytes& stage) const {
    std::lock_guard lock(mutex_);
    return stage;
  }

  mutable std::mutex mutex_;
  mutable StageBytes identity_;
  mutable StageBytes claims_;
  mutable StageBytes joins_;
};

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct GrowthRun {
  std::size_t mails = 0;
  double read_cpu_s = 0;
  double read_wall_s = 0;
  StageBytes identity;
  StageBytes claims;
  StageBytes joins;
  std::size_t rows = 0;
};

double per_call(const StageBytes& stage) {
  return stage.calls == 0 ? 0 : static_cast<double>(stage.bytes) / static_cast<double>(stage.calls);
}

GrowthRun read_mailbox(std::size_t mails) {
  auto model = std::make_shared<GrowthModel>();
  zelto_bench::BenchEngine bench(model);
  const std::shared_ptr<ovik_kl::engine::Engine>& engine = bench.shared_engine();

  for (std::size_t start = 0; start < mails; start += 200) {
    d2::IngestBatch batch;
    batch.source = "gmail";
    batch.owner_handles = {"owner@example.com"};
    for (std::size_t n = start; n < std::min(mails, start + 200); ++n) batch.mails.push_back(growth_mail(n));
    if (!engine->ingest_batch(batch)) std::abort();
  }
  std::optional<ai::WorkerConfig> worker;
  engine->engine_lock_run([&](ovik_kl::core::KlRuntime& held) { worker = ai::make_worker(held); });
  if (!worker) std::abort();

  GrowthRun run;
  run.mails = mails;
  asio::io_context io;
  auto start = d2::start_read_operation(d2::make_read_operations());
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  auto finished = asio::co_spawn(io, start(engine, *worker, {}), asio::use_future);
  {
    ovik_kl::engine::AsyncThreadScope scope(io.get_executor());
    io.run();
  }
  run.read_cpu_s = process_cpu_seconds() - cpu_before;
  run.read_wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  auto outcome = finished.get();
  if (!outcome) {
    std::fprintf(stderr, "the read failed: %s\n", outcome.error().c_str());
    std::abort();
  }
  run.identity = model->identity();
  run.claims = model->claims();
  run.joins = model->joins();
  engine->engine_lock_run([&](ovik_kl::core::KlRuntime& held) { run.rows = held.log->count(); });
  return run;
}

void print_run(const GrowthRun& run) {
  std::printf(
      "{\"mails\":%zu,\"read_cpu_s\":%.3f,\"read_wall_s\":%.3f,\"cpu_ms_per_mail\":%.4f,\"rows\":%zu,"
      "\"identity_calls\":%zu,\"identity_prompt_bytes_per_call\":%.0f,"
      "\"claims_calls\":%zu,\"claims_prompt_bytes_per_call\":%.0f,"
      "\"joins_calls\":%zu,\"joins_prompt_bytes_per_call\":%.0f}\n",
      run.mails, run.read_cpu_s, run.read_wall_s, 1000 * run.read_cpu_s / static_cast<double>(run.mails), run.rows,
      run.identity.calls, per_call(run.identity), run.claims.calls, per_call(run.claims), run.joins.calls,
      per_call(run.joins));
  std::fflush(stdout);
}

// One mailbox shape at two sizes, taking turns for three rounds so that a busy moment of
// a shared machine does not land on one side only; the medians of each side are compared.
void compare_sizes(std::size_t small, std::size_t large, std::size_t people) {
  growth_people = people;
  constexpr int kRounds = 3;
  std::vector<double> small_per_mail;
  std::vector<double> large_per_mail;
  std::vector<double> small_joins_bytes;
  std::vector<double> large_joins_bytes;
  for (int round = 0; round < kRounds; ++round) {
    const GrowthRun first = read_mailbox(small);
    print_run(first);
    small_per_mail.push_back(first.read_cpu_s / static_cast<double>(first.mails));
    small_joins_bytes.push_back(per_call(first.joins));
    const GrowthRun second = read_mailbox(large);
    print_run(second);
    large_per_mail.push_back(second.read_cpu_s / static_cast<double>(second.mails));
    large_joins_bytes.push_back(per_call(second.joins));
  }
  auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const std::string shape = people == 0 ? "4_threads_each" : fmt::format("{}_recurring", people);
  const double small_bytes = median(small_joins_bytes);
  std::printf(
      "{\"name\":\"read_growth/%s/%zu_vs_%zu\",\"rounds\":%d,\"cpu_per_mail_ratio\":%.3f,"
      "\"joins_prompt_bytes_ratio\":%.3f}\n",
      shape.c_str(), small, large, kRounds, median(large_per_mail) / median(small_per_mail),
      small_bytes == 0 ? 0.0 : median(large_joins_bytes) / small_bytes);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "recurring") {
    compare_sizes(400, 4000, 6);
    return 0;
  }
  if (argc != 1 && argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: zelto_read_growth_bench [recurring | SMALL LARGE [PEOPLE]]\n");
    return 2;
  }
  if (argc == 1) {
    // Both shapes: a mailbox whose people grow with it, and one of six recurring
    // correspondents whose histories grow with it.
    compare_sizes(1000, 10000, 0);
    compare_sizes(400, 4000, 6);
    return 0;
  }
  compare_sizes(std::strtoull(argv[1], nullptr, 10), std::strtoull(argv[2], nullptr, 10),
                argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 0);
  return 0;
}
