#pragma once
// The check that keeps what a simulated world wrote away from a program that runs as a
// person's own: a ledger folder or a state database that carries a world's mark, or whose
// mark cannot be read, is refused before anything opens it.

#include <expected>
#include <filesystem>
#include <string>

namespace zelto::world {

/// Nothing when neither the ledger folder nor the state database carries a world's mark
/// (a missing one carries none). Otherwise the refusal, the ledger first: "this ledger
/// was written in " or "this state database was written in " + the world's phrase + ":
/// open it with --world <FOLDER>, never without, or what a world wrote is read as a
/// person's own"; or, when a mark cannot be read, "the state database at <path> cannot
/// be read (<why>): a world's mark might be there, and reading it as a person's own
/// without checking is not safe" (the same with "the ledger at" for the ledger's
/// `world.json`). Reads both at the moment it is called; changes nothing.
std::expected<void, std::string> refuse_world_written_data(const std::filesystem::path& ledger_folder,
                                                           const std::filesystem::path& state_db);

}  // namespace zelto::world
