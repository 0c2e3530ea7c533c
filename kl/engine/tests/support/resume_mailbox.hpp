#pragma once
// A generated mailbox for reads that are cut off and run again, and the answers of a
// model that reads it at once. Threads of four mails, each thread written by one
// correspondent, four threads per correspondent; every mail names a new person (the
// identity stage marks her) and carries a promise of its sender (the claims stage
// states it as a commitment, which the joins stage then judges against the sender's
// earlier ones). Every answer follows from the mail blocks of the prompt alone, so the
// same batch gets the same answer however often it is asked.

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "kl/d2/claims/prompts.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::engine::testing {

inline constexpr std::size_t kResumeThreadMails = 4;
inline constexpr std::size_t kResumeThreadsPerSender = 4;
inline constexpr std::string_view kResumeOwner = "owner@example.com";

/// One generated mail as a mail source hands it over.
struct ResumeMail {
  std::string id;
  std::string subject;
  std::string content;
  std::string sent_at;
  std::string thread_key;
  std::string sender_address;
};

namespace resume_detail {

// A name token for a number: letters only, so that the name splits as a person's.
inline std::string name_token(std::size_t n, std::string_view first) {
  std::string token(first);
  do {
    token += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n > 0);
  return token;
}

inline std::size_t sender_of(std::size_t mail) { return mail / kResumeThreadMails / kResumeThreadsPerSender; }
inline std::string sender_name(std::size_t sender) { return "Lorin " + name_token(sender, "Q"); }
inline std::string named_person(std::size_t mail) { return "Vera " + name_token(mail, "Z"); }
inline std::string promise(std::size_t mail) {
  return fmt::format("I will send the harbor budget for phase {} to you by Friday", mail);
}
inline std::string meeting(std::size_t mail) { return fmt::format("We met {} at the depot yesterday", named_person(mail)); }

// Every "=== ref=R ===" block of a user text with the number of the mail it shows.
inline std::vector<std::pair<std::string, std::size_t>> mail_blocks(std::string_view user) {
  std::vector<std::pair<std::string, std::size_t>> found;
  for (std::size_t at = user.find("=== ref="); at != std::string_view::npos; at = user.find("=== ref=", at + 1)) {
    const std::size_t end = user.find(" ===", at + 8);
    if (end == std::string_view::npos) break;
    const std::size_t phase = user.find("harbor budget for phase ", end);
    const std::size_t next = user.find("=== ref=", end);
    if (phase == std::string_view::npos || (next != std::string_view::npos && phase > next)) continue;
    found.emplace_back(std::string(user.substr(at + 8, end - at - 8)),
                       std::strtoull(std::string(user.substr(phase + 24, 12)).c_str(), nullptr, 10));
  }
  return found;
}

// The claim each mail's promise is read as: its sender sends Owen Marsh the budget.
inline boost::json::object budget_claim(const std::string& sender, std::size_t mail, const std::string& ref) {
  return boost::json::object{
      {"subject", sender},
      {"holder", sender},
      {"predicate_kind", "commits-to"},
      {"attributes", boost::json::object{}},
      {"settledness", "committed"},
      {"value", fmt::format("{} sends Owen Marsh the harbor budget for phase {} by Friday.", sender, mail)},
      {"title", fmt::format("The harbor budget for phase {} by Friday", mail)},
      {"object", "Owen Marsh"},
      {"project", ""},
      {"terms", boost::json::array{"harbor budget"}},
      {"attribution", "first-party"},
      {"confidence", 0.9},
      {"cited_ref", ref},
      {"quote", promise(mail)}};
}

}  // namespace resume_detail

/// Mail `n` of the mailbox, sent `n` seconds after midnight of 1 May 2024.
inline ResumeMail resume_mail(std::size_t n) {
  using namespace resume_detail;
  const std::size_t sender = sender_of(n);
  const std::size_t thread = n / kResumeThreadMails;
  ResumeMail mail;
  mail.id = "m" + std::to_string(n);
  mail.subject = "Harbor phase " + std::to_string(thread);
  mail.sender_address = fmt::format("lorin{}@harbor-works.com", sender);
  mail.content = fmt::format(
      "From: {0} <{1}>\nTo: Owen Marsh <{2}>\nSubject: {3}\n\nHello Owen,\n\n{4}.\n{5}; she runs the yard.\n\n"
      "Best,\n{0}\n",
      sender_name(sender), mail.sender_address, kResumeOwner, mail.subject, promise(n), meeting(n));
  mail.sent_at = fmt::format("2024-05-01T{:02}:{:02}:{:02}.000Z", n / 3600, (n / 60) % 60, n % 60);
  mail.thread_key = "t" + std::to_string(thread);
  return mail;
}

/// The model's answer content for a call with these texts: the identity stage marks the
/// person each mail names, the claims stage states each mail's promise (and a second
/// look finds nothing more), the joins stage joins nothing. None for any other call.
inline std::optional<std::string> resume_answer(std::string_view system, std::string_view user) {
  using namespace resume_detail;
  namespace json = boost::json;
  if (system == d2::identity_system_text()) {
    json::array markers;
    for (const auto& [ref, n] : mail_blocks(user)) {
      markers.emplace_back(json::object{{"label", named_person(n)},
                                        {"entity_kind", "person"},
                                        {"same_as", nullptr},
                                        {"cited_ref", ref},
                                        {"quote", meeting(n)},
                                        {"aliases", json::array{}},
                                        {"handles", json::array{}}});
    }
    return js::js_stringify(json::object{{"markers", std::move(markers)}, {"merges", json::array{}}});
  }
  if (system == d2::claims_system_text()) {
    json::array claims;
    if (user.find("YOUR FIRST ANSWER") == std::string_view::npos) {
      for (const auto& [ref, n] : mail_blocks(user)) {
        const std::string sender = sender_name(sender_of(n));
        claims.emplace_back(budget_claim(sender, n, ref));
      }
    }
    return js::js_stringify(json::object{{"claims", std::move(claims)}});
  }
  if (system == d2::joins_system_text()) return std::string(R"({"joins":[],"contradictions":[]})");
  return std::nullopt;
}


// The recurring mailbox: the same few people write all year. Threads of four mails go
// round six correspondents; the first four work at one organisation, whose name their
// signature carries on the first mail of each of their threads (the identity stage
// marks it, the claims stage states each such sender a member of it), and the other two
// write from a consumer mailbox. Every tenth mail names one dispatcher, the same person
// each time. Every mail carries a promise of its sender, as in the mailbox above. As the
// identity prompt asks, its answers mark only what the prompt's KNOWN lines do not hold
// yet: an answer follows from the mail blocks and the KNOWN lines.

inline constexpr std::size_t kRecurringCorrespondents = 6;
inline constexpr std::size_t kRecurringMembers = 4;
inline constexpr std::string_view kRecurringOrganisation = "Kestrel Freight";
inline constexpr std::string_view kRecurringDispatcher = "Tamsin Holloway";

namespace recurring_detail {

inline std::size_t sender_of(std::size_t mail) { return mail / kResumeThreadMails % kRecurringCorrespondents; }
inline bool member(std::size_t sender) { return sender < kRecurringMembers; }
inline std::string sender_address(std::size_t sender) {
  return member(sender) ? fmt::format("lorin{}@kestrel-freight.com", sender) : fmt::format("lorin{}@gmail.com", sender);
}
inline bool signs_for_organisation(std::size_t mail) { return member(sender_of(mail)) && mail % kResumeThreadMails == 0; }
inline std::string signature(std::size_t mail) {
  return fmt::format("{}, {}", resume_detail::sender_name(sender_of(mail)), kRecurringOrganisation);
}
inline bool names_dispatcher(std::size_t mail) { return mail % 10 == 3; }
inline std::string dispatch_sentence() {
  return fmt::format("{} at the depot confirmed the slot", kRecurringDispatcher);
}

// Whether the prompt's KNOWN block holds a marker with this label.
inline bool known_label(std::string_view user, std::string_view label) {
  const std::size_t mails = user.find("\nMAILS (");
  return user.substr(0, mails).find(fmt::format("\"label\":\"{}\"", label)) != std::string_view::npos;
}

}  // namespace recurring_detail

/// Mail `n` of the recurring mailbox, sent `n` seconds after midnight of 1 May 2024.
inline ResumeMail recurring_mail(std::size_t n) {
  using namespace recurring_detail;
  const std::size_t sender = sender_of(n);
  const std::size_t thread = n / kResumeThreadMails;
  const std::string name = resume_detail::sender_name(sender);
  ResumeMail mail;
  mail.id = "m" + std::to_string(n);
  mail.subject = "Freight phase " + std::to_string(thread);
  mail.sender_address = sender_address(sender);
  std::string body = resume_detail::promise(n) + ".\n";
  if (names_dispatcher(n)) body += dispatch_sentence() + ".\n";
  mail.content = fmt::format("From: {0} <{1}>\nTo: Owen Marsh <{2}>\nSubject: {3}\n\nHello Owen,\n\n{4}\nBest,\n{5}\n",
                             name, mail.sender_address, kResumeOwner, mail.subject, body,
                             signs_for_organisation(n) ? signature(n) : name);
  mail.sent_at = fmt::format("2024-05-01T{:02}:{:02}:{:02}.000Z", n / 3600, (n / 60) % 60, n % 60);
  mail.thread_key = "t" + std::to_string(thread);
  return mail;
}

/// The model's answer content for a call over the recurring mailbox: the identity stage
/// marks the organisation where a signature names it and the dispatcher where a mail
/// names her; the claims stage states each mail's promise and, under an organisation's
/// signature, its sender's membership; the joins stage joins nothing.
inline std::optional<std::string> recurring_answer(std::string_view system, std::string_view user) {
  using namespace recurring_detail;
  namespace json = boost::json;
  // A marker only for what KNOWN does not hold yet, as the identity prompt asks.
  auto mark = [&](json::array& markers, std::string_view label, std::string_view kind, const std::string& ref,
                  const std::string& quote) {
    if (known_label(user, label)) return;
    markers.emplace_back(json::object{{"label", label},
                                      {"entity_kind", kind},
                                      {"same_as", nullptr},
                                      {"cited_ref", ref},
                                      {"quote", quote},
                                      {"aliases", json::array{}},
                                      {"handles", json::array{}}});
  };
  if (system == d2::identity_system_text()) {
    json::array markers;
    for (const auto& [ref, n] : resume_detail::mail_blocks(user)) {
      if (signs_for_organisation(n)) mark(markers, kRecurringOrganisation, "org", ref, signature(n));
      if (names_dispatcher(n)) mark(markers, kRecurringDispatcher, "person", ref, dispatch_sentence());
    }
    return js::js_stringify(json::object{{"markers", std::move(markers)}, {"merges", json::array{}}});
  }
  if (system == d2::claims_system_text()) {
    json::array claims;
    if (user.find("YOUR FIRST ANSWER") == std::string_view::npos) {
      for (const auto& [ref, n] : resume_detail::mail_blocks(user)) {
        const std::string sender = resume_detail::sender_name(sender_of(n));
        claims.emplace_back(resume_detail::budget_claim(sender, n, ref));
        if (!signs_for_organisation(n)) continue;
        claims.emplace_back(json::object{{"subject", sender},
                                         {"holder", sender},
                                         {"predicate_kind", "member-of"},
                                         {"attributes", json::object{}},
                                         {"settledness", "resolved"},
                                         {"value", fmt::format("{} is a member of {}.", sender, kRecurringOrganisation)},
                                         {"title", ""},
                                         {"object", kRecurringOrganisation},
                                         {"project", ""},
                                         {"terms", json::array{}},
                                         {"attribution", "first-party"},
                                         {"confidence", 0.9},
                                         {"cited_ref", ref},
                                         {"quote", signature(n)}});
      }
    }
    return js::js_stringify(json::object{{"claims", std::move(claims)}});
  }
  if (system == d2::joins_system_text()) return std::string(R"({"joins":[],"contradictions":[]})");
  return std::nullopt;
}

}  // namespace ovik_kl::engine::testing
