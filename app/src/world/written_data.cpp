/*
 * Refuses a ledger folder and a state database when either carries a world's mark or cannot be
 * checked for one. Each place goes through the same two steps, unreadable first and marked second,
 * and the first refusal is returned, so the ledger is reported ahead of the database.
 */
#include "app/src/world/written_data.hpp"

#include "app/src/world/state_db_marks.hpp"
#include "app/src/world/world_json.hpp"

namespace zelto::world {
namespace {

std::unexpected<std::string> written_in(std::string_view what, const Mark& mark) {
  return std::unexpected("this " + std::string(what) + " was written in " + world_phrase(mark) +
                         ": open it with --world <FOLDER>, never without, or what a world wrote is read as a "
                         "person's own");
}

std::unexpected<std::string> unreadable(std::string_view what, const std::filesystem::path& path,
                                        std::string_view why) {
  return std::unexpected("the " + std::string(what) + " at " + path.string() + " cannot be read (" + std::string(why) +
                         "): a world's mark might be there, and reading it as a person's own without checking is "
                         "not safe");
}

}  // namespace

std::expected<void, std::string> refuse_world_written_data(const std::filesystem::path& ledger_folder,
                                                           const std::filesystem::path& state_db) {
  const auto ledger_mark = read_world_json(ledger_folder);
  if (!ledger_mark) return unreadable("ledger", ledger_folder, ledger_mark.error().text);
  // The outer result was checked just above, so this looks at the optional mark inside; an empty
  // one lets the check go on to the database.
  if (*ledger_mark) return written_in("ledger", **ledger_mark);
  // A database still busy past the time-out cannot be read either: its mark stays unknown.
  const StateDbInspection inspection = check_state_db_tables(state_db);
  // The busy flag is not looked at, so a locked database is refused like a damaged one.
  if (!inspection) return unreadable("state database", state_db, inspection.error().text);
  if (*inspection) return written_in("state database", **inspection);
  return {};
}

}  // namespace zelto::world
