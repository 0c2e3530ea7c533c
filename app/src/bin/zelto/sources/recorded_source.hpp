#pragma once
// The one mail source a ledger that the tool builds is fed from, recorded in the state
// database by the first `build --source`: every later `build` and `sync` takes it from
// there. Every operation here blocks on SQLite; run it on the blocking pool.

#include <expected>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "app/src/store/state_db.hpp"

namespace zelto::cli {

/// The key segments of the ingestion record.
runner::StateKey tenant_ingestion_key();

/// The ingestion record as the first build writes it: the source label and every
/// counter 0, the lists empty.
boost::json::object first_tenant_ingestion(const std::string& source);

/// The recorded source label; none when there is no record, its "source" is missing or
/// no text, or the text is empty. The store's failure text as it is.
std::expected<std::optional<std::string>, std::string> recorded_source(store::StateDb& db);

/// The source a build uses: the recorded one, which `requested` (`--source`) may only
/// repeat; with none recorded, `requested`, which is then written down (replacing any
/// row under the key, with no expiry). Nothing is written when it refuses.
std::expected<std::string, std::string> check_recorded_source(store::StateDb& db,
                                                              const std::optional<std::string>& requested);

}  // namespace zelto::cli
