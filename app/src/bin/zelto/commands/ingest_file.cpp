#include "app/src/bin/zelto/commands/ingest_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cstddef>
#include <string_view>
#include <system_error>
#include <utility>

#include "connectors/runner/mail_item_record.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::cli {

namespace {

namespace fsl = ovik_kl::core::fsl;

// The text the system gives for a read of text that is not UTF-8.
constexpr std::string_view kIngestNotUtf8 = "stream did not contain valid UTF-8";

// How much is asked of one read when the size does not tell.
constexpr std::size_t kIngestReadChunk = 1 << 16;

// The whole file, or the system's text of the failure. Read in order to its end, never
// at an offset, so a pipe, a FIFO or /dev/stdin is read as a file is.
std::expected<std::string, std::string> ingest_file_bytes(const std::string& path, fsl::FileOps& ops) {
  auto opened = ops.open(path, O_RDONLY, 0);
  if (!opened) return std::unexpected(opened.error().message());
  const int fd = *opened;
  std::string bytes;
  // The size is a hint only (a pipe has none): a file that grows or shrinks meanwhile is
  // read to its end. One byte more than it leaves room for the read that finds the end.
  if (auto size = ops.size(fd); size && *size > 0) bytes.reserve(static_cast<std::size_t>(*size) + 1);
  while (true) {
    const std::size_t held = bytes.size();
    if (bytes.capacity() == held) bytes.reserve(held + kIngestReadChunk);
    const std::size_t ask = bytes.capacity() - held;
    bytes.resize(held + ask);
    auto got = ops.read_next(fd, bytes.data() + held, ask);
    if (!got) {
      ops.close(fd);
      return std::unexpected(got.error().message());
    }
    bytes.resize(held + *got);
    if (*got == 0) break;
  }
  ops.close(fd);
  return bytes;
}

bool ingest_line_is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

std::expected<std::vector<email::MailItem>, std::string> read_ingest_file(
    const std::filesystem::path& path, const std::shared_ptr<fsl::FileOps>& file_ops) {
  const std::string shown = path.string();
  auto bytes = ingest_file_bytes(shown, *file_ops);
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", shown, bytes.error()));
  if (!ovik_kl::js::is_valid_utf8(*bytes)) return std::unexpected(fmt::format("read {}: {}", shown, kIngestNotUtf8));

  std::vector<email::MailItem> items;
  std::string_view rest = *bytes;
  std::size_t number = 0;
  while (!rest.empty()) {
    ++number;
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (ingest_line_is_blank(line)) continue;

    auto item = runner::read_mail_item_text(line);
    if (!item) {
      using Kind = runner::MailItemTextError::Kind;
      const runner::MailItemTextError& error = item.error();
      switch (error.kind) {
        case Kind::not_json:
          return std::unexpected(fmt::format("{}:{}: not JSON: {}", shown, number, error.text));
        case Kind::not_object:
          return std::unexpected(fmt::format("{}:{}: an ingest item is a JSON object", shown, number));
        case Kind::not_message:
          return std::unexpected(fmt::format("{}:{}: not an ingest item: {}", shown, number, error.text));
      }
    }
    items.push_back(std::move(*item));
  }
  if (items.empty()) return std::unexpected(fmt::format("{}: no items", shown));
  return items;
}

}  // namespace zelto::cli
