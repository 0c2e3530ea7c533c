/*
 * Turns the participants of a mail, or else its header lines, into one stored row of canonical
 * addresses. Mail text is reduced to its unfolded header block, then to the first line of each
 * header, then to items, and each item to an address and a name. Reported participants skip that
 * path and only have their handles made canonical. Both ways end in a list that holds an address
 * once per header, which `write_address_rows` turns into JSON. The recognition schemas must be
 * registered before any row is written.
 */
#include "kl/d2/intake/addresses.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "kl/core/boot.hpp"
#include "kl/core/fsl/field_readings.hpp"
#include "kl/d2/rows/derived_rows.hpp"
#include "kl/d2/rows/record_schemas.hpp"
#include "kl/d2/text/slugs.hpp"
#include "kl/js/json.hpp"
#include "kl/js/regex.hpp"
#include "kl/js/stringify.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"
#include "kl/patterns/patterns.hpp"

namespace ovik_kl::d2 {
namespace {

namespace fsl = core::fsl;

// The headers of ADDRESS_HEADER_LINES, in its order. The capture of a header line may
// keep the "\r" of a CRLF mail, which the items' trimming removes.
constexpr std::array<AddressHeader, 3> kLineHeaders = {AddressHeader::from, AddressHeader::to, AddressHeader::cc};

// Puts the first group of each match in place of the whole match and copies the text between
// matches as it stands. `done` marks the end of what has been dealt with; without a match the text
// comes back unchanged.
std::string unescape_quoted_pairs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (const js::RegexMatch& pair : QUOTED_PAIR_RE->all_matches(text)) {
    out.append(text.substr(done, pair.begin() - done));
    out.append(pair.group(1));
    done = pair.end();
  }
  out.append(text.substr(done));
  return out;
}

// Header and address count together, so one address under both To and Cc is kept twice. Names are
// not compared: the first entry wins, with its name.
bool already_taken(const std::vector<HeaderAddress>& taken, AddressHeader header, std::string_view address) {
  return std::any_of(taken.begin(), taken.end(), [&](const HeaderAddress& entry) {
    return entry.header == header && entry.address == address;
  });
}

json::array addresses_json(const std::vector<HeaderAddress>& addresses) {
  json::array out;
  out.reserve(addresses.size());
  for (const HeaderAddress& address : addresses) out.emplace_back(header_address_to_json(address));
  return out;
}

// The value must be a JSON number equal to 1. A missing field or the text "1" does not match.
bool is_projection_version_one(fsl::RowView row) {
  js::ValueView version = row.if_contains("_projection_version");
  return version != nullptr && version->is_number() && js::number_as_double(*version) == 1.0;
}

// The byte length of the UTF-8 sequence that starts with this byte.
std::size_t sequence_length(unsigned char lead) {
  // The top bits of the lead byte give the length: 0xC3 shifted right by 5 is 0x6, so two bytes. A
  // stray continuation byte or an invalid lead counts as one, so the scan moves on in any case.
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

}  // namespace

// Walks the value by whole characters with two states, inside quotes and depth of angle brackets.
// In `"Varga, Teo" <x>, <y>` the first comma is quoted and stays, the second is outside both and
// cuts, which gives two items.
std::vector<std::string> split_address_list(std::string_view value) {
  std::vector<std::string> items;
  std::string current;
  bool in_quotes = false;
  int depth = 0;
  auto finish = [&] { items.push_back(std::exchange(current, {})); };
  for (std::size_t i = 0; i < value.size();) {
    // Cut to what is left, so that a sequence broken off at the end leaves `i` at the size and not
    // beyond it.
    const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(value[i])), value.size() - i);
    const std::string_view ch = value.substr(i, length);
    i += length;
    if (in_quotes) {
      current.append(ch);
      if (ch == "\"") {
        in_quotes = false;
      } else if (ch == "\\") {
        // A backslash takes the next character with it, so an escaped quote does not close the
        // quoted part. If nothing follows, the loop ends and the text so far still becomes the
        // last item.
        if (i >= value.size()) break;
        const std::size_t next = std::min(sequence_length(static_cast<unsigned char>(value[i])), value.size() - i);
        current.append(value.substr(i, next));
        i += next;
      }
      continue;
    }
    if (ch == "\"") {
      current.append(ch);
      in_quotes = true;
    } else if (ch == "<") {
      current.append(ch);
      ++depth;
    } else if (ch == ">") {
      current.append(ch);
      // Held at zero, because a stray ">" would otherwise cancel the next "<" and let a comma
      // inside those brackets cut the item.
      depth = std::max(depth - 1, 0);
    } else if (ch == ",") {
      // A comma is one byte, so it stands just before `i`. In `Varga, Teo <x>` the text so far is
      // the single word "Varga" and the rest from the comma on is a given name with an angle
      // address, so the comma belongs to the name. After an unclosed "<" the depth stays above
      // zero and later commas do not cut either.
      const std::size_t comma = i - 1;
      if (depth > 0 || (SINGLE_NAME_WORD_RE->is_match(js::js_trim(current)) &&
                        COMMA_NAME_ANGLE_RE->is_match(value.substr(comma)))) {
        current.append(ch);
      } else {
        finish();
      }
    } else {
      current.append(ch);
    }
  }
  // The last item has no comma behind it. An empty value adds one empty item here, which the
  // trimming below removes, so the result is an empty list.
  finish();
  core::fsl::trim_drop_empty(items);
  return items;
}

std::optional<AddressItem> parse_address_item(std::string_view item) {
  std::string_view address_text = item;
  std::optional<std::string_view> raw_name;
  // When the pattern does not match, the whole item is tried as the address and the result has no
  // name.
  std::optional<js::RegexMatch> bracketed = NAME_ANGLE_ADDR_RE->first_match(item);
  if (bracketed) {
    address_text = bracketed->group(2);
    raw_name = js::js_trim(bracketed->group(1));
  }
  std::optional<std::string> address = canonical_address(address_text);
  if (!address) return std::nullopt;

  AddressItem parsed{std::move(*address), std::nullopt};
  if (raw_name) {
    std::string name;
    // The length test is needed because a lone quote is both the first and the last character, and
    // there would be no inner text to take.
    if (raw_name->size() >= 2 && raw_name->front() == '"' && raw_name->back() == '"') {
      name = unescape_quoted_pairs(raw_name->substr(1, raw_name->size() - 2));
    } else {
      name = std::string(*raw_name);
    }
    name = std::string(js::js_trim(name));
    // Runs after the unquoting, so `"Varga, Teo"` and `Varga, Teo` both become `Teo Varga`.
    if (std::optional<js::RegexMatch> last_first = LAST_FIRST_NAME_RE->first_match(name)) {
      name = std::string(last_first->group(2)) + " " + std::string(last_first->group(1));
    }
    if (!name.empty()) parsed.name = std::move(name);
  }
  return parsed;
}

void walk_header_addresses(std::string_view raw_content, const std::function<void(HeaderAddressItem&)>& visit) {
  std::string_view head = raw_content;
  // Keeps lines of the body from being read as headers. Without a blank line the whole text counts
  // as header block.
  if (std::optional<js::RegexMatch> blank = ADDRESS_BLANK_LINE_RE->first_match(raw_content)) {
    head = raw_content.substr(0, blank->begin());
  }
  // Must come before the line patterns are applied: a To list folded over several lines is then
  // found as one line.
  const std::string block = ADDRESS_FOLD_RE->replace_all(head, " ");

  std::vector<HeaderAddress> taken;
  for (std::size_t field = 0; field < kLineHeaders.size(); ++field) {
    const AddressHeader header = kLineHeaders[field];
    std::optional<js::RegexMatch> found = ADDRESS_HEADER_LINES[field].pattern->first_match(block);
    if (!found) continue;
    for (const std::string& item : split_address_list(found->group(1))) {
      std::optional<AddressItem> parsed = parse_address_item(item);
      if (!parsed || already_taken(taken, header, parsed->address)) continue;
      // The address is copied before `parsed` is moved from. The duplicate check thus has its own
      // text, and `visit` is free to move strings out of the item, as `parse_address_list` does.
      taken.push_back({header, std::nullopt, parsed->address});
      // `text` views an item of the list being walked, which is gone after the loop, so a visitor
      // must copy the text if it wants to keep it.
      HeaderAddressItem kept{header, item, std::move(*parsed)};
      visit(kept);
    }
  }
}

std::vector<HeaderAddress> parse_address_list(std::string_view raw_content) {
  std::vector<HeaderAddress> addresses;
  walk_header_addresses(raw_content, [&](HeaderAddressItem& item) {
    addresses.push_back({item.header, std::move(item.parsed.name), std::move(item.parsed.address)});
  });
  return addresses;
}

std::vector<HeaderAddress> participant_addresses(std::span<const Participant> participants) {
  std::vector<HeaderAddress> addresses;
  for (const Participant& participant : participants) {
    std::optional<std::string> address = canonical_address(participant.handle);
    // The comparison uses the canonical form, so handles that differ only in spelling fall
    // together under one role. A handle without a canonical address is passed over.
    if (!address || already_taken(addresses, participant.role, *address)) continue;
    addresses.push_back({participant.role, std::nullopt, std::move(*address)});
  }
  return addresses;
}

std::string addresses_key(std::string_view artifact_ref) { return artifact_row_key(kAddressesKeyPrefix, artifact_ref); }

std::expected<std::uint64_t, core::GateError> write_address_rows(core::KlRuntime& runtime,
                                                                 std::span<const MailArtifact> mails,
                                                                 const ParticipantsByArtifact* participants) {
  // A failed registration returns here, before any row is written.
  if (auto registered = register_recognition_schemas(runtime); !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  return write_address_rows(runtime, RecognitionSchemasRegistered{}, mails, participants);
}

// Reported participants replace a stored row when their addresses differ from it. Without them a
// mail is left alone once it has a version 1 row, and otherwise takes its addresses from the
// stored envelope or from its own text.
std::expected<std::uint64_t, core::GateError> write_address_rows(core::KlRuntime& runtime,
                                                                 RecognitionSchemasRegistered,
                                                                 std::span<const MailArtifact> mails,
                                                                 const ParticipantsByArtifact* participants) {
  const std::vector<const MailArtifact*> ordered = in_artifact_ref_order(mails);

  const fsl::FslIndex& index = runtime.log->index();
  std::uint64_t written = 0;
  for (const MailArtifact* mail : ordered) {
    std::string key = addresses_key(mail->artifact_ref);
    fsl::SharedRow newest = fsl::latest_row_by_key(index, key);

    const std::vector<Participant>* reported = nullptr;
    if (participants != nullptr) {
      auto found = participants->find(mail->artifact_ref);
      // An empty reported list counts as no report, so the mail falls back to its envelope or text
      // instead of losing its addresses.
      if (found != participants->end() && !found->second.empty()) reported = &found->second;
    }

    json::array addresses;
    if (reported != nullptr) {
      addresses = addresses_json(participant_addresses(*reported));
      if (newest != nullptr) {
        js::ValueView stored = newest->if_contains("addresses");
        // Compares the JSON texts, so the same addresses in another order count as a change. An
        // equal list writes nothing and is not counted.
        if (stored != nullptr && js::js_stringify(*stored) == js::js_stringify(addresses)) continue;
      }
    } else {
      // Tested before the envelope is looked up or the text parsed, which spares that work on a
      // rerun. A row of another version does not stop the mail from being written again.
      if (newest != nullptr && is_projection_version_one(*newest)) continue;
      std::optional<ArtifactEnvelopeRow> envelope = artifact_envelope(index, mail->artifact_ref);
      // Participants set on the envelope win over the mail's text even when their list is empty.
      addresses = envelope && envelope->participants
                      ? addresses_json(participant_addresses(*envelope->participants))
                      : addresses_json(parse_address_list(mail->raw_content));
    }

    // A mail without a usable address still gets its row, with an empty list, and that row can
    // then spare it the next parse.
    json::object fields;
    fields.reserve(2);
    fields.emplace("artifact_ref", mail->artifact_ref);
    fields.emplace("addresses", std::move(addresses));
    RowDraft draft = RowDraft(std::move(key), std::string(kAddressesKind), std::string(kAddressesIntentId),
                              fsl::Epistemic::derived)
                         .with_fields(std::move(fields));
    draft.force = true;
    auto outcome = write_derived_row(runtime, std::move(draft));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    ++written;
  }
  return written;
}

}  // namespace ovik_kl::d2
