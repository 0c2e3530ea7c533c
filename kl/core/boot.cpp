/*
 * Opens a ledger file and turns it into a running `KlRuntime`. `boot` serves a folder: it checks
 * that a log exists, opens it and verifies its chain, while `open_ledger` takes a path and its
 * settings straight from the caller. Both then hand the open log to `boot_t0`, which adds the rows
 * the ledger lacks, fills the log's schema registry and decodes the T0 record. That order matters,
 * because the runtime is assembled from the finished `T0Boot` and takes over the log. Failures
 * travel back as `std::expected` errors, whose `display` methods give the text to show.
 */
#include "kl/core/boot.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "kl/core/schemas/registry.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::core {
namespace {

// The default actor record that a ledger's first boot writes as its T0 row.
constexpr std::string_view kDefaultT0 = R"({
  "_schema": "actor_definition",
  "_version": 1,
  "actor_id": "dorn-watcher-1",
  "goal": "Daily summary report on entries in plane KV namespace",
  "schedule": {
    "report_cron": "0 9 * * *",
    "validity_check_cron": "* * * * *"
  },
  "staleness_threshold_ms": 60000,
  "plane_namespace": "plane:",
  "ai_model": "qwen2.5:14b",
  "operational_goals": {
    "max_ai_tokens_per_cycle": 500,
    "max_latency_ms_per_intent": 100
  }
}
)";

// Both the lookup and the write of the T0 row use this key. A ledger written under another key
// would look fresh and be given a second T0 row, and two error texts in `boot_t0` spell the key
// out, so they have to change with it.
constexpr std::string_view kT0Key = "meta:T0:v1";

// Made on the first call and kept for the rest of the program, so the returned reference stays
// valid.
const std::shared_ptr<spdlog::logger>& boot_target() {
  static const auto logger = tracing_logger("ovik_kl::boot");
  return logger;
}

// How a JSON value is named in a reading error.
std::string describe(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return fmt::format("boolean `{}`", value.get_bool());
    case boost::json::kind::int64: return fmt::format("integer `{}`", value.get_int64());
    case boost::json::kind::uint64: return fmt::format("integer `{}`", value.get_uint64());
    case boost::json::kind::double_: return fmt::format("floating point `{}`", value.get_double());
    case boost::json::kind::string: return fmt::format("string \"{}\"", std::string_view(value.get_string()));
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  // The cases above cover each kind a JSON value can have; this return only keeps the function
  // from running off its end.
  return "value";
}

// Reads named fields out of a JSON object and keeps the first error. Once an error is set, each
// later read does nothing and leaves its output as it was, so a caller can list its fields without
// checking each one and ask `finish` once. Fields nobody asks for are ignored.
class RecordReader {
 public:
  RecordReader(const boost::json::value& value, std::string_view record) : record_(record) {
    if (!value.is_object()) {
      error_ = fmt::format("invalid type: {}, expected struct {}", describe(value), record);
    } else {
      // `object_` stays null only when `error_` is set, which is why `member` tests the error
      // before it uses the pointer.
      object_ = &value.get_object();
    }
  }
  // A null result means an error is already recorded, so callers just return. A field that is
  // present but holds JSON null is not missing: it is returned, and `text` then reports "invalid
  // type: null, expected a string".
  const boost::json::value* member(std::string_view name) {
    if (error_) return nullptr;
    const boost::json::value* value = object_->if_contains(name);
    if (value == nullptr) error_ = fmt::format("missing field `{}`", name);
    return value;
  }
  void text(std::string_view name, std::string& out) {
    const boost::json::value* value = member(name);
    if (value == nullptr) return;
    if (!value->is_string()) {
      error_ = fmt::format("invalid type: {}, expected a string", describe(*value));
      return;
    }
    out = std::string(value->get_string());
  }
  // A number of the right kind but out of range is told apart from a wrong kind: -5 gives "invalid
  // value: integer `-5`, expected u64", while the string "5" gives "invalid type: string "5",
  // expected u64".
  void unsigned_integer(std::string_view name, std::uint64_t& out) {
    const boost::json::value* value = member(name);
    if (value == nullptr) return;
    if (auto integer = js::as_non_negative_integer(*value)) {
      out = *integer;
    } else if (value->is_int64()) {
      error_ = fmt::format("invalid value: {}, expected u64", describe(*value));
    } else {
      error_ = fmt::format("invalid type: {}, expected u64", describe(*value));
    }
  }
  // `read` is one of the deserialize functions below. Its error is passed on unchanged, without
  // the outer field's name: a schedule lacking `report_cron` reports just "missing field
  // `report_cron`".
  template <class T, class Read>
  void record(std::string_view name, T& out, Read read) {
    const boost::json::value* value = member(name);
    if (value == nullptr) return;
    auto inner = read(*value);
    if (!inner) {
      error_ = std::move(inner.error());
    } else {
      out = std::move(*inner);
    }
  }
  // The value is handed over only when no read failed, so a half-filled record never reaches the
  // caller.
  template <class T>
  std::expected<T, std::string> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  std::string_view record_;
  const boost::json::object* object_ = nullptr;
  std::optional<std::string> error_;
};

// For failures that are plain text. `BootstrapError::display` adds the "bootstrap: " prefix, so
// the text goes in without it; errors from `gate_write` are wrapped directly instead.
BootstrapError bootstrap(std::string text) { return BootstrapError{std::move(text)}; }

schemas::WriteContext write_context(const std::string& actor_id, const std::string& intent_id,
                                    const EngineClock& clock) {
  return schemas::WriteContext{actor_id, intent_id, clock, fsl::Epistemic::observed};
}

std::unique_ptr<KlRuntime> assemble(std::unique_ptr<fsl::FslLog> log, T0Boot t0_boot, EngineClock clock,
                                    std::shared_ptr<ai::ModelClient> model) {
  return std::make_unique<KlRuntime>(std::move(log), std::move(t0_boot), std::move(clock), std::move(model));
}

}  // namespace

// The view points at a string constant, so it never dangles.
std::string_view embedded_t0_text() { return kDefaultT0; }

std::expected<T0Schedule, std::string> deserialize_t0_schedule(const boost::json::value& value) {
  RecordReader reader(value, "T0Schedule");
  T0Schedule schedule;
  reader.text("report_cron", schedule.report_cron);
  reader.text("validity_check_cron", schedule.validity_check_cron);
  return reader.finish(std::move(schedule));
}

std::expected<T0OperationalGoals, std::string> deserialize_t0_operational_goals(const boost::json::value& value) {
  RecordReader reader(value, "T0OperationalGoals");
  T0OperationalGoals goals;
  reader.unsigned_integer("max_ai_tokens_per_cycle", goals.max_ai_tokens_per_cycle);
  reader.unsigned_integer("max_latency_ms_per_intent", goals.max_latency_ms_per_intent);
  return reader.finish(goals);
}

// Fields are read in the order written here, and that order decides which error is seen: with both
// `goal` and `ai_model` absent, only `goal` is reported. Row members such as `_schema` may be
// present, since the reader looks up only the names it is given.
std::expected<T0, std::string> deserialize_t0(const boost::json::value& value) {
  RecordReader reader(value, "T0");
  T0 t0;
  reader.text("actor_id", t0.actor_id);
  reader.text("goal", t0.goal);
  reader.record("schedule", t0.schedule, deserialize_t0_schedule);
  reader.unsigned_integer("staleness_threshold_ms", t0.staleness_threshold_ms);
  reader.text("plane_namespace", t0.plane_namespace);
  reader.text("ai_model", t0.ai_model);
  reader.record("operational_goals", t0.operational_goals, deserialize_t0_operational_goals);
  return reader.finish(std::move(t0));
}

std::string BootstrapError::display() const {
  if (const auto* gate = std::get_if<GateError>(&error)) return "bootstrap: " + gate->display();
  return "bootstrap: " + std::get<std::string>(error);
}

// Tests the alternatives one by one and takes the last with a bare `std::get`. A new alternative
// needs its own branch, or that last line throws `std::bad_variant_access`.
std::string BootError::display() const {
  if (const auto* no_log = std::get_if<NoLog>(&error)) {
    return fmt::format(
        "No knowledge layer to serve: no log at {}.\n"
        "Two options:\n"
        "  (a) RECORDED: point D2_STATE_DIR at a directory containing a recorded log.jsonl (a COPY of\n"
        "      docs/contract/fixtures/fixture-kl serves keyless), or\n"
        "  (b) EMPTY:    set EMPTY_START=1 to serve an empty view and receive content via POST /api/ingest.",
        no_log->path);
  }
  if (const auto* chain = std::get_if<ChainFailed>(&error)) {
    // The index counts from zero and the message from one: index 4 in a log of 10 reads "seq 5 of
    // 10".
    return fmt::format("ledger chain FAILED at seq {} of {} ({}): {} — refusing to serve {}", chain->chain.index + 1,
                       chain->total, chain->chain.key, chain->chain.reason, chain->path);
  }
  if (const auto* open = std::get_if<Open>(&error)) {
    if (const auto* fsl_error = std::get_if<fsl::FslError>(&open->error)) return fsl_error->display();
    return std::get<BootstrapError>(open->error).display();
  }
  return std::get<Surface>(error).text;
}

std::string LayerOpenError::display() const {
  if (const auto* boot_error = std::get_if<BootError>(&error)) return boot_error->display();
  return std::get<fsl::LockError>(error).display();
}

// Members are initialised in the order the class declares them, not the order listed here.
// `dispatcher` reads the member `t0_boot` and copies `clock_` before it is moved from, so the
// class must declare `t0_boot` before `dispatcher`, and `dispatcher` before `clock`.
KlRuntime::KlRuntime(std::unique_ptr<fsl::FslLog> log_, T0Boot t0_boot_, EngineClock clock_,
                     std::shared_ptr<ai::ModelClient> model_)
    : log(std::move(log_)),
      t0_boot(std::move(t0_boot_)),
      dispatcher(t0_boot.t0.actor_id, clock_),
      clock(std::move(clock_)),
      model(std::move(model_)) {}

// Rows go in as schema registrations, then T0, then terminals. A failure part way returns at once
// and leaves the rows already appended in the log; the next boot finds them there and carries on
// from what is present.
std::expected<T0Boot, BootstrapError> boot_t0(fsl::FslLog& log, const EngineClock& clock,
                                              const std::optional<boost::json::object>& t0_source,
                                              const std::optional<std::string>& boot_intent_id) {
  // Taken before any write, so a clock with no valid time fails the boot while the ledger is still
  // untouched.
  auto boot_time = js::js_iso_string(clock());
  if (!boot_time) return std::unexpected(bootstrap("the clock gave an invalid time value"));
  // One id is shared by all rows this boot writes, which ties them together.
  std::string intent_id = boot_intent_id ? *boot_intent_id : random_uuid_v4();

  // The ledger's own T0 row comes first, then the caller's source, then the built-in text. A
  // `t0_source` given for a ledger that already has a T0 row is therefore ignored.
  fsl::SharedRow existing = fsl::latest_row_by_key(log.index(), kT0Key);
  bool fresh = existing == nullptr;
  boost::json::object source;
  if (existing) {
    source = existing->to_json();
  } else if (t0_source) {
    source = *t0_source;
  } else {
    auto parsed = js::parse_json_object(kDefaultT0);
    if (!parsed) return std::unexpected(bootstrap("data/T0.json: " + parsed.error()));
    source = std::move(*parsed);
  }
  // The actor is needed before the full T0 decode further down, because the registration rows are
  // written in its name.
  js::ValueView actor = source.if_contains("actor_id");
  if (actor == nullptr || !actor->is_string()) return std::unexpected(bootstrap("the T0 source has no actor_id"));
  std::string actor_id(actor->get_string());

  auto context = write_context(actor_id, intent_id, clock);
  auto registrations = schemas::register_bootstrap_schemas(log.index(), context);
  if (!registrations) return std::unexpected(bootstrap(std::move(registrations.error())));

  bool writable = !log.read_only() && !log.poisoned();
  std::size_t written = 0;
  if (writable) {
    for (fsl::Row& row : registrations->rows) {
      auto appended = gate_write(log, row);
      if (!appended) return std::unexpected(BootstrapError{std::move(appended.error())});
      ++written;
    }
  }
  // The index files every row under its schema and version as the registry reads them,
  // in ledger order: the registrations are read there instead of in a walk of every row.
  if (auto rebuilt = log.registry().rebuild_from_rows(
          log.index().rows_of_schema_version(schemas::kRegistrationType, schemas::kRegistrationVersion))) {
    // The returned optional carries the error text, so having a value means the rebuild failed.
    return std::unexpected(bootstrap(std::move(*rebuilt)));
  }
  if (!writable) {
    // These rows were not appended, so the rebuild from the index could not see them. Their
    // definitions go into the registry in memory only, leaving the file alone.
    for (const fsl::Row& row : registrations->rows) {
      auto definition = schemas::schema_from_row(row);
      if (!definition) return std::unexpected(bootstrap(std::move(definition.error())));
      log.registry().insert(std::move(*definition));
    }
  }

  if (fresh) {
    fsl::Row row = fsl::stamped_row(kT0Key, "actor_definition", 1, actor_id, *boot_time, intent_id);
    // The source is laid over the stamped row, so where both set a member, such as `actor_id`, the
    // source's value stands.
    for (const auto& member : source) row[member.key()] = member.value();
    auto appended = gate_write(log, std::move(row));
    if (!appended) return std::unexpected(BootstrapError{std::move(appended.error())});
  }

  // Read back from the index rather than taken from `source`, so a new and an old ledger pass
  // through the same decode.
  fsl::SharedRow t0_row = fsl::latest_row_by_key(log.index(), kT0Key);
  if (!t0_row) return std::unexpected(bootstrap("meta:T0:v1 is missing after the boot write"));
  auto t0 = deserialize_t0(boost::json::value(t0_row->to_json()));
  if (!t0) return std::unexpected(bootstrap("meta:T0:v1 is not an actor definition: " + t0.error()));

  T0Boot result;
  result.t0 = std::move(*t0);
  result.fresh = fresh;
  // Counts schema registrations only; the T0 and terminal rows are not included.
  result.registrations_written = written;
  for (const Terminal& terminal : kTerminals) {
    std::string key = fmt::format("meta:terminal:{}", terminal.name);
    // A terminal with any row under its key is left alone, so a repeated boot adds no duplicates.
    if (log.index().rows_for_key(key).empty()) {
      auto created_at = js::js_iso_string(clock());
      if (!created_at) return std::unexpected(bootstrap("the clock gave an invalid time value"));
      fsl::Row row = fsl::stamped_row(key, "terminal-registration", 1, result.t0.actor_id, *created_at, intent_id);
      row["name"] = terminal.name;
      row["kind"] = terminal.kind;
      auto appended = gate_write(log, std::move(row));
      if (!appended) return std::unexpected(BootstrapError{std::move(appended.error())});
    }
    // Lists each terminal, whether its row was written now or found.
    result.terminals.emplace_back(terminal.name);
  }
  return result;
}

// Unlike `boot`, this neither turns away an empty file nor calls `verify_chain` itself, and the
// caller may supply the T0 source and the intent id.
std::expected<std::unique_ptr<KlRuntime>, LedgerOpenError> open_ledger(const LedgerOpenOptions& options) {
  auto opened = options.read_only ? fsl::FslLog::open_read_only(options.path, options.file_ops)
                                  : fsl::FslLog::open(options.path, options.file_ops);
  if (!opened) return std::unexpected(LedgerOpenError{opened.error()});
  auto log = std::make_unique<fsl::FslLog>(std::move(*opened));
  auto t0_boot = boot_t0(*log, options.clock, options.t0_source, options.boot_intent_id);
  if (!t0_boot) return std::unexpected(LedgerOpenError{std::move(t0_boot.error())});
  return assemble(std::move(log), std::move(*t0_boot), options.clock, options.model);
}

std::expected<std::unique_ptr<KlRuntime>, BootError> boot(const std::string& folder, const BootOptions& options,
                                                          bool read_only) {
  std::string path = (std::filesystem::path(folder) / "log.jsonl").string();
  auto info = options.file_ops->stat(path);
  // A failed stat and a file of zero bytes count alike as no log. With `empty_start` set, both go
  // on to the open below.
  bool missing = !info || info->size == 0;
  if (missing && !options.empty_start) return std::unexpected(BootError{BootError::NoLog{path}});

  EngineClock clock = options.clock ? *options.clock : EngineClock(js::default_engine_clock);
  auto opened = read_only ? fsl::FslLog::open_read_only(path, options.file_ops)
                          : fsl::FslLog::open(path, options.file_ops);
  if (!opened) return std::unexpected(BootError{BootError::Open{opened.error()}});
  auto log = std::make_unique<fsl::FslLog>(std::move(*opened));

  // The chain is checked before boot writes anything, so a broken ledger is refused as
  // it was found; the rows boot then appends are chained by the append itself.
  auto verified = log->verify_chain();
  if (!verified) {
    return std::unexpected(BootError{BootError::ChainFailed{path, std::move(verified.error()), log->count()}});
  }
  // With no source and no id given, a fresh ledger gets the built-in T0 and a random intent id.
  auto t0_boot = boot_t0(*log, clock, std::nullopt, std::nullopt);
  if (!t0_boot) return std::unexpected(BootError{BootError::Open{std::move(t0_boot.error())}});
  // Must come before the log is moved into the runtime. The count is taken after `boot_t0`, so it
  // includes rows this boot appended.
  boot_target()->info("ledger chain verified: {} entries", log->rows().size());

  auto runtime = assemble(std::move(log), std::move(*t0_boot), clock, options.model);
  // Set before the surface is attached, so the callback receives a runtime that already has it.
  runtime->follow_up_state = options.follow_up_state;
  if (options.attach_surface) {
    auto attached = options.attach_surface(*runtime, "d2-surface-attach-0001", options.follow_up_hook);
    // The runtime is destroyed on this return, but the rows the boot wrote stay in the log.
    if (!attached) return std::unexpected(BootError{BootError::Surface{std::move(attached.error())}});
  }
  return runtime;
}

}  // namespace ovik_kl::core
