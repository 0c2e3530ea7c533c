/*
 * Turns the parsed answer of a role reading into one verdict per candidate. The entry point
 * indexes the answer's role entries by id, then runs the checks over the candidates in the order
 * given and stores each verdict under the candidate's id. The checks end at the first failure: a
 * single decision, a quote grounded in the cited mail, a known status, named parties, and last a
 * claimed duplicate. That last check reads verdicts stored earlier, so the order of the candidates
 * decides which duplicates can hold.
 */
#include "kl/d2/follow_up/role_decisions.hpp"

#include <algorithm>
#include <unordered_map>

#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/rows/grounding.hpp"
#include "kl/js/fault.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {
namespace {

namespace json = boost::json;

constexpr std::string_view kOmitted = "The role reading omitted or duplicated this action.";
constexpr std::string_view kNotCited = "The role reading did not cite text in this email.";
constexpr std::string_view kInvalid = "The role reading returned an invalid decision.";
constexpr std::string_view kNoParties = "The role reading did not establish two different parties and a speaker.";
constexpr std::string_view kNotNamed =
    "A person or speaker named by the role reading does not appear in the supplied email evidence.";
constexpr std::string_view kMalformedDuplicate = "The duplicate action reference is malformed.";
constexpr std::string_view kBadDuplicate =
    "A duplicate must name an earlier verified action in this email with the same parties and speaker.";

using DecisionIndex = std::unordered_map<std::string, std::vector<js::ObjectView>, core::TextHash, std::equal_to<>>;

// Repeats of an id are kept side by side, so an id given twice shows as a list of two. Entries
// that are not objects or lack a string id are dropped, and a candidate they were meant for then
// counts as omitted. The index holds views into the answer, which must outlive it.
DecisionIndex index_decisions(js::ArrayView roles) {
  DecisionIndex index;
  for (js::ValueView role : roles) {
    if (!role.is_object()) continue;
    js::ValueView id = role.as_object().if_contains("id");
    if (id == nullptr || !id->is_string()) continue;
    index[std::string(id->as_string())].push_back(role.as_object());
  }
  return index;
}

// Tells a field that was given from one left blank: absent, null and "" count as not set, while a
// string of blanks or a number counts as set.
bool field_is_set(js::ObjectView object, std::string_view name) {
  js::ValueView value = object.if_contains(name);
  return value != nullptr && !value->is_null() && !(value->is_string() && value->as_string().empty());
}

std::string lower(std::string_view text) { return js::js_to_lower_case(text); }

struct Evidence {
  std::span<const RoleMail> mails;
  std::span<const RoleIdentityName> names;

  const RoleMail* mail(std::string_view ref) const {
    auto found = std::find_if(mails.begin(), mails.end(), [&](const RoleMail& mail) { return mail.ref == ref; });
    return found == mails.end() ? nullptr : &*found;
  }
  // Searches the texts of all supplied mails, not just the cited one, before it tries the listed
  // identity labels.
  bool names_party(std::string_view name) const {
    for (const RoleMail& mail : mails) {
      if (ground_in_text(mail.text, name)) return true;
    }
    for (const RoleIdentityName& identity : names) {
      if (same_grounded_text(name, identity.label)) return true;
    }
    return false;
  }
};

RoleVerdict check_one(const CommitmentRoleCandidate& candidate, const DecisionIndex& decisions,
                      std::span<const CommitmentRoleCandidate> candidates, const Evidence& evidence,
                      const RoleOutcomes& outcomes) {
  auto found = decisions.find(candidate.id);
  // Two entries for one id are refused even if they agree, since nothing here chooses between
  // them.
  if (found == decisions.end() || found->second.size() != 1) return RoleVerdict::rejected(std::string(kOmitted));
  js::ObjectView decision = found->second.front();

  const RoleMail* cited = evidence.mail(candidate.cited_ref);
  std::optional<std::string_view> text;
  if (cited != nullptr) text = cited->text;
  // A cited mail that was not supplied leaves `text` empty, and a missing quote is passed as "".
  auto grounded = ground_role_quote(text, core::fsl::row_field_trimmed_string(decision, "quote").value_or(""));
  if (!grounded) return RoleVerdict::rejected(std::string(kNotCited));
  if (!text) throw InternalFault("a grounded quote had a source to be grounded in");
  const std::size_t units = js::utf16_length(*text);
  // Offsets count UTF-16 units, so the bound is the UTF-16 length and not the byte size. With 10
  // units, a span of 8 to 12 becomes 8 to 10; clamping start to end keeps the slice from running
  // backwards.
  const std::size_t end = std::min(grounded->end, units);
  const std::size_t start = std::min(grounded->start, end);
  std::string excerpt = slice_utf16(*text, start, end);

  js::ValueView status_value = decision.if_contains("status");
  const std::string_view status =
      status_value != nullptr && status_value->is_string() ? std::string_view(status_value->as_string()) : "";
  std::string reason = core::fsl::row_field_trimmed_string(decision, "reason").value_or("");
  // Both of these statuses need a reason. Without one they fall through to the test for "verified"
  // and are rejected as invalid.
  if (status == "unresolved" && !reason.empty()) return RoleVerdict::unresolved(std::move(reason), std::move(excerpt));
  if (status == "not-commitment" && !reason.empty())
    return RoleVerdict::not_commitment(std::move(reason), std::move(excerpt));
  if (status != "verified") return RoleVerdict::rejected(std::string(kInvalid));

  std::string subject = core::fsl::row_field_trimmed_string(decision, "subject").value_or("");
  std::string object = core::fsl::row_field_trimmed_string(decision, "object").value_or("");
  std::string holder = core::fsl::row_field_trimmed_string(decision, "holder").value_or("");
  // Subject and object are compared without regard to case, so "Ann" and "ANN" are one party. The
  // holder may equal either of them.
  if (subject.empty() || object.empty() || holder.empty() || lower(subject) == lower(object))
    return RoleVerdict::rejected(std::string(kNoParties));
  for (const std::string* party : {&subject, &object, &holder}) {
    if (!evidence.names_party(*party)) return RoleVerdict::rejected(std::string(kNotNamed));
  }

  std::optional<std::string> duplicate_of;
  std::string duplicate = core::fsl::row_field_trimmed_string(decision, "duplicate_of").value_or("");
  if (duplicate.empty()) {
    // The trimmed value is empty here, yet the field may still hold something: "  " is rejected as
    // malformed, while null, "" or an absent field means no duplicate is claimed.
    if (field_is_set(decision, "duplicate_of")) return RoleVerdict::rejected(std::string(kMalformedDuplicate));
  } else {
    // Candidates are checked in order, so one that comes later, or the candidate itself, has no
    // verdict from this pass yet and cannot be named.
    const RoleVerdict* earlier = outcomes.find(duplicate);
    auto named = std::find_if(candidates.begin(), candidates.end(),
                              [&](const CommitmentRoleCandidate& other) { return other.id == duplicate; });
    const bool same = earlier != nullptr && earlier->kind == RoleVerdictKind::verified && named != candidates.end() &&
                      named->cited_ref == candidate.cited_ref && same_grounded_text(earlier->subject, subject) &&
                      same_grounded_text(earlier->object, object) && same_grounded_text(earlier->holder, holder);
    if (!same) return RoleVerdict::rejected(std::string(kBadDuplicate));
    duplicate_of = std::move(duplicate);
  }
  return RoleVerdict::verified(std::move(subject), std::move(object), std::move(holder), std::move(excerpt),
                               std::move(duplicate_of));
}

}  // namespace

void check_role_decisions(const json::value& answer, std::span<const CommitmentRoleCandidate> candidates,
                          std::span<const RoleMail> mails, std::span<const RoleIdentityName> names,
                          RoleOutcomes& outcomes) {
  static const json::array kNoRoles;
  js::ValueView roles = answer.is_object() ? answer.as_object().if_contains("roles") : nullptr;
  // An answer without a roles array gives an empty index, and each candidate is then rejected as
  // omitted. The empty array is static so that the view of it stays valid.
  const DecisionIndex decisions =
      index_decisions(roles != nullptr && roles->is_array() ? roles->as_array() : js::ArrayView(kNoRoles));
  const Evidence evidence{mails, names};
  for (const CommitmentRoleCandidate& candidate : candidates)
    outcomes.put(candidate.id, check_one(candidate, decisions, candidates, evidence, outcomes));
}

}  // namespace ovik_kl::d2
