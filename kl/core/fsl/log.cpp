#include "kl/core/fsl/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>

#include "kl/core/trace.hpp"
#include "kl/js/json.hpp"
#include "kl/js/stringify.hpp"

namespace ovik_kl::core::fsl {
namespace {

// The ledger holds raw mail and prompts: only its owner may read it.
constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;

const std::shared_ptr<spdlog::logger>& log_target() {
  static const auto logger = tracing_logger("ovik_kl::core::fsl::log");
  return logger;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii(std::string_view line) {
  while (!line.empty() && is_ascii_space(line.front())) line.remove_prefix(1);
  while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
  return line;
}

std::expected<void, FslError> create_folder_of(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return {};
  std::error_code error;
  std::filesystem::path partial;
  for (const auto& part : parent) {
    partial /= part;
    if (std::filesystem::is_directory(partial, error)) continue;
    if (::mkdir(partial.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return std::unexpected(FslError::io(path, {errno, std::system_category()}));
    }
  }
  return {};
}

// Opens, runs `body` on the descriptor, closes; the body's error wins.
template <class Body>
std::expected<void, FslError> with_file(FileOps& ops, const std::string& path, int flags, Body body) {
  auto fd = ops.open(path, flags, kFileMode);
  if (!fd) return std::unexpected(FslError::io(path, fd.error()));
  std::error_code error = body(*fd);
  ops.close(*fd);
  if (error) return std::unexpected(FslError::io(path, error));
  return {};
}

// Reads the file in pieces through the line reader; only one piece is held at a time.
std::expected<ParsedLedger, FslError> load(FileOps& ops, const std::string& path) {
  auto fd = ops.open(path, O_RDONLY, 0);
  if (!fd) return std::unexpected(FslError::io(path, fd.error()));
  LedgerTextReader reader(path);
  std::string buffer(std::size_t{4} << 20, '\0');
  std::uint64_t offset = 0;
  for (;;) {
    auto n = ops.read(*fd, buffer.data(), buffer.size(), offset);
    if (!n) {
      ops.close(*fd);
      return std::unexpected(FslError::io(path, n.error()));
    }
    if (*n == 0) break;
    offset += *n;
    if (auto fed = reader.feed(std::string_view(buffer.data(), *n)); !fed) {
      ops.close(*fd);
      return std::unexpected(fed.error());
    }
  }
  ops.close(*fd);
  return reader.finish();
}

void take_head(OpenedLedger& opened) {
  if (opened.rows.empty()) return;
  const Row& last = *opened.rows.back();
  opened.count = row_seq(last);
  opened.last_hash = std::string(row_hash_field(last));
}

}  // namespace

FslError FslError::io(std::string path, std::error_code error) {
  FslError e;
  e.kind = Kind::io;
  e.path = std::move(path);
  e.os_error = error;
  return e;
}

FslError FslError::unparseable(std::string path, std::uint64_t line, std::string message) {
  FslError e;
  e.kind = Kind::unparseable;
  e.path = std::move(path);
  e.line = line;
  e.detail = std::move(message);
  return e;
}

FslError FslError::read_only(std::string path) {
  FslError e;
  e.kind = Kind::read_only;
  e.path = std::move(path);
  return e;
}

FslError FslError::poisoned(std::string path, std::string text) {
  FslError e;
  e.kind = Kind::poisoned;
  e.path = std::move(path);
  e.detail = std::move(text);
  return e;
}

std::string FslError::display() const {
  switch (kind) {
    case Kind::io:
      return fmt::format("FslLog: {}: {}", path, os_error_text(os_error));
    case Kind::unparseable:
      return fmt::format(
          "FslLog: unparseable entry at line {} of {} — not the trailing line, so this is real "
          "corruption, not a torn tail: {}",
          line, path, detail);
    case Kind::read_only:
      return fmt::format("FslLog: {} is open read-only; writes go through the process that holds the lock",
                         path);
    case Kind::poisoned:
      return fmt::format(
          "FslLog: {} takes no more facts. A write failed part-way and the roll-back failed too ({}), "
          "so the ledger ends in a part-written line. It stays the last line, and the next launch "
          "repairs it. Restart Zelto to write again; every fact already on the ledger is still there.",
          path, detail);
  }
  return {};
}

ChainError chain_broken_error(std::uint64_t index, const Row& row, std::string reason) {
  ChainError error;
  error.key = std::string(row_key(row));
  error.reason = std::move(reason);
  error.index = index;
  error.seq = row_seq(row);
  return error;
}

std::expected<void, FslError> LedgerTextReader::feed(std::string_view bytes) {
  if (bytes.empty()) return {};
  parsed_.total_bytes += bytes.size();
  parsed_.ends_with_line_feed = bytes.back() == '\n';
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      carry_.append(bytes);
      return {};
    }
    std::expected<void, FslError> taken;
    if (carry_.empty()) {
      taken = take_line(bytes.substr(0, end), true);
    } else {
      carry_.append(bytes.substr(0, end));
      taken = take_line(carry_, true);
      carry_.clear();
    }
    if (!taken) return taken;
    bytes.remove_prefix(end + 1);
  }
  return {};
}

std::expected<void, FslError> LedgerTextReader::take_line(std::string_view line, bool terminated) {
  ++line_number_;
  std::string_view text = trim_ascii(line);
  if (bad_) {
    // A bad line is a torn tail only when nothing but blank lines follows it.
    if (!text.empty()) {
      return std::unexpected(FslError::unparseable(path_, bad_->line, std::move(bad_->message)));
    }
    if (bad_->complete_json) {
      parsed_.torn_text.append(line);
      if (terminated) parsed_.torn_text.push_back('\n');
    }
    return {};
  }
  if (!text.empty()) {
    std::string message;
    bool complete_json = false;
    auto object = js::parse_json_object(text);
    if (object) {
      complete_json = true;
      auto row = check_stored_row(std::move(*object));
      if (row) {
        parsed_.rows.push_back(std::make_shared<const Row>(std::move(*row)));
      } else {
        message = std::move(row.error());
      }
    } else {
      complete_json = js::parse_json(text).has_value();
      message = std::move(object.error());
    }
    if (!message.empty()) {
      bad_ = BadLine{line_number_, good_bytes_, std::move(message), complete_json};
      if (complete_json) {
        parsed_.torn_text.assign(line);
        if (terminated) parsed_.torn_text.push_back('\n');
      }
      return {};
    }
  }
  good_bytes_ += line.size() + 1;
  return {};
}

std::expected<ParsedLedger, FslError> LedgerTextReader::finish() {
  // The last piece when the text does not end with a line feed.
  if (!carry_.empty()) {
    std::string last = std::move(carry_);
    carry_.clear();
    if (auto taken = take_line(last, false); !taken) return std::unexpected(taken.error());
  }
  if (bad_) parsed_.torn = TornTail{bad_->line, bad_->good_bytes, bad_->complete_json};
  return std::move(parsed_);
}

std::expected<ParsedLedger, FslError> parse_ledger_text(std::string_view bytes, std::string_view path) {
  LedgerTextReader reader(path);
  if (auto fed = reader.feed(bytes); !fed) return std::unexpected(fed.error());
  return reader.finish();
}

std::expected<OpenedLedger, FslError> FslLog::open(const std::string& path, std::shared_ptr<FileOps> ops) {
  if (auto made = create_folder_of(path); !made) return std::unexpected(made.error());
  OpenedLedger opened;
  opened.path = path;
  opened.ops = ops;

  std::error_code error;
  bool exists = std::filesystem::exists(path, error);
  if (error) return std::unexpected(FslError::io(path, error));
  if (exists) {
    auto parsed = load(*ops, path);
    if (!parsed) return std::unexpected(parsed.error());
    opened.rows = std::move(parsed->rows);
    if (parsed->torn) {
      const TornTail& torn = *parsed->torn;
      std::string kept;
      if (torn.complete_json) {
        // A whole row that failed the shape check may still be someone's fact: keep a
        // copy beside the ledger before the cut.
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
        kept = fmt::format("{}.torn-{}", path, now);
        const std::string& line = parsed->torn_text;
        auto saved = with_file(*ops, kept, O_WRONLY | O_CREAT | O_EXCL, [&](int fd) {
          if (auto e = write_all(*ops, fd, line.data(), line.size())) return e;
          return ops->data_sync(fd);
        });
        if (!saved) return std::unexpected(saved.error());
      }
      if (kept.empty()) {
        log_target()->warn(
            "FslLog: discarding torn trailing line {} of {} (incomplete final append); truncating to {} bytes",
            torn.line, path, torn.good_bytes);
      } else {
        log_target()->warn(
            "FslLog: discarding torn trailing line {} of {} (incomplete final append); truncating to {} bytes; "
            "the line is kept in {}",
            torn.line, path, torn.good_bytes, kept);
      }
      auto cut = with_file(*ops, path, O_WRONLY, [&](int fd) { return ops->truncate(fd, torn.good_bytes); });
      if (!cut) return std::unexpected(cut.error());
    } else if (!parsed->ends_with_line_feed) {
      log_target()->warn(
          "FslLog: the last line of {} carries no newline; ending it before the next append, so the {} "
          "entries it holds stay readable",
          path, opened.rows.size());
      auto ended = with_file(*ops, path, O_WRONLY | O_APPEND, [&](int fd) {
        if (auto e = write_all(*ops, fd, "\n", 1)) return e;
        return ops->data_sync(fd);
      });
      if (!ended) return std::unexpected(ended.error());
    }
  }
  take_head(opened);
  auto fd = ops->open(path, O_WRONLY | O_APPEND | O_CREAT, kFileMode);
  if (!fd) return std::unexpected(FslError::io(path, fd.error()));
  // The mode applies only when the file is created; an older ledger is narrowed too.
  ::fchmod(*fd, kFileMode);
  opened.fd = *fd;
  return opened;
}

std::expected<OpenedLedger, FslError> FslLog::open_read_only(const std::string& path,
                                                              std::shared_ptr<FileOps> ops) {
  OpenedLedger opened;
  opened.path = path;
  opened.ops = ops;
  auto parsed = load(*ops, path);
  if (!parsed) return std::unexpected(parsed.error());
  opened.rows = std::move(parsed->rows);
  if (parsed->torn) {
    log_target()->warn("FslLog: ignoring torn trailing line {} of {} (incomplete final append); the file is left as is",
                       parsed->torn->line, path);
  }
  take_head(opened);
  return opened;
}

FslLog::FslLog(OpenedLedger parts)
    : path_(std::move(parts.path)),
      rows_(std::move(parts.rows)),
      last_hash_(std::move(parts.last_hash)),
      count_(parts.count),
      fd_(parts.fd),
      ops_(parts.ops ? std::move(parts.ops) : posix_file_ops()) {
  index_.reserve(rows_.size());
  for (const SharedRow& row : rows_) index_.insert(row);
}

FslLog::~FslLog() {
  if (fd_ >= 0) ops_->close(fd_);
}

std::expected<SharedRow, FslError> FslLog::append(Row row) {
  if (poisoned_) return std::unexpected(FslError::poisoned(path_, *poisoned_));
  if (fd_ < 0) return std::unexpected(FslError::read_only(path_));

  row["_seq"] = count_ + 1;
  if (last_hash_) {
    row["_prev_hash"] = *last_hash_;
  } else {
    row["_prev_hash"] = nullptr;
  }
  // The hash covers the row without `_hash`: write the text once and splice the hash
  // member in before the closing brace, so the line is exactly the stringified row.
  thread_local std::string line;
  line.clear();
  js::js_stringify_object(line, row);
  std::string hash = sha256_prefixed(line);
  line.pop_back();
  line.append(",\"_hash\":\"").append(hash).append("\"}\n");
  row["_hash"] = hash;

  auto old_length = ops_->size(fd_);
  if (!old_length) return std::unexpected(FslError::io(path_, old_length.error()));

  std::error_code failure = write_all(*ops_, fd_, line.data(), line.size());
  if (!failure) failure = ops_->data_sync(fd_);
  if (!failure) {
    ++count_;
    last_hash_ = std::move(hash);
    auto shared = std::make_shared<const Row>(std::move(row));
    rows_.push_back(shared);
    return shared;
  }

  std::error_code rollback = ops_->truncate(fd_, *old_length);
  if (!rollback) rollback = ops_->full_sync(fd_);
  if (!rollback) return std::unexpected(FslError::io(path_, failure));

  std::uint64_t now_length = ops_->size(fd_).value_or(*old_length);
  std::string text = os_error_text(rollback);
  log_target()->error(
      "FslLog: the failed append to {} left {} bytes that could not be rolled back to {} ({}); this ledger "
      "takes no more facts, so the part-written line stays last and the next launch repairs it",
      path_, now_length, *old_length, text);
  poisoned_ = text;
  return std::unexpected(FslError::poisoned(path_, std::move(text)));
}

std::expected<std::uint64_t, ChainError> FslLog::verify_chain() const {
  std::string text;
  std::string suffix;
  const std::string* previous = nullptr;
  std::string previous_hash;
  for (std::uint64_t i = 0; i < rows_.size(); ++i) {
    const Row& row = *rows_[i];
    std::uint64_t seq = row_seq(row);
    if (seq != i + 1) return std::unexpected(chain_broken_error(i, row, fmt::format("seq gap: expected {}, got {}", i + 1, seq)));

    std::string_view stored = row_hash_field(row);
    text.clear();
    js::js_stringify_object(text, row);
    // A ledger-written row ends with its `_hash` member, so the hashed text is the line
    // with that member cut off; only a row whose `_hash` stands elsewhere needs a copy.
    suffix.assign(",\"_hash\":");
    js::js_quote_string(suffix, stored);
    suffix.push_back('}');
    bool hash_last = !row.empty() && (row.end() - 1)->key() == "_hash";
    if (hash_last && text.size() > suffix.size() && text.ends_with(suffix)) {
      text.resize(text.size() - suffix.size());
      text.push_back('}');
    } else {
      Row copy = row;
      js::stable_erase(copy, "_hash");
      text.clear();
      js::js_stringify_object(text, copy);
    }
    std::string recomputed = sha256_prefixed(text);
    if (stored != recomputed) {
      return std::unexpected(chain_broken_error(
          i, row, fmt::format("hash mismatch: stored {} != recomputed {}", stored, recomputed)));
    }

    const json::value* prev = row.if_contains("_prev_hash");
    std::string shown_prev = (prev && prev->is_string()) ? std::string(prev->get_string()) : "null";
    std::string expected = previous ? *previous : "null";
    bool linked = previous ? (prev && prev->is_string() && prev->get_string() == *previous)
                           : (prev == nullptr || prev->is_null());
    if (!linked) {
      return std::unexpected(
          chain_broken_error(i, row, fmt::format("prev_hash break: {} != {}", shown_prev, expected)));
    }
    previous_hash = std::string(stored);
    previous = &previous_hash;
  }
  return rows_.size();
}

}  // namespace ovik_kl::core::fsl
