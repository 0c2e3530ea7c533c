/*
 * Turns address headers into entries and finds the addresses that different people use. Each mail
 * is walked once: its entries go into the evidence, and the person names on them are gathered per
 * address. Only after the last mail are the names compared, since any mail may add a differing
 * name.
 */
#include "kl/d2/identity/address_evidence.hpp"

#include <memory>

#include "kl/d2/identity/identity_fold.hpp"
#include "kl/d2/identity/same_name.hpp"
#include "kl/d2/intake/addresses.hpp"

namespace ovik_kl::d2 {

// The address list's own walk, keeping each pair's text so a reader can ground the pair
// in the mail.
std::vector<AddressHeaderEntry> header_address_entries(std::string_view ref, const HeldText& raw_content) {
  const HeldText& source = raw_content;
  std::vector<AddressHeaderEntry> entries;
  walk_header_addresses(raw_content, [&](HeaderAddressItem& item) {
    entries.push_back(AddressHeaderEntry{std::string(ref), item.parsed.name.value_or(std::string()),
                                         std::move(item.parsed.address), std::string(item.text), source,
                                         item.header});
  });
  return entries;
}

IdentityAddressEvidence identity_address_evidence(const std::vector<EvidenceMail>& mails) {
  IdentityAddressEvidence evidence;
  core::OrderedTextMap<core::OrderedTextSet> names_on_address;
  for (const auto& [ref, raw_content] : mails) {
    for (AddressHeaderEntry& entry : header_address_entries(ref, raw_content)) {
      // A display name that is itself an address, or does not split as a person name, is no sign
      // of a second person.
      if (entry.name.find('@') == std::string::npos && split_person_name(entry.name).has_value()) {
        names_on_address.slot(entry.address).insert(entry.name);
      }
      // The move empties the entry, so its name and address are read before it.
      evidence.header_entries.push_back(std::move(entry));
    }
  }
  for (const auto& [address, names] : names_on_address.entries()) {
    const std::vector<std::string>& seen = names.texts();
    bool shared = false;
    for (std::size_t i = 0; i < seen.size() && !shared; ++i) {
      // One differing pair is enough and ends both loops; an address with a single name is never
      // shared.
      for (std::size_t j = i + 1; j < seen.size() && !shared; ++j) shared = !same_name(seen[i], seen[j]);
    }
    if (!shared) continue;
    evidence.shared_addresses.insert(address);
    for (const std::string& name : seen) evidence.shared_names.insert(name);
  }
  return evidence;
}

}  // namespace ovik_kl::d2
