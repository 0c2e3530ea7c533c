#include "connectors/email/gmail_batch.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <random>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "connectors/email/gmail_client.hpp"
#include "connectors/email/gmail_listing.hpp"
#include "connectors/email/html_to_text.hpp"
#include "connectors/email/mail_header_text.hpp"
#include "connectors/runner/platform/clock.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/ascii_case.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::email {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBatchCrlf = "\r\n";

// An unsigned 16-bit base-ten number with an optional leading "+", nothing else.
std::optional<std::uint16_t> read_part_status(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
  std::uint16_t status = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), status);
  if (ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
  return status;
}

// The message id a Content-ID line names: "content-id:" (any ASCII case) after leading
// white space, its value trimmed and out of one pair of angle brackets, then after
// "response-" the first run of non-white-space characters.
std::optional<std::string_view> response_id_of(std::string_view line) {
  line = trim_white_space_start(line);
  constexpr std::string_view kContentId = "content-id:";
  if (!ascii_istarts_with(line, kContentId)) return std::nullopt;
  std::string_view value = trim_white_space(line.substr(kContentId.size()));
  if (value.starts_with('<')) value.remove_prefix(1);
  if (value.ends_with('>')) value.remove_suffix(1);
  constexpr std::string_view kResponse = "response-";
  if (!value.starts_with(kResponse)) return std::nullopt;
  const std::string_view rest = value.substr(kResponse.size());
  std::string_view id = first_word(rest);
  if (id.empty()) id = rest;
  if (id.empty()) return std::nullopt;
  return id;
}

// The second word of a status line, as a status.
std::optional<std::uint16_t> status_of_line(std::string_view line) {
  const std::string_view version = first_word(line);
  const std::size_t after = static_cast<std::size_t>(version.data() - line.data()) + version.size();
  const std::string_view status = first_word(line.substr(after));
  if (status.empty()) return std::nullopt;
  return read_part_status(status);
}

// One piece between two delimiters, added to `answer` when it names an id and a status.
void read_answer_piece(std::string_view piece, BatchAnswer& answer) {
  std::optional<std::string_view> id;
  for (std::size_t line_start = 0; line_start <= piece.size();) {
    const std::size_t lf = piece.find('\n', line_start);
    std::string_view line = piece.substr(line_start, lf == std::string_view::npos ? lf : lf - line_start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    id = response_id_of(line);
    if (id || lf == std::string_view::npos) break;
    line_start = lf + 1;
  }
  if (!id) return;

  for (std::size_t search = 0;;) {
    const std::size_t http = piece.find("HTTP/", search);
    if (http == std::string_view::npos) return;
    // A later occurrence has no line feed after it either.
    const std::size_t lf = piece.find('\n', http);
    if (lf == std::string_view::npos) return;
    std::string_view line = piece.substr(http, lf - http);
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (const std::optional<std::uint16_t> status = status_of_line(line)) {
      const std::size_t blank = piece.find("\r\n\r\n", http);
      const std::string_view body =
          blank == std::string_view::npos ? std::string_view() : trim_white_space(piece.substr(blank + 4));
      answer.insert_or_assign(std::string(*id), PartAnswer{*status, body});
      return;
    }
    search = http + 1;
  }
}

// The alphabet values of both base64 alphabets (a URL-safe "-" and "_" read as "+" and
// "/"); 0xFF for every other byte, "=" included.
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xFF);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  values['-'] = 62;
  values['_'] = 63;
  return values;
}();

std::uint8_t base64_value(char c) { return kBase64Values[static_cast<unsigned char>(c)]; }

// The texts of the parts `collect_text_parts` finds, decoded (and made plain text when
// `as_html`), joined by one blank line; none when it finds no part.
std::optional<std::string> joined_text_parts(const GmailPart& payload, std::string_view mime_type, bool as_html) {
  const std::vector<std::string_view> parts = collect_text_parts(payload, mime_type);
  if (parts.empty()) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += "\n\n";
    const std::string decoded = decode_body_data(parts[i]);
    text += as_html ? html_to_text(decoded) : decoded;
  }
  return text;
}

std::string message_body_text(const std::optional<GmailPart>& payload) {
  if (!payload) return {};
  if (std::optional<std::string> plain = joined_text_parts(*payload, "text/plain", false)) return std::move(*plain);
  if (std::optional<std::string> html = joined_text_parts(*payload, "text/html", true)) return std::move(*html);
  if (payload->body && payload->body->data) return decode_body_data(*payload->body->data);
  return {};
}

bool is_attachment(const GmailPart& part) {
  if (!part.headers) return false;
  const std::optional<std::string_view> disposition = header_value(*part.headers, "Content-Disposition");
  return disposition && ascii_istarts_with(trim_white_space_start(*disposition), "attachment");
}

}  // namespace

std::string batch_boundary() {
  // std::random_device reads the system's random source here.
  std::random_device device;
  std::array<unsigned char, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<unsigned char>(word >> (8 * k));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary = "batch_";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) boundary.push_back('-');
    boundary.push_back(kHex[bytes[i] >> 4]);
    boundary.push_back(kHex[bytes[i] & 0x0F]);
  }
  return boundary;
}

std::string batch_request_body(std::string_view boundary, std::span<const std::string> ids) {
  std::string body;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) body += kBatchCrlf;
    body += "--";
    body += boundary;
    body += "\r\nContent-Type: application/http\r\nContent-ID: <";
    body += ids[i];
    body += ">\r\n\r\nGET /gmail/v1/users/me/messages/";
    body += percent_encode(ids[i]);
    body += "?format=full\r\n";
  }
  body += "\r\n--";
  body += boundary;
  body += "--\r\n";
  return body;
}

std::optional<std::string> answer_boundary(std::string_view content_type) {
  constexpr std::string_view kBoundary = "boundary=";
  const std::size_t at = content_type.find(kBoundary);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = content_type.substr(at + kBoundary.size());
  value = value.substr(0, value.find(kBoundary));
  value = value.substr(0, value.find(';'));
  value = trim_white_space(value);
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return std::string(value);
}

BatchAnswer split_batch_answer(std::string_view body, std::string_view boundary, bool* whole) {
  BatchAnswer answer;
  if (whole != nullptr) *whole = false;
  const std::string delimiter = "--" + std::string(boundary);
  // The delimiter is long and its first character common in body data: a search that
  // skips by pairs of characters (glibc's memmem) keeps the split at a fraction of the
  // cost of one pass that stops at every "-".
  const auto find_delimiter = [&](std::size_t from) -> std::size_t {
    const void* found = ::memmem(body.data() + from, body.size() - from, delimiter.data(), delimiter.size());
    return found == nullptr ? std::string_view::npos
                            : static_cast<std::size_t>(static_cast<const char*>(found) - body.data());
  };
  std::size_t at = find_delimiter(0);
  while (at != std::string_view::npos) {
    const std::size_t start = at + delimiter.size();
    const std::size_t next = find_delimiter(start);
    const std::string_view piece =
        body.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    if (piece.starts_with("--")) {
      if (whole != nullptr) *whole = true;
      break;
    }
    read_answer_piece(piece, answer);
    at = next;
  }
  return answer;
}

asio::awaitable<std::expected<FetchedBatch, GmailError>> fetch_batch(const GmailClient& client,
                                                                     std::vector<std::string> ids) {
  const std::string boundary = batch_boundary();
  const std::string body = batch_request_body(boundary, ids);
  // Not a coroutine itself: each send's arguments are copied into the frame of the call,
  // and a resend after a 401 carries the same boundary and body.
  GmailClient::Sender send = [&client, boundary, body](GmailClient::TokenForSend token) {
    return client.send_batch_request(std::move(token), boundary, body);
  };
  std::expected<runner::HttpResponse, GmailError> sent = co_await client.send_with_refresh(std::move(send));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  std::expected<runner::HttpResponse, GmailError> passed = classify_gmail_answer(std::move(*sent), kBatchCallLabel);
  if (!passed) co_return std::unexpected(std::move(passed.error()));
  const std::string content_type = passed->header("content-type").value_or("");
  const std::optional<std::string> boundary_of_answer = answer_boundary(content_type);
  if (!boundary_of_answer) {
    co_return std::unexpected(
        GmailError::Malformed{"Gmail batch response carries no multipart boundary (" + content_type + ")"});
  }
  FetchedBatch fetched{.text = std::make_shared<const std::string>(std::move(passed->body)), .parts = {}};
  fetched.parts = split_batch_answer(*fetched.text, *boundary_of_answer, &fetched.whole);
  co_return fetched;
}

namespace {

// What the exchanges for one list of ids brought: the answer texts their parts view, the
// part of each id that a whole answer carried or a cut one carried readable, and the ids
// whose answer was cut even when asked alone.
struct GatheredAnswers {
  std::vector<std::shared_ptr<const std::string>> texts;
  BatchAnswer parts;
  std::unordered_set<std::string> cut;
};

// Whether a part of a cut answer stands as Gmail sent it: any part but a 200 whose JSON
// the reader refuses. The cut may have fallen inside that JSON, so only a whole answer
// can tell a message the reader cannot read from a piece of one.
bool stands_in_cut_answer(const PartAnswer& part) {
  return part.status != 200 || read_gmail_message(part.body).has_value();
}

// Fetches `ids`; each cut answer's ids that it lacks or that may have been cut are asked
// again in two halves, first half first, until each stands or was cut asked alone. Every
// id before a cut is kept, so n ids cost at most 2n - 1 exchanges even when each answer
// is cut at its start, and an answer that a proxy's size limit cuts at the same byte
// every time still lets every id through that fits under that limit alone.
asio::awaitable<std::expected<void, GmailError>> gather_answers(const GmailClient& client,
                                                                std::vector<std::string> ids,
                                                                GatheredAnswers& gathered) {
  // The batches still to ask, the next one last.
  std::vector<std::vector<std::string>> batches;
  batches.push_back(std::move(ids));
  while (!batches.empty()) {
    std::vector<std::string> batch = std::move(batches.back());
    batches.pop_back();
    std::expected<FetchedBatch, GmailError> fetched = co_await fetch_batch(client, batch);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    gathered.texts.push_back(fetched->text);
    std::vector<std::string> again;
    for (std::string& id : batch) {
      const auto entry = fetched->parts.find(id);
      if (entry != fetched->parts.end() && (fetched->whole || stands_in_cut_answer(entry->second))) {
        gathered.parts.insert_or_assign(id, entry->second);
      } else if (!fetched->whole) {
        again.push_back(std::move(id));
      }
    }
    if (again.empty()) continue;
    if (batch.size() == 1) {
      ovik_kl::tracing_logger(kGmailLogTarget)
          ->info("gmail " + std::string(kBatchCallLabel) + ": the answer for " + again.front() + " alone was cut");
      gathered.cut.insert(std::move(again.front()));
      continue;
    }
    ovik_kl::tracing_logger(kGmailLogTarget)
        ->info("gmail " + std::string(kBatchCallLabel) + ": the answer was cut; asking " +
               std::to_string(again.size()) + " of its " + std::to_string(batch.size()) +
               " ids again in smaller batches");
    const std::size_t half = (again.size() + 1) / 2;
    if (half < again.size()) {
      batches.emplace_back(std::make_move_iterator(again.begin() + static_cast<std::ptrdiff_t>(half)),
                           std::make_move_iterator(again.end()));
      again.resize(half);
    }
    batches.push_back(std::move(again));
  }
  co_return std::expected<void, GmailError>{};
}

}  // namespace

asio::awaitable<std::expected<BatchRead, SourceError>> batch_get(const GmailClient& client,
                                                                 std::vector<std::string> ids) {
  if (ids.empty()) co_return BatchRead{};
  if (std::expected<void, SourceError> ensured = co_await client.ensure_access_token(); !ensured) {
    co_return std::unexpected(std::move(ensured.error()));
  }
  GatheredAnswers gathered;
  if (std::expected<void, GmailError> first = co_await gather_answers(client, ids, gathered); !first) {
    co_return std::unexpected(to_source_error(first.error(), kBatchCallLabel));
  }
  BatchAnswer& answer = gathered.parts;

  std::vector<std::string> refused;
  for (const std::string& id : ids) {
    if (const auto entry = answer.find(id); entry != answer.end() && entry->second.status == 401) {
      refused.push_back(id);
    }
  }
  if (!refused.empty()) {
    std::expected<std::string, GmailError> fresh = co_await client.fresh_access_token();
    if (!fresh) co_return std::unexpected(to_source_error(fresh.error(), kBatchCallLabel));
    client.store_access_token(std::move(*fresh));
    GatheredAnswers second;
    if (std::expected<void, GmailError> sent = co_await gather_answers(client, refused, second); !sent) {
      co_return std::unexpected(to_source_error(sent.error(), kBatchCallLabel));
    }
    gathered.texts.insert(gathered.texts.end(), second.texts.begin(), second.texts.end());
    bool still_refused = false;
    for (const std::string& id : refused) {
      if (second.cut.contains(id)) {
        answer.erase(id);
        gathered.cut.insert(id);
        continue;
      }
      PartAnswer part{502, {}};
      if (const auto entry = second.parts.find(id); entry != second.parts.end()) part = entry->second;
      still_refused = still_refused || part.status == 401;
      answer.insert_or_assign(id, part);
    }
    if (still_refused)
      co_return std::unexpected(SourceError::Expired{"Gmail refused a refreshed token on messages.get"});
  }

  for (const std::string& id : ids) {
    const auto entry = answer.find(id);
    if (entry != answer.end() && entry->second.status == 403 &&
        gmail_error_reason(entry->second.body) == "insufficientPermissions") {
      co_return std::unexpected(
          SourceError::PermissionMissing{"Gmail authorization failed (403: insufficientPermissions) on messages.get"});
    }
  }

  BatchRead read;
  for (const std::string& id : ids) {
    const auto entry = answer.find(id);
    if (entry == answer.end() && gathered.cut.contains(id)) {
      read.failures.push_back(ReadFailure{
          .id = id, .reason = std::string(kCutAnswerReason), .status = 502, .transient = true, .cut = true});
      continue;
    }
    if (entry == answer.end()) {
      read.failures.push_back(ReadFailure{.id = id, .reason = std::nullopt, .status = 502, .transient = true});
      continue;
    }
    const PartAnswer& part = entry->second;
    if (part.status != 200) {
      std::string reason = gmail_error_reason(part.body);
      read.failures.push_back(
          ReadFailure{.id = id,
                      .reason = reason.empty() ? std::nullopt : std::optional<std::string>(std::move(reason)),
                      .status = part.status,
                      // 429, 5xx and Gmail's four throttling reasons of a 403, as for a whole answer.
                      .transient = transient_failure_text(part.status, part.body).has_value()});
      continue;
    }
    std::expected<ReadMessage, ReadFailure> message = read_message(id, part);
    if (message) {
      read.messages.push_back(std::move(*message));
    } else {
      read.failures.push_back(std::move(message.error()));
    }
  }
  co_return read;
}

std::expected<ReadMessage, ReadFailure> read_message(std::string_view id, const PartAnswer& part) {
  std::expected<GmailMessage, std::string> message = read_gmail_message(part.body);
  if (!message) {
    // Gmail answered this part in full, so asking again brings the same bytes and the
    // same refusal (a MIME tree nested past the reader's depth is one any sender can
    // mail). Read as transient, one such mail would hold every later run at its batch
    // until the retries give up, and the cursor would never move; so the id is set aside.
    return std::unexpected(
        ReadFailure{.id = std::string(id), .reason = "unreadable message JSON", .status = 200, .transient = false});
  }
  if (message->label_ids) {
    const std::vector<std::string> withheld = withheld_labels(*message->label_ids);
    if (!withheld.empty()) {
      std::string reason = "withheld: ";
      for (std::size_t i = 0; i < withheld.size(); ++i) reason += (i > 0 ? ", " : "") + withheld[i];
      return std::unexpected(
          ReadFailure{.id = std::string(id), .reason = std::move(reason), .status = 200, .transient = false});
    }
  }

  std::span<const GmailHeader> headers;
  if (message->payload && message->payload->headers) headers = *message->payload->headers;
  const auto text_of = [&](std::string_view name) { return std::string(header_value(headers, name).value_or("")); };
  const auto present = [&](std::string_view name) -> std::optional<std::string> {
    const std::optional<std::string_view> value = header_value(headers, name);
    if (!value || value->empty()) return std::nullopt;
    return std::string(*value);
  };

  ReadMessage read;
  read.id = std::move(message->id);
  read.thread_id = std::move(message->thread_id);
  read.from = text_of("From");
  read.to = text_of("To");
  read.cc = text_of("Cc");
  read.subject = text_of("Subject");
  read.text = message_body_text(message->payload);
  // Gmail always sends internalDate; without a readable one the mail keeps the epoch,
  // which sorts it before every dated mail instead of guessing from a Date header.
  std::int64_t received_ms = 0;
  if (message->internal_date) received_ms = read_epoch_ms(*message->internal_date).value_or(0);
  read.date = runner::iso_time_from_ms(received_ms);
  read.list_unsubscribe = present("List-Unsubscribe");
  read.precedence = present("Precedence");
  read.auto_submitted = present("Auto-Submitted");
  read.list_id = present("List-Id");
  read.list_post = present("List-Post");
  read.google_group_id = present("X-Google-Group-Id");
  return read;
}

std::optional<std::string_view> header_value(std::span<const GmailHeader> headers, std::string_view name) {
  for (const GmailHeader& header : headers) {
    if (ovik_kl::js::equals_ignoring_ascii_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> collect_text_parts(const GmailPart& part, std::string_view mime_type) {
  std::vector<std::string_view> found;
  // Depth first without recursion, children pushed last to first so they come in order.
  std::vector<const GmailPart*> pending{&part};
  while (!pending.empty()) {
    const GmailPart* current = pending.back();
    pending.pop_back();
    if (current->mime_type && ovik_kl::js::equals_ignoring_ascii_case(*current->mime_type, mime_type) &&
        current->body && current->body->data && !is_attachment(*current)) {
      found.emplace_back(*current->body->data);
    }
    if (current->parts) {
      for (auto child = current->parts->rbegin(); child != current->parts->rend(); ++child) pending.push_back(&*child);
    }
  }
  return found;
}

std::string decode_body_data(std::string_view data) {
  // The data as it would read with "=" appended up to a multiple of four: every quad but
  // the last is four alphabet characters; the last may end in "==" or "=", and then the
  // bits its last character carries past the final byte must be zero.
  const std::size_t padded = (data.size() + 3) / 4 * 4;
  if (padded == 0) return {};
  std::string out;
  out.reserve(padded / 4 * 3);
  const std::size_t last = padded - 4;
  for (std::size_t i = 0; i < last; i += 4) {
    const std::uint8_t a = base64_value(data[i]);
    const std::uint8_t b = base64_value(data[i + 1]);
    const std::uint8_t c = base64_value(data[i + 2]);
    const std::uint8_t d = base64_value(data[i + 3]);
    if ((a | b | c | d) & 0x80) return {};
    const std::uint32_t bits = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out.push_back(static_cast<char>(bits >> 16));
    out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    out.push_back(static_cast<char>(bits & 0xFF));
  }
  std::array<char, 4> quad{'=', '=', '=', '='};
  for (std::size_t k = 0; k < 4 && last + k < data.size(); ++k) quad[k] = data[last + k];
  const std::uint8_t a = base64_value(quad[0]);
  const std::uint8_t b = base64_value(quad[1]);
  if ((a | b) & 0x80) return {};
  if (quad[2] == '=') {
    if (quad[3] != '=' || (b & 0x0F) != 0) return {};
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
  } else {
    const std::uint8_t c = base64_value(quad[2]);
    if (c & 0x80) return {};
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    if (quad[3] == '=') {
      if ((c & 0x03) != 0) return {};
      out.push_back(static_cast<char>(((b & 0x0F) << 4) | (c >> 2)));
    } else {
      const std::uint8_t d = base64_value(quad[3]);
      if (d & 0x80) return {};
      out.push_back(static_cast<char>(((b & 0x0F) << 4) | (c >> 2)));
      out.push_back(static_cast<char>(((c & 0x03) << 6) | d));
    }
  }
  ovik_kl::js::make_valid_utf8(out);
  return out;
}

std::vector<std::string> withheld_labels(std::span<const std::string> label_ids) {
  std::vector<std::string> withheld;
  for (const std::string& label : label_ids) {
    if (label == "SPAM" || label == "DRAFT" || label == "CATEGORY_SOCIAL" || label == "CATEGORY_PROMOTIONS") {
      withheld.push_back(label);
    }
  }
  return withheld;
}

std::optional<std::int64_t> read_epoch_ms(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace zelto::email
