#include "kl/d2/served/briefing_input_json.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "kl/d2/commitments/commitment_view.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::d2 {
namespace {

// The fields of a record's claim that the stack reads.
constexpr std::array<std::string_view, 8> kRecordClaimFields{
    "claim_ref", "asserted_at", "via", "value", "attribute_name", "attributes", "predicate_kind", "cited_ref"};

// One JSON object's members, each written by the compact writer's own rules: strings
// quoted by `js_quote_string`, values by `append_compact_json`.
class Members {
 public:
  explicit Members(std::string& out) : out_(out) { out_.push_back('{'); }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  /// Writes the key and leaves `out` where its value goes.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    js::js_quote_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  Members& text(std::string_view name, std::string_view value) {
    js::js_quote_string(key(name), value);
    return *this;
  }
  Members& flag(std::string_view name, bool value) {
    key(name).append(value ? "true" : "false");
    return *this;
  }
  Members& texts(std::string_view name, const std::vector<std::string>& values) {
    std::string& out = key(name);
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      js::js_quote_string(out, values[i]);
    }
    out.push_back(']');
    return *this;
  }
  Members& value(std::string_view name, js::ValueView value) {
    js::append_compact_json(key(name), value);
    return *this;
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class Range, class Write>
void append_list(std::string& out, const Range& entries, Write write) {
  out.push_back('[');
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out.push_back(',');
    first = false;
    write(out, entry);
  }
  out.push_back(']');
}

// A record's claim with only the fields the stack reads, in the claim's order.
void append_record_claim(std::string& out, js::ValueView claim) {
  if (!claim.is_object()) {
    js::append_compact_json(out, claim);
    return;
  }
  Members members(out);
  for (js::MemberView member : claim.get_object()) {
    if (std::ranges::find(kRecordClaimFields, member.key()) != kRecordClaimFields.end()) {
      members.value(member.key(), member.value());
    }
  }
  members.close();
}

// What the stack can reach of the served claims. It looks a claim up only by the id a
// record's claim names (the first claim with that id), and otherwise reads the claims
// only for a subject's title: the subject label, other than the slug, of the claim whose
// id sorts first among that subject's. So a claim no record names is needed only for
// its id, subject and label, only when the label could be chosen, and only once for a
// subject all of whose labelled claims carry the same label: then whichever sorts first,
// the title is that label.
class ClaimReach {
 public:
  explicit ClaimReach(const ServedView& view) {
    for (const SurfaceRecord& record : view.records) {
      for (const boost::json::value& claim : record.claims) {
        const boost::json::object* fields = claim.if_object();
        const boost::json::value* ref = fields != nullptr ? fields->if_contains("claim_ref") : nullptr;
        if (ref != nullptr && ref->is_string() && !ref->get_string().empty()) named_.insert(ref->get_string());
      }
    }
    for (const SurfaceClaim& claim : view.claims) {
      if (!labels(claim)) continue;
      auto [label, fresh] = label_.try_emplace(claim.subject_slug, Label{claim.subject_label, false});
      if (!fresh && label->second.text != claim.subject_label) label->second.several = true;
    }
  }

  bool named(const SurfaceClaim& claim) const { return named_.contains(claim.id); }

  /// Whether this claim, which no record names, must be written for its subject's label.
  bool labels_subject(const SurfaceClaim& claim) {
    if (!labels(claim)) return false;
    const Label& label = label_.at(claim.subject_slug);
    return label.several || written_.insert(claim.subject_slug).second;
  }

 private:
  struct Label {
    std::string_view text;
    bool several;
  };
  static bool labels(const SurfaceClaim& claim) {
    return !claim.subject_label.empty() && claim.subject_label != claim.subject_slug;
  }

  std::unordered_set<std::string_view> named_;
  std::unordered_map<std::string_view, Label> label_;
  std::unordered_set<std::string_view> written_;
};

}  // namespace

void append_briefing_input_json(std::string& out, const ServedView& view) {
  Members top(out);
  append_list(top.key("articles"), view.articles, [](std::string& o, const SurfaceArticle& article) {
    Members(o).text("slug", article.slug).text("title", article.title).close();
  });
  append_list(top.key("prospects"), view.prospects, [](std::string& o, const SurfaceProspect& prospect) {
    Members members(o);
    append_list(members.key("artifacts"), prospect.artifacts, [](std::string& a, const SurfaceArtifact& artifact) {
      Members(a).text("id", artifact.id).text("label", artifact.label).close();
    });
    members.close();
  });
  append_list(top.key("identities"), view.identities, [](std::string& o, const SurfaceIdentity& identity) {
    Members members(o);
    members.text("slug", identity.slug)
        .text("label", identity.label)
        .text("entity_kind", identity.entity_kind)
        .text("adopted_by", identity.adopted_by)
        .flag("user", identity.user)
        .flag("automated", identity.automated)
        .flag("list", identity.list);
    Members(members.key("correspondence")).text("first_seen", identity.correspondence.first_seen).close();
    members.close();
  });
  {
    std::string& out_claims = top.key("claims");
    ClaimReach reach(view);
    out_claims.push_back('[');
    bool first = true;
    for (const SurfaceClaim& claim : view.claims) {
      const bool named = reach.named(claim);
      if (!named && !reach.labels_subject(claim)) continue;
      if (!first) out_claims.push_back(',');
      first = false;
      Members members(out_claims);
      members.text("id", claim.id).text("subject_slug", claim.subject_slug).text("subject_label", claim.subject_label);
      if (named) {
        members.text("predicate_kind", claim.predicate_kind)
            .value("attributes", claim.attributes)
            .text("value", claim.value)
            .text("object_slug", claim.object_slug)
            .text("cited_ref", claim.cited_ref)
            .text("attribution", claim.attribution);
      }
      members.close();
    }
    out_claims.push_back(']');
  }
  append_list(top.key("records"), view.records, [](std::string& o, const SurfaceRecord& record) {
    Members members(o);
    members.text("slug", record.slug).text("label", record.label).texts("subject_kind", record.subject_kind);
    append_list(members.key("claims"), record.claims, [](std::string& c, const boost::json::value& claim) {
      append_record_claim(c, claim);
    });
    members.texts("sources", record.sources).text("adopted_by", record.adopted_by);
    members.close();
  });
  append_list(top.key("subjectArticles"), view.subject_articles,
              [](std::string& o, const SurfaceSubjectArticle& article) {
                Members(o)
                    .text("slug", article.slug)
                    .text("label", article.label)
                    .texts("kinds", article.kinds)
                    .close();
              });
  // Whole: every member of a commitment reaches the stack's rows. One commitment's
  // object at a time, never the list's.
  append_list(top.key("commitments"), view.commitments, [](std::string& o, const Commitment& commitment) {
    js::append_compact_json(o, commitment_to_json(commitment));
  });
  append_list(top.key("projects"), view.projects, [](std::string& o, const SurfaceProject& project) {
    Members(o).text("slug", project.slug).text("label", project.label).close();
  });
  top.texts("askTypes", view.ask_types);
  top.close();
}

std::string briefing_input_json_text(const ServedView& view) {
  std::string out;
  append_briefing_input_json(out, view);
  return out;
}

}  // namespace ovik_kl::d2
