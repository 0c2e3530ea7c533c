/*
 * Writes a served view as one compact JSON object, appending straight to a string. Members looks
 * after the braces, commas and keys of an object and append_list after those of an array; all of
 * them share the one string, so a value must be complete before the next key is written. Between
 * entries of the top lists, Pieces can hand the text so far to a callback and empty the string,
 * which lets a caller stream a large view; without a callback the whole text stays in the string.
 */
#include "kl/d2/served/briefing_input_json.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <vector>

#include "kl/d2/commitments/commitment_view.hpp"
#include "kl/d2/served/served_claims.hpp"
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
  // A copy would write to the same string with its own first_ flag, and commas would be doubled or
  // lost.
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  /// Writes the key and leaves `out` where its value goes.
  std::string& key(std::string_view name) {
    // The flag decides about the comma, not the end of the string, because a flush may have
    // emptied the string since the last member.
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
  // Must be called once after the last member; no destructor does it, so a forgotten call leaves
  // the object open.
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Hands the text written so far on once it holds a piece's worth, after an entry of one
// of the top lists: the writer goes on with an empty text.
class Pieces {
 public:
  Pieces() = default;
  // Keeps the address of the callback and not a copy, so the function must outlive this object.
  Pieces(std::size_t piece, const std::function<void(std::string&)>& flush) : piece_(piece), flush_(&flush) {}

  void after_entry(std::string& out) const {
    // The size is tested after a whole entry, so a piece can run over: with a limit of 1000, a
    // text of 990 waits, and a further entry of 300 sends 1290 on.
    if (flush_ != nullptr && out.size() >= piece_) flush(out);
  }
  void flush(std::string& out) const {
    // Without a callback the text must not be cleared, as the string is then the result itself.
    if (flush_ == nullptr) return;
    (*flush_)(out);
    // The callback gets the string by reference and may move its content away; clearing gives a
    // known empty state either way.
    out.clear();
  }

 private:
  std::size_t piece_ = 0;
  const std::function<void(std::string&)>* flush_ = nullptr;
};

// The write function must append exactly one JSON value for its entry. Inner lists leave pieces at
// its default, so the text is not handed on in the middle of a top entry.
template <class Range, class Write>
void append_list(std::string& out, const Range& entries, Write write, const Pieces& pieces = {}) {
  out.push_back('[');
  // Kept outside the string for the sake of flushes: the piece after one starts with the comma
  // that separates its first entry from the last one sent.
  bool first = true;
  for (const auto& entry : entries) {
    if (!first) out.push_back(',');
    first = false;
    write(out, entry);
    pieces.after_entry(out);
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
  // Walks the claim's members instead of the table of fields, which keeps their order and leaves
  // an absent field out rather than writing it as null.
  for (js::MemberView member : claim.get_object()) {
    if (std::ranges::find(kRecordClaimFields, member.key()) != kRecordClaimFields.end()) {
      members.value(member.key(), member.value());
    }
  }
  members.close();
}

void write_briefing_input(std::string& out, const ServedView& view, const Pieces& pieces) {
  Members top(out);
  append_list(top.key("articles"), view.articles, [](std::string& o, const SurfaceArticle& article) {
    Members(o).text("slug", article.slug).text("title", article.title).close();
  }, pieces);
  append_list(top.key("prospects"), view.prospects, [](std::string& o, const SurfaceProspect& prospect) {
    Members members(o);
    append_list(members.key("artifacts"), prospect.artifacts, [](std::string& a, const SurfaceArtifact& artifact) {
      Members(a).text("id", artifact.id).text("label", artifact.label).close();
    });
    members.close();
  }, pieces);
  append_list(top.key("identities"), view.identities, [](std::string& o, const SurfaceIdentity& identity) {
    Members members(o);
    members.text("slug", identity.slug)
        .text("label", identity.label)
        .text("entity_kind", identity.entity_kind)
        .text("adopted_by", identity.adopted_by)
        .flag("user", identity.user)
        .flag("automated", identity.automated)
        .flag("list", identity.list);
    // The nested object writes to the same string and is closed within this statement, before the
    // outer object goes on.
    Members(members.key("correspondence")).text("first_seen", identity.correspondence.first_seen).close();
    members.close();
  }, pieces);
  {
    // The claims the records reach (served_claims.hpp): those named whole as the stack
    // reads them, the others for their subject's title.
    std::vector<const SurfaceClaim*> claims;
    // Holds pointers into the view, so no claim is copied. One index i names the same claim here,
    // in the callback below and in reach.
    claims.reserve(view.claims.size());
    for (const SurfaceClaim& claim : view.claims) claims.push_back(&claim);
    const std::vector<ClaimReach> reach = claims_reached(
        view.records, claims.size(),
        [&claims](std::size_t i) {
          return ReachedClaimSubject{claims[i]->id, claims[i]->subject_slug, claims[i]->subject_label};
        },
        1);
    std::string& out_claims = top.key("claims");
    out_claims.push_back('[');
    bool first = true;
    for (std::size_t i = 0; i < claims.size(); ++i) {
      // Unreached claims are left out entirely. The comma below depends on whether a claim was
      // written, not on i, or skipping the first claim would leave a comma at the start.
      if (reach[i] == ClaimReach::none) continue;
      const SurfaceClaim& claim = *claims[i];
      if (!first) out_claims.push_back(',');
      first = false;
      Members members(out_claims);
      members.text("id", claim.id).text("subject_slug", claim.subject_slug).text("subject_label", claim.subject_label);
      // A claim that is reached but not named gets just the three members above.
      if (reach[i] == ClaimReach::named) {
        members.text("predicate_kind", claim.predicate_kind)
            .value("attributes", claim.attributes)
            .text("value", claim.value)
            .text("object_slug", claim.object_slug)
            .text("cited_ref", claim.cited_ref)
            .text("attribution", claim.attribution);
      }
      members.close();
      pieces.after_entry(out_claims);
    }
    out_claims.push_back(']');
  }
  append_list(top.key("records"), view.records, [](std::string& o, const SurfaceRecord& record) {
    Members members(o);
    members.text("slug", record.slug).text("label", record.label).texts("subject_kind", record.subject_kind);
    append_list(members.key("claims"), record.claims, [](std::string& c, js::ValueView claim) {
      append_record_claim(c, claim);
    });
    members.texts("sources", record.sources).text("adopted_by", record.adopted_by);
    members.close();
  }, pieces);
  append_list(top.key("subjectArticles"), view.subject_articles,
              [](std::string& o, const SurfaceSubjectArticle& article) {
                Members(o)
                    .text("slug", article.slug)
                    .text("label", article.label)
                    .texts("kinds", article.kinds)
                    .close();
              }, pieces);
  // Whole: every member of a commitment reaches the stack's rows, written by the views'
  // own writer a block at a time, never the list's.
  std::string& commitments = top.key("commitments");
  commitments.push_back('[');
  // The blocks must bring their own commas between commitments, since this code adds nothing but
  // the brackets. A flush can follow any block.
  write_commitments_json(
      view.commitments.size(), [&view](std::size_t i) -> const Commitment& { return view.commitments[i]; },
      [&](std::string_view block) {
        commitments.append(block);
        pieces.after_entry(commitments);
      });
  commitments.push_back(']');
  append_list(top.key("projects"), view.projects, [](std::string& o, const SurfaceProject& project) {
    Members(o).text("slug", project.slug).text("label", project.label).close();
  }, pieces);
  top.texts("askTypes", view.ask_types);
  top.close();
  // Sends the rest, which holds at least the closing brace, even when it is shorter than a piece;
  // without this the end of the text would be lost.
  pieces.flush(out);
}

}  // namespace

// Adds to whatever the string already holds; the empty Pieces has no callback, so nothing is
// handed on or cleared.
void append_briefing_input_json(std::string& out, const ServedView& view) { write_briefing_input(out, view, {}); }

void write_briefing_input_json(const ServedView& view, std::size_t piece,
                               const std::function<void(std::string&)>& flush) {
  std::string out;
  // Leaves a quarter more than the limit for the entry that crosses it: a piece of 4000 reserves
  // 5000.
  out.reserve(piece + piece / 4);
  write_briefing_input(out, view, Pieces(piece, flush));
}

std::string briefing_input_json_text(const ServedView& view) {
  std::string out;
  append_briefing_input_json(out, view);
  return out;
}

}  // namespace ovik_kl::d2
