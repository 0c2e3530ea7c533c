/*
 * Collects the name and address pairs in the From, To and Cc headers of mails, then finds
 * addresses used under names that do not match. Each mail is parsed on its own; the names seen are
 * then pooled per address across all mails and compared in pairs.
 */
#include "kl/d2/address_evidence.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "kl/d2/addresses.hpp"
#include "kl/d2/identity_fold.hpp"
#include "kl/d2/patterns.hpp"
#include "kl/d2/same_name.hpp"

namespace ovik_kl::d2 {
namespace {

// The order must match ADDRESS_HEADER_LINES, since one index picks from both.
constexpr std::array<AddressHeader, 3> kHeaderLines = {AddressHeader::from, AddressHeader::to, AddressHeader::cc};

}  // namespace

// The same walk as `parse_address_list` (first From, To and Cc line of the header
// block, unfolded; an address repeats only under another header), keeping the item
// text so a reader can ground the pair in the mail.
std::vector<AddressHeaderEntry> header_address_entries(std::string_view ref, std::string_view raw_content) {
  // Without a blank line the whole content counts as header block.
  std::string_view head = raw_content;
  if (std::optional<core::RegexMatch> blank = ADDRESS_BLANK_LINE_RE->first_match(raw_content)) {
    head = raw_content.substr(0, blank->begin());
  }
  const std::string block = ADDRESS_FOLD_RE->replace_all(head, " ");

  // One copy of the mail is shared by all its entries, so they do not depend on the caller's
  // buffer.
  auto source = std::make_shared<const std::string>(raw_content);
  std::vector<AddressHeaderEntry> entries;
  std::vector<std::pair<AddressHeader, std::string>> taken;
  for (std::size_t field = 0; field < kHeaderLines.size(); ++field) {
    const AddressHeader header = kHeaderLines[field];
    std::optional<core::RegexMatch> found = ADDRESS_HEADER_LINES[field].pattern->first_match(block);
    if (!found) continue;
    for (const std::string& item : split_address_list(found->group(1))) {
      std::optional<AddressItem> parsed = parse_address_item(item);
      if (!parsed) continue;
      // An address twice under To gives one entry, with the first item's name; under To and Cc it
      // gives two.
      const bool repeated = std::any_of(taken.begin(), taken.end(), [&](const auto& entry) {
        return entry.first == header && entry.second == parsed->address;
      });
      if (repeated) continue;
      taken.emplace_back(header, parsed->address);
      entries.push_back(AddressHeaderEntry{std::string(ref), parsed->name.value_or(std::string()),
                                           std::move(parsed->address), item, source});
    }
  }
  return entries;
}

IdentityAddressEvidence identity_address_evidence(const std::vector<EvidenceMail>& mails) {
  IdentityAddressEvidence evidence;
  core::OrderedTextMap<core::OrderedTextSet> names_on_address;
  for (const auto& [ref, raw_content] : mails) {
    for (AddressHeaderEntry& entry : header_address_entries(ref, raw_content)) {
      // A name holding an @ or one that cannot be split is left out of the comparison, yet its
      // entry is still kept below. This must run before the entry is moved away.
      if (entry.name.find('@') == std::string::npos && split_person_name(entry.name).has_value()) {
        names_on_address.slot(entry.address).insert(entry.name);
      }
      evidence.header_entries.push_back(std::move(entry));
    }
  }
  for (const auto& [address, names] : names_on_address.entries()) {
    const std::vector<std::string>& seen = names.texts();
    // One mismatching pair is enough and ends both loops: for names A, B, C the pairs run AB, AC,
    // BC. An address with a single name has no pair and is never shared.
    bool shared = false;
    for (std::size_t i = 0; i < seen.size() && !shared; ++i) {
      for (std::size_t j = i + 1; j < seen.size() && !shared; ++j) shared = !same_name(seen[i], seen[j]);
    }
    if (!shared) continue;
    evidence.shared_addresses.insert(address);
    // Every name on the address is added, including those that match one another.
    for (const std::string& name : seen) evidence.shared_names.insert(name);
  }
  return evidence;
}

}  // namespace ovik_kl::d2
