#pragma once
// The growing mailbox of the staged-read benchmarks and the model that reads it: threads
// of four mails, each thread written by one correspondent; every correspondent writes
// four threads, so the number of people grows with the mailbox while each person's own
// history stays the same length. With `growth_people` set the threads go round that many
// correspondents instead, so each one's history grows with the mailbox. Every mail names
// one new person in its body (a marker the identity stage mints) and carries one promise
// of its sender (a commitment the claims stage states, which the joins stage then judges
// against the sender's earlier ones).

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "kl/ai/model_client.hpp"
#include "kl/ai/tests/support/scripted_client.hpp"
#include "kl/d2/claims/prompts.hpp"
#include "kl/d2/intake/ingest_door.hpp"
#include "kl/js/stringify.hpp"

namespace zelto_bench {

namespace d2 = ovik_kl::d2;
namespace ai = ovik_kl::ai;
namespace asio = boost::asio;
namespace json = boost::json;

inline constexpr std::size_t kThreadMails = 4;
inline constexpr std::size_t kThreadsPerPerson = 4;
// The fixed number of correspondents, or 0 for four threads each.
inline std::size_t growth_people = 0;
// With a number of projects set, one mail in ten names in its promise the project it is for:
// the projects go round in turn, each tracked by the owner before the first read.
inline std::size_t growth_projects = 0;
inline constexpr std::size_t kProjectMailEvery = 10;

inline std::size_t sender_of(std::size_t mail) {
  const std::size_t thread = mail / kThreadMails;
  return growth_people == 0 ? thread / kThreadsPerPerson : thread % growth_people;
}

// A name token for a number: letters only, so that the name splits as a person's.
inline std::string growth_name_token(std::size_t n, std::string_view first) {
  std::string token(first);
  do {
    token += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n > 0);
  return token;
}

inline std::string sender_name(std::size_t person) {
  return "Lorin " + growth_name_token(person, "Q");
}
inline std::string sender_address(std::size_t person) { return fmt::format("lorin{}@harbor-works.com", person); }
inline std::string named_person(std::size_t mail) { return "Vera " + growth_name_token(mail, "Z"); }

inline std::string project_name(std::size_t project) { return "Harbor yard " + growth_name_token(project, "Y"); }

// The project mail n's promise is for, or "".
inline std::string project_of(std::size_t mail) {
  if (growth_projects == 0 || mail % kProjectMailEvery != 3) return {};
  return project_name(mail / kProjectMailEvery % growth_projects);
}

// The (label, description) of every project the owner tracks.
inline std::vector<std::pair<std::string, std::string>> tracked_growth_projects() {
  std::vector<std::pair<std::string, std::string>> tracked;
  for (std::size_t project = 0; project < growth_projects; ++project) {
    tracked.emplace_back(project_name(project), "Berths and budget of one harbor yard");
  }
  return tracked;
}

inline std::string promise_sentence(std::size_t mail) {
  const std::string project = project_of(mail);
  if (!project.empty()) {
    return fmt::format("I will send the harbor budget for phase {} of {} to you by Friday", mail, project);
  }
  return fmt::format("I will send the harbor budget for phase {} to you by Friday", mail);
}
inline std::string met_sentence(std::size_t mail) {
  return fmt::format("We met {} at the depot yesterday", named_person(mail));
}

// Mail n of the mailbox; a non-empty `aside` is one more line of its body, after the
// person it names.
inline d2::IngestMail growth_mail(std::size_t n, std::string_view aside = {}) {
  const std::size_t person = sender_of(n);
  std::string text = fmt::format(
      "From: {0} <{1}>\nTo: Owen Marsh <owner@example.com>\nSubject: Harbor phase {2}\n\nHello Owen,\n\n{3}.\n"
      "{4}; she runs the yard.\n{5}\nBest,\n{0}\n",
      sender_name(person), sender_address(person), n / kThreadMails, promise_sentence(n), met_sentence(n),
      aside.empty() ? std::string() : std::string(aside) + "\n");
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
inline std::optional<std::size_t> mail_number(std::string_view block) {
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
      const std::string project = project_of(number);
      const std::string value = fmt::format("{} sends Owen Marsh the harbor budget for phase {} by Friday.", sender, number);
      claims.emplace_back(json::object{{"subject", sender},
                                       {"holder", sender},
                                       {"predicate_kind", "commits-to"},
                                       {"attributes", json::object{}},
                                       {"settledness", "committed"},
                                       {"value", value},
                                       {"title", fmt::format("The harbor budget for phase {} by Friday", number)},
                                       {"object", "Owen Marsh"},
                                       {"project", project},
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

}  // namespace zelto_bench
