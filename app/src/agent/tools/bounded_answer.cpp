#include "app/src/agent/tools/bounded_answer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>

#include "kl/js/compact_json.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::agent {

namespace {

using ovik_kl::js::append_compact_json;
using ovik_kl::js::js_quote_string;

/// Each byte's escape as `js_quote_string` writes it: its size, and what it costs the
/// line once quoted (as the structured content writes it, and that escape escaped again
/// inside the text item).
struct QuotedByte {
  std::uint8_t size = 0;
  std::uint8_t cost = 0;
};

const std::array<QuotedByte, 256>& quoted_bytes() {
  static const std::array<QuotedByte, 256> bytes = [] {
    std::array<QuotedByte, 256> out{};
    std::string piece;
    for (std::size_t byte = 0; byte < out.size(); ++byte) {
      piece.clear();
      const char c = static_cast<char>(byte);
      ovik_kl::js::js_quote_string_part(piece, std::string_view(&c, 1), false, false);
      out[byte] = QuotedByte{static_cast<std::uint8_t>(piece.size()), static_cast<std::uint8_t>(line_cost(piece))};
    }
    return out;
  }();
  return bytes;
}

bool starts_character(char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }

void append_key(std::string& out, std::string_view key) {
  js_quote_string(out, key);
  out.push_back(':');
}

constexpr std::size_t kCommaCost = 2;  // line_cost(",")

}  // namespace

std::size_t line_cost(std::string_view piece) {
  std::size_t cost = 2 * piece.size();
  for (char c : piece) {
    if (c == '"' || c == '\\') ++cost;
  }
  return cost;
}

std::size_t quoted_size(std::string_view text) {
  std::size_t size = 2;
  for (char c : text) size += quoted_bytes()[static_cast<unsigned char>(c)].size;
  return size;
}

char* write_quoted(char* at, std::string_view text) {
  // Escapes are by byte, so slices cut anywhere quote to the whole text's quoting.
  constexpr std::size_t kSlice = 65'536;
  std::string slice;
  std::size_t from = 0;
  do {
    const std::size_t size = std::min(kSlice, text.size() - from);
    slice.clear();
    ovik_kl::js::js_quote_string_part(slice, text.substr(from, size), from == 0, from + size == text.size());
    std::memcpy(at, slice.data(), slice.size());
    at += slice.size();
    from += size;
  } while (from < text.size());
  return at;
}

void BoundedAnswer::add_value(std::string_view key, ovik_kl::js::ValueView value) {
  members_.push_back(Member{Member::Kind::value, std::string(key), value, 0, {}, {}});
}

void BoundedAnswer::add_list(std::string_view key, std::size_t count, ItemWriter item) {
  members_.push_back(Member{Member::Kind::list, std::string(key), {}, count, std::move(item), {}});
  cut_order_.push_back(members_.back().key);
}

void BoundedAnswer::add_text(std::string_view key, std::string_view text) {
  members_.push_back(Member{Member::Kind::text, std::string(key), {}, 0, {}, text});
}

void BoundedAnswer::cut_lists_in(std::vector<std::string_view> keys) { cut_order_ = std::move(keys); }

void BoundedAnswer::set_note(std::string note) { note_ = std::move(note); }

std::string BoundedAnswer::write(std::size_t room) const {
  // The answer is written once, in order, into the block it goes out in: each member's
  // head (`,"key":` and, for a value, the value) and a list's items with their commas,
  // as the uncut answer holds them; a text member's bytes wait for the cut. A list's
  // weighing stops at the first item whose cost takes the list past `room`: the answer
  // cannot fit then, every cut leaves the list at most that far, and a partial sum past
  // `room` decides every comparison below as the whole sum would. So a call costs what
  // it shows, not what the list holds. The cut only drops items from a list's end and
  // inserts each list's "]" and each text, so the text is then put in place by moving
  // the kept runs within the block.
  struct Weighed {
    std::size_t start = 0;                // where the member's head starts in `out`
    std::size_t head_end = 0;             // where its head ends (after a list's "[")
    std::size_t head = 0;                 // the head's cost, with a list's "[]"
    std::vector<std::size_t> item_costs;  // a list's weighed items, each with its comma
    std::vector<std::size_t> item_ends;   // where each weighed item ends in `out`
    std::size_t text_cost = 0;            // a text's quoted bytes
    std::optional<std::size_t> shown;     // a cut list's items, or a cut text's bytes
  };
  std::vector<Weighed> weighed(members_.size());
  std::size_t cuttable = 0;
  // A small answer grows as strings do. One that passes a few pages takes the room of
  // its whole line at once: grown by doubling, it would hold its bytes up to twice over,
  // and the old block beside the new one at each step. Only what is written is touched.
  constexpr std::size_t kSmallAnswer = 65'536;
  const std::size_t line_room = room + kLineEnvelopeRoom;
  std::string out;
  auto make_room = [&] {
    if (out.size() > kSmallAnswer && out.capacity() < line_room) out.reserve(line_room);
  };
  out.push_back('{');
  for (std::size_t m = 0; m < members_.size(); ++m) {
    const Member& member = members_[m];
    Weighed& w = weighed[m];
    w.start = out.size();
    if (m != 0) out.push_back(',');
    append_key(out, member.key);
    if (member.kind == Member::Kind::value) append_compact_json(out, member.value);
    if (member.kind == Member::Kind::list) out.push_back('[');
    w.head_end = out.size();
    w.head = line_cost(std::string_view(out).substr(w.start));
    make_room();
    if (member.kind == Member::Kind::list) {
      ++cuttable;
      w.head += line_cost("]");
      std::size_t spent = 0;
      for (std::size_t i = 0; i < member.count && spent <= room; ++i) {
        const std::size_t begin = out.size();
        if (i != 0) out.push_back(',');
        member.item(i, out);
        const std::size_t cost = line_cost(std::string_view(out).substr(begin));
        w.item_costs.push_back(cost);
        w.item_ends.push_back(out.size());
        spent += cost;
        make_room();
      }
    } else if (member.kind == Member::Kind::text) {
      ++cuttable;
      w.text_cost = line_cost("\"\"");
      for (char c : member.text) w.text_cost += quoted_bytes()[static_cast<unsigned char>(c)].cost;
    }
  }

  // What each cut text's kept bytes cost, quoted.
  std::vector<std::size_t> kept_text_cost(members_.size(), 0);
  auto member_cost = [&](std::size_t m) {
    const Weighed& w = weighed[m];
    std::size_t cost = w.head;
    if (members_[m].kind == Member::Kind::list) {
      const std::size_t shown = w.shown.value_or(w.item_costs.size());
      for (std::size_t i = 0; i < shown; ++i) cost += w.item_costs[i];
    } else if (members_[m].kind == Member::Kind::text) {
      cost += w.shown ? line_cost("\"\"") + kept_text_cost[m] : w.text_cost;
    }
    return cost;
  };

  // The record of what was cut, and the note: with `upper`, each count written as its
  // total, which is never shorter than what will be shown.
  auto append_cut_record = [&](std::string& out, std::size_t m, bool upper) {
    const Member& member = members_[m];
    const Weighed& w = weighed[m];
    const std::size_t total = member.kind == Member::Kind::list ? member.count : member.text.size();
    const std::size_t shown = upper ? total : w.shown.value_or(total);
    boost::json::object record;
    if (member.kind == Member::Kind::list) {
      record.emplace("shown", shown);
      record.emplace("total", total);
    } else {
      record.emplace("bytes_shown", shown);
      record.emplace("bytes_total", total);
    }
    append_compact_json(out, record);
  };
  auto append_suffix = [&](std::string& out, bool upper) {
    bool any = false;
    for (const Weighed& w : weighed) any = any || w.shown.has_value();
    if (!any) return;
    out += ",\"truncated\":";
    if (cuttable == 1) {
      for (std::size_t m = 0; m < members_.size(); ++m) {
        if (weighed[m].shown) append_cut_record(out, m, upper);
      }
    } else {
      out.push_back('{');
      bool separate = false;
      for (std::size_t m = 0; m < members_.size(); ++m) {
        if (!weighed[m].shown) continue;
        if (separate) out.push_back(',');
        separate = true;
        append_key(out, members_[m].key);
        append_cut_record(out, m, upper);
      }
      out.push_back('}');
    }
    out += ",\"note\":";
    js_quote_string(out, note_);
  };
  // Every member as it stands now, the suffix at its widest.
  auto answer_cost = [&] {
    std::size_t cost = line_cost("{}");
    for (std::size_t m = 0; m < members_.size(); ++m) cost += member_cost(m);
    std::string suffix;
    append_suffix(suffix, true);
    return cost + line_cost(suffix);
  };

  if (answer_cost() > room) {
    // Lists first, in the tool's order, each cut to what the rest leaves it.
    for (std::string_view key : cut_order_) {
      const auto found = std::ranges::find_if(members_, [&](const Member& member) { return member.key == key; });
      if (found == members_.end() || found->kind != Member::Kind::list) continue;
      const auto m = static_cast<std::size_t>(found - members_.begin());
      weighed[m].shown = 0;
      const std::size_t rest = answer_cost();
      std::size_t left = room > rest ? room - rest : 0;
      std::size_t shown = 0;
      for (const std::size_t cost : weighed[m].item_costs) {
        if (cost > left) break;
        left -= cost;
        ++shown;
      }
      weighed[m].shown = shown;
      if (answer_cost() <= room) break;
    }
    // Then texts, at a character's start.
    for (std::size_t m = 0; m < members_.size() && answer_cost() > room; ++m) {
      if (members_[m].kind != Member::Kind::text) continue;
      weighed[m].shown = 0;
      const std::size_t rest = answer_cost();
      const std::size_t left = room > rest ? room - rest : 0;
      const std::string_view text = members_[m].text;
      std::size_t spent = 0;
      std::size_t kept = 0;
      std::size_t kept_cost = 0;
      for (std::size_t at = 0; at < text.size(); ++at) {
        if (starts_character(text[at])) {
          kept = at;
          kept_cost = spent;
        }
        spent += quoted_bytes()[static_cast<unsigned char>(text[at])].cost;
        if (spent > left) break;
        if (at + 1 == text.size()) {
          kept = text.size();
          kept_cost = spent;
        }
      }
      weighed[m].shown = kept;
      kept_text_cost[m] = kept_cost;
    }
  }

  // The kept runs of the block, each to its place in the answer: a member's head and
  // its shown items, then what is inserted after it (a list's "]", a text quoted). A run
  // moves towards the front where an earlier list lost items and towards the end where
  // an earlier text came in; those towards the front go first, in order, the others
  // after them from the last, so that no run is written over before it has moved.
  struct Run {
    std::size_t from = 0;
    std::size_t size = 0;
    std::size_t to = 0;
    std::size_t inserted = 0;
  };
  std::vector<Run> runs(members_.size());
  std::size_t end = 1;  // after "{"
  for (std::size_t m = 0; m < members_.size(); ++m) {
    const Member& member = members_[m];
    const Weighed& w = weighed[m];
    Run& run = runs[m];
    run.from = w.start;
    run.to = end;
    std::size_t run_end = w.head_end;
    if (member.kind == Member::Kind::list) {
      // Unless cut, the list fits and so was weighed whole.
      const std::size_t shown = w.shown.value_or(member.count);
      if (shown > 0) run_end = w.item_ends[shown - 1];
      run.inserted = 1;
    } else if (member.kind == Member::Kind::text) {
      run.inserted = quoted_size(member.text.substr(0, w.shown.value_or(member.text.size())));
    }
    run.size = run_end - w.start;
    end += run.size + run.inserted;
  }
  if (end > out.size()) {
    if (end > kSmallAnswer && out.capacity() < line_room) out.reserve(std::max(end, line_room));
    out.resize(end);
  }
  for (const Run& run : runs) {
    if (run.to < run.from) std::memmove(out.data() + run.to, out.data() + run.from, run.size);
  }
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    if (run->to > run->from) std::memmove(out.data() + run->to, out.data() + run->from, run->size);
  }
  for (std::size_t m = 0; m < members_.size(); ++m) {
    char* inserted = out.data() + runs[m].to + runs[m].size;
    if (members_[m].kind == Member::Kind::list) {
      *inserted = ']';
    } else if (members_[m].kind == Member::Kind::text) {
      write_quoted(inserted, members_[m].text.substr(0, weighed[m].shown.value_or(members_[m].text.size())));
    }
  }
  out.resize(end);
  append_suffix(out, false);
  out.push_back('}');
  return out;
}

}  // namespace zelto::agent
