/*
 * Keeps what a parse found in one slot per argument id and hands it back by type. The parser fills
 * the slots through the mutable slot() and hangs the next command's matches below with
 * set_subcommand. The typed readers go through slot_of_kind and then slot, so an unknown id or a
 * wrong kind stops the process instead of reading as absent.
 */
#include "app/src/bin/zelto/args/arg_matches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "kl/runtime/runtime.hpp"

namespace zelto::cli {

ArgMatches::ArgMatches(const CommandDef& command) {
  // The slot is made on first use of the id, so an id defined twice shares one slot and keeps the
  // later kind.
  for (const auto& arg : command.args) slots_[arg.id].kind = arg.kind;
}

// Defaulted here because SubcommandMatches is complete at this point, which the unique_ptr needs
// in order to delete it.
ArgMatches::ArgMatches(ArgMatches&&) noexcept = default;
ArgMatches& ArgMatches::operator=(ArgMatches&&) noexcept = default;
ArgMatches::~ArgMatches() = default;

void ArgMatches::set_subcommand(std::string name, ArgMatches matches) {
  // A second call replaces the subcommand stored before.
  subcommand_ = std::make_unique<SubcommandMatches>(SubcommandMatches{std::move(name), std::move(matches)});
}

ArgMatches::Slot& ArgMatches::slot(std::string_view id) { return const_cast<Slot&>(std::as_const(*this).slot(id)); }

const ArgMatches::Slot& ArgMatches::slot(std::string_view id) const {
  // The map's transparent std::less<> lets find take the string_view without building a
  // std::string.
  auto found = slots_.find(id);
  if (found == slots_.end()) {
    ovik_kl::engine::fatal_fault(
        fmt::format("zelto: the command record reads the argument '{}', which its command does not define", id));
  }
  return found->second;
}

const ArgMatches::Slot& ArgMatches::slot_of_kind(std::string_view id, std::initializer_list<ValueKind> kinds) const {
  const Slot& found = slot(id);
  if (std::find(kinds.begin(), kinds.end(), found.kind) == kinds.end()) {
    // Names just the first accepted kind, so one_text on a number reports a read as text and
    // leaves choice out.
    ovik_kl::engine::fatal_fault(
        fmt::format("zelto: the command record reads the argument '{}' as {}, but its definition makes it {}", id,
                    value_kind_name(*kinds.begin()), value_kind_name(found.kind)));
  }
  return found;
}

bool ArgMatches::present(std::string_view id) const {
  const Slot& found = slot(id);
  return found.occurrences > 0 || found.from_default;
}

// Counts occurrences alone, so a default never turns a flag on.
bool ArgMatches::flag(std::string_view id) const { return slot_of_kind(id, {ValueKind::flag}).occurrences > 0; }

std::optional<std::string> ArgMatches::one_text(std::string_view id) const {
  const Slot& found = slot_of_kind(id, {ValueKind::text, ValueKind::choice});
  if (found.values.empty()) return std::nullopt;
  // For a repeated argument this is the first value given; many_text returns them all in order.
  return std::get<std::string>(found.values.front());
}

std::vector<std::string> ArgMatches::many_text(std::string_view id) const {
  const Slot& found = slot_of_kind(id, {ValueKind::text, ValueKind::choice});
  std::vector<std::string> texts;
  texts.reserve(found.values.size());
  for (const auto& value : found.values) texts.push_back(std::get<std::string>(value));
  return texts;
}

std::optional<std::filesystem::path> ArgMatches::one_path(std::string_view id) const {
  const Slot& found = slot_of_kind(id, {ValueKind::path});
  if (found.values.empty()) return std::nullopt;
  return std::filesystem::path(std::get<std::string>(found.values.front()));
}

std::optional<std::uint32_t> ArgMatches::one_u32(std::string_view id) const {
  const Slot& found = slot_of_kind(id, {ValueKind::u32});
  if (found.values.empty()) return std::nullopt;
  return std::get<std::uint32_t>(found.values.front());
}

std::optional<std::int64_t> ArgMatches::one_i64(std::string_view id) const {
  const Slot& found = slot_of_kind(id, {ValueKind::i64});
  if (found.values.empty()) return std::nullopt;
  return std::get<std::int64_t>(found.values.front());
}

}  // namespace zelto::cli
