#pragma once
// A ledger for the ground map: Network identity markers that have been seen in mail
// (so the ground map covers them) and mails with their header addresses and envelopes,
// all written through the real gate under their real schemas.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kl/d2/tests/support/contact_ledger.hpp"

namespace ovik_kl::d2::testing {

class GroundLedger : public ContactLedger {
 public:
  GroundLedger() {
    for (std::string_view symbol : {"RELATEDNESS_V1", "GROUND_GROUP_V1", "ABSTENTION_V1", "ABSTENTION_RETRY_V1"})
      test_runtime().register_entry(symbol);
  }

  /// A Network identity marker with one ref.
  void network_marker(std::string_view slug, std::string_view label, std::string_view kind,
                      const std::vector<std::string>& handles, const std::vector<std::string>& contains = {}) {
    boost::json::object payload{{"slug", slug},
                                {"label", label},
                                {"kind", "identity"},
                                {"entity_kind", kind},
                                {"status", "core"},
                                {"contains", texts(contains)},
                                {"cited_ref", "d2:artifact:fixture"},
                                {"cited_quote", label},
                                {"cited_span", boost::json::array{0, 1}},
                                {"refs", boost::json::array{"d2:artifact:seen"}},
                                {"worker_provider", "fixture"},
                                {"handles", texts(handles)}};
    put("d2:identity:" + std::string(slug), "identity-marker", payload);
    ruling(slug, true);
  }

  void network_person(std::string_view slug, const std::vector<std::string>& handles) {
    network_marker(slug, fmt::format("Person {}", slug), "person", handles);
  }

  /// A mail from the first address to the others in `thread` ("" for an envelope
  /// without a thread key; no envelope at all when `with_envelope` is false).
  void mail(std::string_view ref, const std::vector<std::string>& addresses, std::string_view thread,
            bool with_envelope = true) {
    boost::json::array entries;
    for (std::size_t i = 0; i < addresses.size(); ++i)
      entries.push_back(boost::json::object{{"header", i == 0 ? "from" : "to"}, {"address", addresses[i]}});
    this->addresses(ref, entries);
    if (!with_envelope) return;
    boost::json::object fields{{"sent_at", "2024-01-02T00:00:00.000Z"}};
    if (!thread.empty()) fields.emplace("thread_key", thread);
    envelope(ref, std::move(fields));
  }
};

}  // namespace ovik_kl::d2::testing
