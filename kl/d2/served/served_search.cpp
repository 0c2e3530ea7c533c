#include "kl/d2/served/served_search.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "kl/core/text_map.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::d2 {

namespace {

class HitCollector {
 public:
  explicit HitCollector(std::string_view query)
      : query_(js::js_to_lower_case(query)), query_units_(js::utf16_length(query_)) {}

  /// Offers the field; true when the query occurs in it (even when the seen-set drops
  /// the hit as a repeat).
  bool offer(std::string_view kind, std::string_view id, std::string_view field, std::string_view text) {
    if (text.empty()) return false;
    // Both texts are valid UTF-8, which is self-synchronising: the first byte match is
    // the first code-unit match, and its UTF-16 position is the units before it.
    // One buffer for every field: a search walks the whole view, and a text made per
    // field would be an allocation per field.
    js::assign_js_lower_case(folded_, text);
    const std::size_t byte_at = query_.empty() ? 0 : folded_.find(query_);
    if (byte_at == std::string::npos) return false;
    const std::size_t at = js::utf16_length(std::string_view(folded_).substr(0, byte_at));
    std::string key = fmt::format("{} {} {}", kind, id, field);
    if (!seen_.insert(std::move(key)).second) return true;
    hits_.push_back(SearchHit{std::string(kind), std::string(id), std::string(field), snippet(text, at)});
    return true;
  }

  std::vector<SearchHit> take_hits() { return std::move(hits_); }

 private:
  // Lower-casing may change a text's length (U+0130 becomes two units); the position
  // found in the folded text is applied to the stored text as it is, and the window is
  // clamped to the stored text.
  std::string snippet(std::string_view text, std::size_t at) const {
    const std::u16string units = js::to_utf16(text);
    const std::size_t begin = at > kSnippetContext ? at - kSnippetContext : 0;
    const std::size_t end = std::min(units.size(), at + query_units_ + kSnippetContext);
    if (begin >= end) return {};
    return js::utf16_to_string_lossy(std::u16string_view(units).substr(begin, end - begin));
  }

  std::string query_;  // lower-cased
  std::size_t query_units_;
  std::string folded_;  // the field being offered, lower-cased
  std::unordered_set<std::string, core::TextHash, std::equal_to<>> seen_;
  std::vector<SearchHit> hits_;
};

/// The member as text when the element is an object holding it as a JSON string.
std::string_view string_member(js::ValueView element, std::string_view member) {
  if (!element.is_object()) return {};
  js::ValueView value = element.get_object().if_contains(member);
  if (value == nullptr || !value->is_string()) return {};
  return value->get_string();
}

std::string indexed(std::string_view list, std::size_t i, std::string_view member = {}) {
  return member.empty() ? fmt::format("{}[{}]", list, i) : fmt::format("{}[{}].{}", list, i, member);
}

}  // namespace

SearchResult search_served_projection(const ServedView& view, std::string_view query, std::uint64_t limit,
                                      const ArtifactRawText& raw_text) {
  HitCollector hits(query);

  for (const SurfaceArticle& article : view.articles) {
    const std::string& id = article.slug;
    hits.offer("article", id, "slug", article.slug);
    hits.offer("article", id, "title", article.title);
    hits.offer("article", id, "tldr", article.tldr);
    hits.offer("article", id, "article", article.article);
    for (std::size_t i = 0; i < article.facts.size(); ++i) {
      hits.offer("article", id, indexed("facts", i, "text"), string_member(article.facts[i], "text"));
      hits.offer("article", id, indexed("facts", i, "quote"), string_member(article.facts[i], "quote"));
    }
  }

  for (const SurfaceMeeting& meeting : view.meetings) {
    hits.offer("meeting", meeting.id, "title", meeting.title);
    hits.offer("meeting", meeting.id, "when", meeting.when);
    for (std::size_t i = 0; i < meeting.attendees.size(); ++i) {
      hits.offer("meeting", meeting.id, indexed("attendees", i), meeting.attendees[i]);
    }
    hits.offer("meeting", meeting.id, "notes", meeting.notes);
  }

  for (const SurfaceNote& note : view.notes) {
    hits.offer("note", note.id, "title", note.title);
    hits.offer("note", note.id, "body", note.body);
    for (std::size_t i = 0; i < note.refs.size(); ++i) hits.offer("note", note.id, indexed("refs", i), note.refs[i]);
  }

  std::size_t artifact_place = 0;
  std::string scratch;
  for (const SurfaceProspect& prospect : view.prospects) {
    hits.offer("prospect", prospect.id, "name", prospect.name);
    hits.offer("prospect", prospect.id, "org", prospect.org);
    hits.offer("prospect", prospect.id, "role", prospect.role);
    hits.offer("prospect", prospect.id, "status", prospect.status);
    for (const SurfaceArtifact& artifact : prospect.artifacts) {
      const std::string_view text = raw_text ? raw_text(artifact_place, scratch) : artifact.raw_content;
      ++artifact_place;
      hits.offer("artifact", artifact.id, "raw_content", text);
      hits.offer("artifact", artifact.id, "label", artifact.label);
    }
  }

  for (const SurfaceIdentity& identity : view.identities) {
    const std::string id = identity.adopted_by.empty() ? identity.id : "d2:identity:" + identity.adopted_by;
    hits.offer("identity", id, "slug", identity.slug);
    hits.offer("identity", id, "label", identity.label);
  }

  for (const SurfaceRecord& record : view.records) {
    const std::string& id = record.adopted_by.empty() ? record.slug : record.adopted_by;
    hits.offer("record", id, "slug", record.slug);
    hits.offer("record", id, "label", record.label);
    for (std::size_t i = 0; i < record.claims.size(); ++i) {
      hits.offer("record", id, indexed("claims", i, "value"), string_member(record.claims[i], "value"));
    }
  }

  for (const SurfaceProject& project : view.projects) {
    hits.offer("project", project.slug, "slug", project.slug);
    hits.offer("project", project.slug, "label", project.label);
    hits.offer("project", project.slug, "description", project.description);
    for (std::size_t i = 0; i < project.aliases.size(); ++i) {
      hits.offer("project", project.slug, indexed("aliases", i, "text"), project.aliases[i].text);
    }
  }

  for (const SurfaceClaim& claim : view.claims) {
    for (const SurfaceClaimTerm& term : claim.terms) {
      if (hits.offer("claim", claim.id, "term", term.text)) break;
    }
  }

  SearchResult result;
  result.query = std::string(query);
  result.hits = hits.take_hits();
  result.total = result.hits.size();
  if (result.hits.size() > limit) result.hits.resize(static_cast<std::size_t>(limit));
  return result;
}

}  // namespace ovik_kl::d2
