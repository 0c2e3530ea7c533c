/*
 * Ties a state DB to one mail source through the record stored under the tenant ingestion key.
 * check_recorded_source first asks recorded_source what is there, then accepts, refuses or writes
 * a first record. Store errors are passed up as text.
 */
#include "app/src/bin/zelto/sources/recorded_source.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>

namespace zelto::cli {

namespace json = boost::json;

runner::StateKey tenant_ingestion_key() { return {"tenant", "ingestion"}; }

// A record for a source from which nothing has been read yet: all counts are zero and both lists
// empty.
json::object first_tenant_ingestion(const std::string& source) {
  json::object recognized;
  recognized["network"] = 0;
  recognized["projects"] = 0;
  recognized["commitments"] = 0;
  json::object commitments;
  commitments["open"] = 0;
  commitments["broken"] = 0;
  json::object record;
  record["source"] = source;
  record["threadsRead"] = 0;
  record["messagesRead"] = 0;
  record["recognized"] = std::move(recognized);
  record["people"] = json::array();
  record["projects"] = json::array();
  record["commitments"] = std::move(commitments);
  return record;
}

std::expected<std::optional<std::string>, std::string> recorded_source(store::StateDb& db) {
  auto stored = store::kv_store_get(db, tenant_ingestion_key());
  if (!stored) return std::unexpected(std::move(stored.error()));
  // A missing value, a non-object, and a source that is absent, not a string or empty all count as
  // nothing recorded, not as an error.
  if (!*stored || !(*stored)->is_object()) return std::nullopt;
  const json::value* source = (*stored)->get_object().if_contains("source");
  if (source == nullptr || !source->is_string() || source->get_string().empty()) return std::nullopt;
  return std::string(source->get_string());
}

std::expected<std::string, std::string> check_recorded_source(store::StateDb& db,
                                                              const std::optional<std::string>& requested) {
  auto recorded = recorded_source(db);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (*recorded) {
    // With gmail recorded, asking for gmail or for nothing returns gmail; any other name is
    // refused and the DB stays unchanged.
    if (!requested || *requested == **recorded) return **recorded;
    return std::unexpected(fmt::format(
        "the state DB already records source {}; drop --source, or build into another --state-db", **recorded));
  }
  if (!requested) return std::unexpected(std::string("no source is recorded in the state DB: pass --source gmail"));
  // The name is returned only once the record is stored, so a later run without --source finds it.
  auto written = store::kv_store_set(db, tenant_ingestion_key(), json::value(first_tenant_ingestion(*requested)));
  if (!written) return std::unexpected(std::move(written.error()));
  return *requested;
}

}  // namespace zelto::cli
