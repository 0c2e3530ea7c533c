#include "app/src/agent/tools/bounded_answer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/json/object.hpp>

#include "kl/js/compact_json.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::agent {

namespace {

using ovik_kl::js::append_compact_json;
using ovik_kl::js::js_quote_string;

/// What one byte of a text costs the line once quoted: its escape as the structured
/// content writes it, and that escape escaped again inside the text item.
const std::array<std::uint8_t, 256>& quoted_byte_costs() {
  static const std::array<std::uint8_t, 256> costs = [] {
    std::array<std::uint8_t, 256> out{};
    std::string piece;
    for (std::size_t byte = 0; byte < out.size(); ++byte) {
      piece.clear();
      const char c = static_cast<char>(byte);
      ovik_kl::js::js_quote_string_part(piece, std::string_view(&c, 1), false, false);
      out[byte] = static_cast<std::uint8_t>(line_cost(piece));
    }
    return out;
  }();
  return costs;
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
  // What each member costs whole: lists item by item, so a cut can fall at any item's end.
  // A list's items are written once, here, and their text is kept for the answer. Its
  // weighing stops at the first item whose cost takes the list past `room`: the answer
  // cannot fit then, every cut leaves the list at most that far, and a partial sum past
  // `room` decides every comparison below as the whole sum would. So a call costs what
  // it shows, not what the list holds.
  struct Weighed {
    std::size_t head = 0;                 // `"key":` and, for a value, the value
    std::vector<std::size_t> item_costs;  // a list's weighed items
    std::vector<std::size_t> item_ends;   // where each weighed item's text ends in `items`
    std::string items;                    // a list's weighed items' text, back to back
    std::size_t text_cost = 0;            // a text's quoted bytes
    std::optional<std::size_t> shown;     // a cut list's items, or a cut text's bytes
  };
  std::vector<Weighed> weighed(members_.size());
  std::size_t cuttable = 0;
  std::string scratch;
  for (std::size_t m = 0; m < members_.size(); ++m) {
    const Member& member = members_[m];
    scratch.clear();
    append_key(scratch, member.key);
    if (member.kind == Member::Kind::value) append_compact_json(scratch, member.value);
    weighed[m].head = line_cost(scratch) + (m == 0 ? 0 : kCommaCost);
    if (member.kind == Member::Kind::list) {
      ++cuttable;
      Weighed& w = weighed[m];
      w.head += line_cost("[]");
      std::size_t spent = 0;
      for (std::size_t i = 0; i < member.count && spent <= room; ++i) {
        const std::size_t start = w.items.size();
        member.item(i, w.items);
        const std::size_t cost = line_cost(std::string_view(w.items).substr(start)) + (i == 0 ? 0 : kCommaCost);
        w.item_costs.push_back(cost);
        w.item_ends.push_back(w.items.size());
        spent += cost;
      }
    } else if (member.kind == Member::Kind::text) {
      ++cuttable;
      weighed[m].text_cost = line_cost("\"\"");
      for (char c : member.text) weighed[m].text_cost += quoted_byte_costs()[static_cast<unsigned char>(c)];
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
        spent += quoted_byte_costs()[static_cast<unsigned char>(text[at])];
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

  // Its room taken at once: an answer grown by doubling would hold up to twice its bytes,
  // and the old block beside the new one at each step, while the items' text is held too.
  // Every byte costs at least one on the line, so the cost is room enough.
  std::string out;
  out.reserve(answer_cost());
  out.push_back('{');
  for (std::size_t m = 0; m < members_.size(); ++m) {
    const Member& member = members_[m];
    if (m != 0) out.push_back(',');
    append_key(out, member.key);
    switch (member.kind) {
      case Member::Kind::value: append_compact_json(out, member.value); break;
      case Member::Kind::list: {
        out.push_back('[');
        // Unless cut, the list fits and so was weighed whole. Its items' text was written
        // with no separators between them.
        const Weighed& w = weighed[m];
        const std::size_t shown = w.shown.value_or(member.count);
        std::size_t start = 0;
        for (std::size_t i = 0; i < shown; ++i) {
          if (i != 0) out.push_back(',');
          out.append(w.items, start, w.item_ends[i] - start);
          start = w.item_ends[i];
        }
        out.push_back(']');
        break;
      }
      case Member::Kind::text:
        ovik_kl::js::js_quote_string_part(out, member.text.substr(0, weighed[m].shown.value_or(member.text.size())),
                                          true, true);
        break;
    }
  }
  append_suffix(out, false);
  out.push_back('}');
  return out;
}

}  // namespace zelto::agent
