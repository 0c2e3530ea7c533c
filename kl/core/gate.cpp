#include "kl/core/gate.hpp"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "kl/js/fault.hpp"
#include "kl/js/json.hpp"
#include "kl/js/text.hpp"
#include "kl/js/utf16.hpp"

namespace ovik_kl::core {
namespace {

constexpr std::array<std::string_view, 6> kProvenance = {"_schema",    "_version",   "_actor",
                                                          "_created_at", "_intent_id", "_epistemic"};

bool js_truthy(const boost::json::value& value) {
  if (value.is_null()) return false;
  if (value.is_bool()) return value.get_bool();
  if (value.is_string()) return !value.get_string().empty();
  if (value.is_number()) {
    double number = js::number_as_double(value);
    return number == number && number != 0;
  }
  return true;
}

// A container under walk and the position of its next element.
struct WalkFrame {
  const boost::json::object* object = nullptr;
  const boost::json::array* array = nullptr;
  std::size_t next = 0;
};

// Where the walk stands: the members and indexes that lead to the element last taken,
// "refs[2].name". A member name that is not UTF-8 is shown repaired, so the refusal
// itself is valid text.
std::string walk_path(const std::vector<WalkFrame>& stack) {
  std::string path;
  for (const WalkFrame& frame : stack) {
    const std::size_t at = frame.next - 1;
    if (frame.object != nullptr) {
      if (!path.empty()) path += '.';
      path += js::to_valid_utf8(frame.object->begin()[at].key());
    } else {
      path += fmt::format("[{}]", at);
    }
  }
  return path;
}

// The path of the first member name or string value that is not valid UTF-8, in row
// order. The walk keeps its own stack: the depth limit is checked later, and a row may
// nest far deeper than the call stack allows.
std::optional<std::string> invalid_utf8_path(const fsl::Row& row) {
  std::vector<WalkFrame> stack{{&row, nullptr, 0}};
  while (!stack.empty()) {
    WalkFrame& top = stack.back();
    const boost::json::value* element = nullptr;
    if (top.object != nullptr) {
      if (top.next == top.object->size()) {
        stack.pop_back();
        continue;
      }
      const boost::json::key_value_pair& member = top.object->begin()[top.next++];
      if (!js::is_valid_utf8(member.key())) return walk_path(stack);
      element = &member.value();
    } else {
      if (top.next == top.array->size()) {
        stack.pop_back();
        continue;
      }
      element = &(*top.array)[top.next++];
    }
    if (element->is_string()) {
      if (!js::is_valid_utf8(element->get_string())) return walk_path(stack);
    } else if (element->is_object()) {
      stack.push_back({&element->get_object(), nullptr, 0});
    } else if (element->is_array()) {
      stack.push_back({nullptr, &element->get_array(), 0});
    }
  }
  return std::nullopt;
}

}  // namespace

std::string GateError::display() const {
  if (const auto* rejected = std::get_if<Rejected>(&error)) return "FSL write rejected: " + rejected->reason;
  return std::get<fsl::FslError>(error).display();
}

std::size_t json_depth(const boost::json::value& value, std::size_t limit) {
  struct Frame {
    const boost::json::value* value;
    std::size_t depth;
  };
  std::vector<Frame> stack{{&value, 0}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    Frame frame = stack.back();
    stack.pop_back();
    if (frame.value->is_array()) {
      std::size_t depth = frame.depth + 1;
      deepest = std::max(deepest, depth);
      if (deepest > limit) return deepest;
      for (const auto& element : frame.value->get_array()) {
        if (element.is_structured()) stack.push_back({&element, depth});
      }
    } else if (frame.value->is_object()) {
      std::size_t depth = frame.depth + 1;
      deepest = std::max(deepest, depth);
      if (deepest > limit) return deepest;
      for (const auto& member : frame.value->get_object()) {
        if (member.value().is_structured()) stack.push_back({&member.value(), depth});
      }
    }
  }
  return deepest;
}

namespace {

// The gate's checks of a new row, in order; the first refusal, or the row to append.
std::expected<fsl::Row, GateError> checked_row(fsl::FslLog& log, fsl::Row row) {
  if (const auto& refusal = log.write_refusal()) return std::unexpected(GateError::rejected(*refusal));
  // First, so that no later refusal quotes bytes that are not text, and no line that a
  // JSON reader refuses ever reaches the file.
  if (auto where = invalid_utf8_path(row)) {
    return std::unexpected(GateError::rejected(
        fmt::format("the row holds text that is not valid UTF-8 (at {})", *where)));
  }
  for (std::string_view field : kProvenance) {
    const boost::json::value* value = row.if_contains(field);
    if (value == nullptr || value->is_null() || (value->is_string() && value->get_string().empty())) {
      return std::unexpected(GateError::rejected(fmt::format("missing provenance field '{}'", field)));
    }
  }
  std::string epistemic = js::js_to_string(row.at("_epistemic"));
  if (!fsl::parse_epistemic(epistemic)) {
    return std::unexpected(
        GateError::rejected(fmt::format("_epistemic must be observed|derived|inferred, got '{}'", epistemic)));
  }
  const boost::json::value* key = row.if_contains("_key");
  if (key == nullptr || !js_truthy(*key)) return std::unexpected(GateError::rejected("missing _key"));

  std::string schema = js::js_to_string(row.at("_schema"));
  std::uint64_t version = js::as_non_negative_integer(row.at("_version")).value_or(0);
  if (auto refusal = log.registry().check_row(schema, version, row)) {
    return std::unexpected(GateError::rejected(std::move(*refusal)));
  }
  if (auto fault = fsl::row_shape_fault(row, fsl::ShapeMode::new_row)) {
    return std::unexpected(GateError::rejected(std::move(*fault)));
  }
  // The row object itself counts as one level.
  boost::json::value as_value(std::move(row));
  if (json_depth(as_value, kMaxRowDepth) > kMaxRowDepth) {
    return std::unexpected(
        GateError::rejected(fmt::format("the row nests deeper than {} levels", kMaxRowDepth)));
  }
  return std::move(as_value.get_object());
}

void tell_subscribers(const fsl::FslLog& log, const fsl::SharedRow& row) {
  for (const auto& subscriber : log.subscribers()) subscriber(row);
}

// Appends and indexes a checked row; a single append tells the subscribers at once.
std::expected<fsl::SharedRow, GateError> append_checked(fsl::FslLog& log, fsl::Row row) {
  auto stored = log.append(std::move(row));
  if (!stored) return std::unexpected(GateError{stored.error()});
  log.index().insert(*stored);
  if (!log.in_batch()) tell_subscribers(log, *stored);
  return *stored;
}

}  // namespace

std::expected<fsl::SharedRow, GateError> gate_write(fsl::FslLog& log, fsl::Row row) {
  auto checked = checked_row(log, std::move(row));
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!log.has_unsynced() || log.in_batch()) return append_checked(log, std::move(*checked));
  // Rows left unsynced go first, in the same write and data sync, and are told first.
  GateBatch batch(log);
  auto stored = append_checked(log, std::move(*checked));
  if (!stored) return stored;
  if (auto committed = batch.commit(); !committed) return std::unexpected(std::move(committed.error()));
  return stored;
}

std::expected<void, GateError> gate_sync_unsynced(fsl::FslLog& log) {
  if (!log.has_unsynced()) return {};
  GateBatch batch(log);
  return batch.commit();
}

GateBatch::GateBatch(fsl::FslLog& log) : log_(log), mark_(log.begin_batch()) {}

GateBatch::~GateBatch() {
  if (open_) drop();
}

std::expected<void, GateError> GateBatch::commit() {
  if (!open_) throw InternalFault("a gate batch is committed or dropped once");
  open_ = false;
  auto written = log_.end_batch();
  if (!written) return std::unexpected(GateError{std::move(written.error())});
  // By place, not through the span: nothing a subscriber does may move what it reads.
  const std::size_t end = log_.rows().size();
  for (std::size_t i = end - written->size(); i < end; ++i) tell_subscribers(log_, log_.rows()[i]);
  return {};
}

void GateBatch::leave_unsynced() {
  if (!open_) throw InternalFault("a gate batch is committed or dropped once");
  open_ = false;
  log_.end_batch_unsynced();
}

void GateBatch::drop() {
  if (!open_) throw InternalFault("a gate batch is committed or dropped once");
  open_ = false;
  log_.drop_appends_since(mark_);
  // Nothing of it is left to write: the outermost end writes nothing (rows left
  // unsynced before it wait on), a nested one leaves the outer batch as it stood
  // before this one.
  log_.end_batch_unsynced();
}

std::expected<std::vector<fsl::SharedRow>, GateError> gate_write_batch(fsl::FslLog& log, std::vector<fsl::Row> rows) {
  // Every check first, so a refused batch keeps nothing, not even in memory.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto checked = checked_row(log, std::move(rows[i]));
    if (!checked) {
      if (auto* rejected = std::get_if<GateError::Rejected>(&checked.error().error)) {
        rejected->reason = fmt::format("row {}: {}", i + 1, rejected->reason);
      }
      return std::unexpected(std::move(checked.error()));
    }
    rows[i] = std::move(*checked);
  }
  GateBatch batch(log);
  std::vector<fsl::SharedRow> stored;
  stored.reserve(rows.size());
  for (fsl::Row& row : rows) {
    auto appended = append_checked(log, std::move(row));
    if (!appended) return std::unexpected(std::move(appended.error()));  // the batch is dropped
    stored.push_back(std::move(*appended));
  }
  if (auto committed = batch.commit(); !committed) return std::unexpected(std::move(committed.error()));
  return stored;
}

std::expected<bool, GateError> write_with_schema(fsl::FslLog& log, const schemas::SchemaDefinition& definition,
                                                 const schemas::WriteContext& context) {
  if (log.registry().is_registered(definition)) return false;
  auto row = log.registry().register_schema(definition, context);
  if (!row) return std::unexpected(GateError::rejected(std::move(row.error())));
  auto written = gate_write(log, std::move(*row));
  if (!written) return std::unexpected(std::move(written.error()));
  return true;
}

}  // namespace ovik_kl::core
