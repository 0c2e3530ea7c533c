/*
 * Carries an update through three calls on an UpdateFacility made by set_up: check parses the
 * manifest and compares versions, download fetches and verifies, install swaps the file. Failures
 * travel as FacilityError values; the one exception type defined here, TransferStop, only leads
 * from the chunk sink back into download. While bytes stream in, the two sinks and the coroutine
 * share one Transfer record that holds the byte count and, for prehashed signatures, the running
 * digest. The open temporary file belongs to a DownloadedPackage, which passes from download to
 * install and deletes the file if it is dropped on the way.
 */
#include "app/src/updater/update_facility.hpp"

#include <fcntl.h>
#include <sys/mman.h>

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include "app/src/kl/relay_token.hpp"
#include "app/src/net/reason_phrase.hpp"
#include "connectors/runner/platform/url.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/strict_json.hpp"
#include "kl/js/text.hpp"

namespace zelto::updater {
namespace json = boost::json;
namespace fsl = ovik_kl::core::fsl;

namespace {

constexpr std::string_view kFacilityTarget = "app_lib::updater::facility";

FacilityError signature_error(std::string message) { return {FacilityErrorKind::signature, std::move(message)}; }
FacilityError install_error(std::string message) { return {FacilityErrorKind::install, std::move(message)}; }
FacilityError other_error(std::string message) { return {FacilityErrorKind::other, std::move(message)}; }

// Only 2xx counts, so a 302 that reaches this test is refused just as a 404 is.
bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The lines of a minisign file; a line may end in "\r\n". Empty lines at the end (the
// file's final newline) are dropped.
std::vector<std::string_view> file_lines(std::string_view text) {
  // The lines are views into the caller's text, so that text must outlive them. For example
  // "a\r\nb\n" gives "a" and "b": after the second newline is cut off nothing is left and the loop
  // ends. Empty lines in the middle are kept and count towards the line numbers the minisign
  // readers check.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Reads exactly N bytes whatever the view's length, so callers must check the decoded size first,
// as both minisign readers do.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

std::string user_agent(const Version& running) { return "zelto-update-facility/" + running.text(); }

// Applied in three places: to the endpoint at set-up, to the package URL before the download, and
// as the rule given to the HTTP client. Schemes other than http and https fail even when insecure
// transport is allowed.
bool scheme_allowed(const runner::Url& url, bool allow_insecure) {
  return url.scheme == "https" || (allow_insecure && url.scheme == "http");
}

enum class FacilityRequest { check, download };

// Builds the client for one request. The kind of request decides which time limit is set: a check
// gets a limit on its whole duration, a download only one on silence between bytes. The connection
// limit applies to both.
runner::HttpPlatform facility_platform(const FacilityOptions& options, std::size_t max_body_bytes,
                                       FacilityRequest request = FacilityRequest::check) {
  runner::HttpClientLimits limits;
  limits.connect = options.connect_timeout;
  if (request == FacilityRequest::download) {
    limits.stall = options.download_stall_timeout;
  } else {
    limits.total = options.request_timeout;
  }
  limits.max_body_bytes = max_body_bytes;
  limits.test_loopback_names = options.test_loopback_names;
  // Copied so that the rule below holds its own flag and does not refer back to the options.
  const bool insecure = options.settings.allow_insecure_transport;
  return runner::HttpPlatform::with_rule([insecure](const runner::Url& url) { return scheme_allowed(url, insecure); },
                                         std::move(limits));
}

// A manifest whose version has been read but whose package entry has not. Keeping the document
// lets check compare versions first and look for a package only afterwards, without parsing twice.
struct ParsedManifest {
  json::value document;
  std::string version_text;
  Version version;
};

// On success the document is certain to be an object, which release_of relies on when it calls
// as_object without a test.
std::expected<ParsedManifest, FacilityError> parse_manifest(std::string_view manifest) {
  auto document = ovik_kl::js::parse_strict_json(manifest);
  if (!document) return std::unexpected(other_error("the update manifest is no JSON: " + document.error().message));
  if (!document->is_object()) return std::unexpected(other_error("the update manifest is no JSON object"));
  const json::value* version = document->as_object().if_contains("version");
  if (version == nullptr || !version->is_string()) {
    return std::unexpected(other_error("the update manifest names no version"));
  }
  // Copied out of the document because the document itself is moved into the result below.
  std::string text(version->get_string());
  auto parsed = parse_version_text(text);
  if (!parsed) return std::unexpected(other_error("the update manifest's version " + text + " is no version"));
  return ParsedManifest{std::move(*document), std::move(text), std::move(*parsed)};
}

// For optional fields: a missing key and a value of another type both give an empty text, so odd
// release notes never block an update.
std::string text_or_empty(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Fails on the first thing missing, in the order platforms map, platform entry, url, signature.
// Notes and date come from the top level of the manifest, url and signature from the platform's
// own entry.
std::expected<ReleaseEntry, FacilityError> release_of(const ParsedManifest& manifest, std::string_view platform) {
  const json::object& top = manifest.document.as_object();
  const json::value* platforms = top.if_contains("platforms");
  if (platforms == nullptr || !platforms->is_object()) {
    return std::unexpected(other_error("the update manifest has no platforms"));
  }
  const json::value* entry = platforms->as_object().if_contains(platform);
  if (entry == nullptr || !entry->is_object()) {
    return std::unexpected(other_error("the update manifest has no package for " + std::string(platform)));
  }
  ReleaseEntry release;
  release.version_text = manifest.version_text;
  release.version = manifest.version;
  release.notes = text_or_empty(top, "notes");
  release.pub_date = text_or_empty(top, "pub_date");
  // Both fields are required and share one test. Each key is paired with a pointer to the member
  // it fills, and an empty text is refused like a missing one.
  for (auto [key, out] : {std::pair{std::string_view("url"), &release.url},
                          std::pair{std::string_view("signature"), &release.signature}}) {
    const json::value* value = entry->as_object().if_contains(key);
    if (value == nullptr || !value->is_string() || value->get_string().empty()) {
      return std::unexpected(other_error("the update manifest's " + std::string(platform) + " entry has no " +
                                         std::string(key)));
    }
    *out = std::string(value->get_string());
  }
  return release;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// False covers a key or context that could not be set up as well as a signature that does not
// match, so callers cannot tell these apart and refuse in either case.
bool ed25519_verifies(const std::array<std::uint8_t, 32>& public_key, const std::array<std::uint8_t, 64>& signature,
                      std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing; OpenSSL expects null here for such
  // keys.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // An empty span may carry a null pointer, so an empty message is passed as a valid address with
  // length zero.
  static const std::uint8_t kNothing = 0;
  const std::uint8_t* data = message.empty() ? &kNothing : message.data();
  // Only 1 means verified. OpenSSL answers 0 or a negative number otherwise, so testing for
  // non-zero would accept errors.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), data, message.size()) == 1;
}

// Thrown by the chunk sink to end the transfer; the fetch rethrows it to the download.
struct TransferStop {
  FacilityError error;
};

// The package file mapped for reading: the legacy signature is over the whole file, and
// Ed25519 takes its message in one piece, so the file is mapped rather than read into
// memory.
class MappedFile {
 public:
  MappedFile(int fd, std::size_t size) : size_(size) {
    // mmap refuses a length of zero, so an empty file is left unmapped: error() stays clear and
    // bytes() gives an empty span.
    if (size_ == 0) return;
    void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
      // errno is taken straight after the failed call, before another call can change it.
      error_ = std::error_code(errno, std::generic_category());
      return;
    }
    data_ = mapped;
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  // A copy would unmap the same address a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::error_code& error() const { return error_; }
  std::span<const std::uint8_t> bytes() const {
    if (data_ == nullptr) return {};
    return {static_cast<const std::uint8_t*>(data_), size_};
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
  std::error_code error_;
};

}  // namespace

std::optional<std::string_view> this_platform_key() {
#if defined(__linux__) && defined(__x86_64__)
  return kPlatformLinuxX86_64;
#elif defined(__linux__) && defined(__aarch64__)
  return kPlatformLinuxAarch64;
#else
  return std::nullopt;
#endif
}

FacilitySettings facility_settings(const json::object& plugins) {
  FacilitySettings settings;
  const json::value* entry = plugins.if_contains("updater");
  if (entry == nullptr || !entry->is_object()) return settings;
  const json::object& updater = entry->as_object();
  if (const json::value* key = updater.if_contains("pubkey"); key != nullptr && key->is_string()) {
    settings.pubkey = std::string(key->get_string());
  }
  // Only a JSON boolean is taken: the text "true" leaves the flag off. The same holds for the
  // insecure transport flag below.
  if (const json::value* flag = updater.if_contains("requireSignedVersion"); flag != nullptr && flag->is_bool()) {
    settings.require_signed_version = flag->get_bool();
  }
  if (const json::value* flag = updater.if_contains("dangerousInsecureTransportProtocol");
      flag != nullptr && flag->is_bool()) {
    settings.allow_insecure_transport = flag->get_bool();
  }
  return settings;
}

// Needs a package for the platform whatever the version is. check does not go through here, since
// it must be able to answer "nothing newer" for a manifest without such a package.
std::expected<ReleaseEntry, FacilityError> read_release(std::string_view manifest, std::string_view platform) {
  auto parsed = parse_manifest(manifest);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return release_of(*parsed, platform);
}

// The tree's one base64 decoder is the strict URL-safe one; standard base64 is the same
// code with two letters swapped and the padding made explicit, so it is checked here
// and the rest handed over. White space (Unicode White_Space) around the text is dropped.
std::optional<std::string> decode_base64(std::string_view text) {
  text = ovik_kl::js::trim_unicode_white_space(text);
  // Each four characters stand for three bytes, so another length cannot be complete. "QUI="
  // passes with one padding sign and is handed on as "QUI".
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string unpadded(text.substr(0, text.size() - padding));
  for (char& c : unpadded) {
    // These two letters belong to the URL-safe alphabet. They must be refused before the swap, or
    // the decoder would accept them as if they had been "+" and "/".
    if (c == '-' || c == '_') return std::nullopt;
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return kl::decode_base64url_unpadded(unpadded);
}

// Walks the bytes from last to first because the stored order is little-endian: 01 02 03 04 05 06
// 07 08 becomes "0807060504030201".
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it) {
    text.push_back(kHex[*it >> 4]);
    text.push_back(kHex[*it & 0xF]);
  }
  return text;
}

// Base64 is undone twice: once for the whole configured text, which yields the two-line key file,
// and once for the file's second line, which yields the 42 raw bytes.
std::expected<MinisignKey, FacilityError> read_minisign_key(std::string_view pubkey_base64) {
  auto file = decode_base64(pubkey_base64);
  if (!file) return std::unexpected(signature_error("the update public key is not valid base64"));
  const auto lines = file_lines(*file);
  const auto bad = [] { return std::unexpected(signature_error("the update public key is not a minisign public key")); };
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:")) return bad();
  auto key = decode_base64(lines[1]);
  if (!key) return std::unexpected(signature_error("the update public key is not valid base64"));
  // 2 letters of algorithm, 8 bytes of key id and 32 of key. The exact size is what makes the
  // fixed offsets 2 and 10 below valid.
  if (key->size() != 2 + 8 + 32 || !key->starts_with("Ed")) return bad();
  MinisignKey out;
  copy_bytes(out.key_id, std::string_view(*key).substr(2, 8));
  copy_bytes(out.public_key, std::string_view(*key).substr(10, 32));
  return out;
}

// Nothing is verified here; the parts are only split and measured. The trusted comment in the
// result must not be believed until check_signature_comment has passed.
std::expected<MinisignSignature, FacilityError> read_minisign_signature(std::string_view signature_base64) {
  auto file = decode_base64(signature_base64);
  if (!file) return std::unexpected(signature_error("the package signature is not valid base64"));
  const auto lines = file_lines(*file);
  const auto bad = [] { return std::unexpected(signature_error("the package signature is not a minisign signature")); };
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) return bad();
  auto signature = decode_base64(lines[1]);
  auto global = decode_base64(lines[3]);
  if (!signature || !global) return std::unexpected(signature_error("the package signature is not valid base64"));
  // The signature line decodes to 74 bytes (2 + 8 + 64). The global signature has no algorithm
  // letters or key id in front, so it is 64 bytes alone.
  if (signature->size() != 2 + 8 + 64 || global->size() != 64) return bad();
  MinisignSignature out;
  // The two forms differ only in the case of the second letter. The flag decides later whether
  // download hashes the package as it arrives or maps the finished file.
  if (signature->starts_with("ED")) {
    out.prehashed = true;
  } else if (!signature->starts_with("Ed")) {
    return bad();
  }
  copy_bytes(out.key_id, std::string_view(*signature).substr(2, 8));
  copy_bytes(out.signature, std::string_view(*signature).substr(10, 64));
  // Kept character for character, because the global signature covers exactly this text; trimming
  // it would make the check fail.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_bytes(out.global_signature, *global);
  return out;
}

// Fields are tried from left to right and the first match wins. With "timestamp:1\tversion:1.2.3"
// the first field does not match, 12 characters are cut off, and "1.2.3" is returned. The result
// is a view into the argument.
std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  while (true) {
    const std::size_t tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(kField)) return field.substr(kField.size());
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

std::expected<void, FacilityError> check_signature_comment(const MinisignKey& key, const MinisignSignature& signature,
                                                           const Version& release, bool require_version) {
  // Compared first so that a package signed with another key gets a message naming both ids, not a
  // bare verification failure.
  if (signature.key_id != key.key_id) {
    return std::unexpected(signature_error("the package was signed with another key (key id " +
                                           key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) +
                                           ")"));
  }
  // The signed message is the 64 raw signature bytes followed by the comment, so a comment of 20
  // characters gives 84 bytes. This ties the comment to this one package signature: it cannot be
  // moved to another.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!ed25519_verifies(key.public_key, signature.global_signature, signed_comment)) {
    return std::unexpected(signature_error("the signature's trusted comment does not verify"));
  }
  // Read only after the comment has verified, since the version in it is then vouched for by the
  // key.
  const auto version = signed_version(signature.trusted_comment);
  if (!version) {
    // A comment without a version passes unless the settings demand one. A version that is named
    // is compared below in either case.
    if (require_version) return std::unexpected(signature_error("the signature names no version"));
    return {};
  }
  const auto parsed = parse_version_text(*version);
  // Parsed versions are compared, not their spelling. A text that does not parse counts as a
  // mismatch.
  if (!parsed || *parsed != release) {
    return std::unexpected(signature_error("the signature names version " + std::string(*version) +
                                           ", but the release is " + release.text()));
  }
  return {};
}

// Tests the key id again so that the function holds on its own, without check_signature_comment
// having run before it.
std::expected<void, FacilityError> check_package_signature(const MinisignKey& key, const MinisignSignature& signature,
                                                           std::span<const std::uint8_t> message) {
  if (signature.key_id != key.key_id) {
    return std::unexpected(signature_error("the package was signed with another key (key id " +
                                           key_id_text(signature.key_id) + ", expected " + key_id_text(key.key_id) +
                                           ")"));
  }
  if (!ed25519_verifies(key.public_key, signature.signature, message)) {
    return std::unexpected(signature_error("the package's signature does not verify"));
  }
  return {};
}

Blake2b512::Blake2b512() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_blake2b512(), nullptr) != 1) {
    throw std::runtime_error("BLAKE2b-512 is not available");
  }
}

Blake2b512::~Blake2b512() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

// The source is left without a context, so it may only be destroyed or assigned to afterwards.
Blake2b512::Blake2b512(Blake2b512&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Blake2b512& Blake2b512::operator=(Blake2b512&& other) noexcept {
  // Without this test, assigning an object to itself would free the context it is about to keep.
  if (this != &other) {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

// Ends the digest: call it once, after the last update.
std::array<std::uint8_t, 64> Blake2b512::finish() {
  std::array<std::uint8_t, 64> digest{};
  unsigned length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest.data(), &length);
  return digest;
}

// Gives the percent for the bytes so far and the byte count at which it next changes. With a total
// of 250 and 7 bytes received the percent is 2, and the next change is at (3 × 250 + 99) / 100 = 8
// bytes, where 8 × 100 / 250 gives 3.
DownloadProgressCounter::Step DownloadProgressCounter::advance(std::uint64_t total, std::uint64_t received) {
  // A threshold no real byte count reaches, so add stays silent from then on: after the single
  // report without a total, and after 100.
  constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();
  if (total == 0) return Step{0, kNever};
  using Wide = unsigned __int128;
  // Capping at the total keeps the percent within 100. The 128-bit product keeps the
  // multiplication by 100 from overflowing for very large counts.
  const std::uint64_t counted = std::min(received, total);
  const auto percent = static_cast<std::uint8_t>(Wide{counted} * 100 / total);
  if (percent >= 100) return Step{percent, kNever};
  // The least byte count whose percent is above this one: ceil((percent + 1) × total / 100).
  const Wide next = (Wide{percent + 1u} * total + 99) / 100;
  return Step{percent, next > kNever ? kNever : static_cast<std::uint64_t>(next)};
}

std::optional<std::uint64_t> content_length_total(std::string_view value) {
  // The largest 64-bit number has 20 digits, so a longer text is refused at once, even if it only
  // has leading zeros.
  if (value.empty() || value.size() > 20) return std::nullopt;
  std::uint64_t total = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because afterwards the number would already have wrapped.
    // For 18446744073709551615 the last step compares 1844674407370955161 with the same value and
    // passes; with a final 6 the bound drops by one and the text is refused.
    if (total > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    total = total * 10 + digit;
  }
  if (total == 0) return std::nullopt;
  return total;
}

// "/opt/app/Tool.AppImage" gives "/opt/app/.Tool.AppImage.update".
std::string package_temp_path(const std::string& appimage_path) {
  const std::filesystem::path path(appimage_path);
  return (path.parent_path() / ("." + path.filename().string() + ".update")).string();
}

DownloadedPackage::DownloadedPackage(std::shared_ptr<fsl::FileOps> ops, int fd, std::string temp_path,
                                     std::string target_path)
    : ops_(std::move(ops)), fd_(fd), temp_path_(std::move(temp_path)), target_path_(std::move(target_path)) {}

// Setting the source's descriptor to -1 disarms its destructor, so only the new owner closes and
// removes the file.
DownloadedPackage::DownloadedPackage(DownloadedPackage&& other) noexcept
    : ops_(std::move(other.ops_)),
      fd_(std::exchange(other.fd_, -1)),
      temp_path_(std::move(other.temp_path_)),
      target_path_(std::move(other.target_path_)) {}

DownloadedPackage::~DownloadedPackage() {
  // Must come before ops_ is used: a moved-from package has given its ops_ away.
  if (fd_ < 0) return;
  ops_->close(fd_);
  ops_->remove(temp_path_);
}

// Closes without removing. With the descriptor at -1 the destructor does nothing, so it does not
// try to delete a name that install has already renamed.
void DownloadedPackage::release() {
  if (fd_ >= 0) ops_->close(fd_);
  fd_ = -1;
}

UpdateFacility::UpdateFacility(FacilityOptions options, MinisignKey key, bool key_read, FacilityError key_error)
    : options_(std::move(options)), key_(key), key_read_(key_read), key_error_(std::move(key_error)) {}

std::expected<UpdateFacility, FacilityError> UpdateFacility::set_up(FacilityOptions options) {
  auto endpoint = runner::parse_url(options.endpoint);
  if (!endpoint) {
    return std::unexpected(other_error("the updater endpoint " + options.endpoint + " is no URL: " +
                                       std::string(runner::url_error_text(endpoint.error()))));
  }
  if (!scheme_allowed(*endpoint, options.settings.allow_insecure_transport)) {
    return std::unexpected(other_error(std::string(kInsecureEndpointText)));
  }
  auto key = read_minisign_key(options.settings.pubkey);
  // A key that cannot be read still gives a working facility: check never uses the key, and
  // download returns the stored error as its first step.
  if (!key) return UpdateFacility(std::move(options), MinisignKey{}, false, std::move(key.error()));
  return UpdateFacility(std::move(options), *key, true, FacilityError{});
}

boost::asio::awaitable<std::expected<std::optional<ReleaseEntry>, FacilityError>> UpdateFacility::check() const {
  const runner::HttpPlatform platform = facility_platform(options_, kMaxManifestBytes);
  runner::HttpRequest request;
  request.url = options_.endpoint;
  request.headers = {{"accept", "application/json"}, {"user-agent", user_agent(options_.running)}};
  auto fetching = platform.fetch_detailed(std::move(request), [](std::uint16_t status) { return is_success(status); });
  auto answer = co_await std::move(fetching);
  if (!answer) {
    // The size limit is recognised by the client's error text, so that it gets its own message
    // instead of the general one.
    if (answer.error().text == runner::kBodyTooLarge) co_return std::unexpected(other_error(std::string(kManifestTooLargeText)));
    co_return std::unexpected(other_error("the update check did not load: " + answer.error().text));
  }
  if (!is_success(answer->status)) {
    co_return std::unexpected(other_error("the update check answered " + net::status_with_reason(answer->status)));
  }
  auto manifest = parse_manifest(answer->body);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  // Only a newer release needs a package for this machine.
  if (!(manifest->version > options_.running)) co_return std::optional<ReleaseEntry>();
  // Reached only when something newer exists, so a machine without a platform key sees no error
  // while it is up to date.
  if (!options_.platform) {
    co_return std::unexpected(other_error("the update manifest has no package for this platform"));
  }
  auto release = release_of(*manifest, *options_.platform);
  if (!release) co_return std::unexpected(std::move(release.error()));
  co_return std::optional<ReleaseEntry>(std::move(*release));
}

// The release is held by reference and the coroutine starts only when awaited, so the caller must
// keep the entry and this facility alive until it completes. The cheap checks come first: nothing
// is opened or requested until key, signature comment, target path and URL have passed.
boost::asio::awaitable<std::expected<DownloadedPackage, FacilityError>> UpdateFacility::download(
    const ReleaseEntry& release, FacilityProgressFn progress) const {
  if (!key_read_) co_return std::unexpected(key_error_);
  auto signature = read_minisign_signature(release.signature);
  if (!signature) co_return std::unexpected(std::move(signature.error()));
  if (auto checked = check_signature_comment(key_, *signature, release.version, options_.settings.require_signed_version);
      !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  if (!options_.appimage_path || options_.appimage_path->empty()) {
    co_return std::unexpected(install_error(std::string(kNoAppImageText)));
  }
  auto package_url = runner::parse_url(release.url);
  if (!package_url) {
    co_return std::unexpected(other_error("the package URL " + release.url + " is no URL: " +
                                          std::string(runner::url_error_text(package_url.error()))));
  }
  if (!scheme_allowed(*package_url, options_.settings.allow_insecure_transport)) {
    co_return std::unexpected(other_error("the package URL " + release.url +
                                          " must use a secure protocol like `https`."));
  }

  fsl::FileOps& ops = *options_.ops;
  const std::string target = *options_.appimage_path;
  // Opening below empties whatever an earlier attempt left under this name. The file is opened for
  // reading too, because the legacy check maps it through the same descriptor, and it stays
  // private to the user until install changes its mode.
  const std::string temp = package_temp_path(target);
  // The name is fixed, so a link planted there must not send the package elsewhere.
  auto opened = ops.open(temp, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!opened) {
    co_return std::unexpected(other_error("the package could not be written to " + temp + ": " +
                                          fsl::os_error_text(opened.error())));
  }
  // From here the package owns the temporary file: any early return removes it.
  DownloadedPackage package(options_.ops, *opened, temp, target);

  // What the sinks share. They run on the client's network thread, one at a time and
  // never after the fetch has answered, so the state needs no lock; progress goes to the
  // awaiting task's executor, ahead of the fetch's own answer.
  struct Transfer {
    // Filled when the head sink accepts the answer, which is why the chunk sink may use it without
    // a test.
    std::optional<DownloadProgressCounter> counter;
    // Present only for a prehashed signature; the legacy form reads the file back instead.
    std::optional<Blake2b512> digest;
    std::optional<std::uint16_t> refused_status;
    bool too_large = false;
  };
  // Shared ownership, because both sinks and this coroutine use the record.
  auto transfer = std::make_shared<Transfer>();
  if (signature->prehashed) transfer->digest.emplace();
  const auto executor = co_await boost::asio::this_coro::executor;
  const std::uint64_t max_bytes = options_.max_package_bytes;
  const int fd = *opened;
  auto ops_handle = options_.ops;

  runner::HeadSink on_head = [transfer, max_bytes](const runner::StreamHead& head) {
    if (!is_success(head.status)) {
      transfer->refused_status = head.status;
      return false;
    }
    // Stays empty when the header is missing or unreadable. The progress then reports 0 once, and
    // the size limit rests on the chunk sink alone.
    std::optional<std::uint64_t> total;
    for (const auto& [name, value] : head.headers) {
      if (name == "content-length") {
        total = content_length_total(value);
        break;
      }
    }
    // Refuses an announced size before a byte is written. A package of exactly the limit is
    // allowed.
    if (total && *total > max_bytes) {
      transfer->too_large = true;
      return false;
    }
    transfer->counter.emplace(total);
    return true;
  };
  runner::ChunkSink on_chunk = [transfer, max_bytes, fd, ops_handle, executor, progress,
                                temp](std::span<const std::uint8_t> chunk) {
    DownloadProgressCounter& counter = *transfer->counter;
    // The subtraction cannot wrap: every chunk passes this test before it is counted, so the count
    // never exceeds the limit. With a limit of 100 and 90 received, a chunk of 10 passes and one
    // of 11 stops the transfer.
    if (chunk.size() > max_bytes - counter.received()) {
      throw TransferStop{other_error(std::string(kPackageTooLargeText))};
    }
    if (auto written = fsl::write_all(*ops_handle, fd, reinterpret_cast<const char*>(chunk.data()), chunk.size());
        written) {
      throw TransferStop{other_error("the package could not be written to " + temp + ": " +
                                     fsl::os_error_text(written))};
    }
    // The digest sees the same bytes in the same order as the file, so the package need not be
    // read again at the end.
    if (transfer->digest) transfer->digest->update(chunk);
    // add runs even when there is no progress callback, since its count also serves the size limit
    // above and the mapping length later. The callback is posted, not called, so it never runs on
    // the network thread.
    if (const auto percent = counter.add(chunk.size()); percent && progress) {
      boost::asio::post(executor, [progress, value = *percent] { progress(value); });
    }
  };

  const runner::HttpPlatform platform = facility_platform(options_, kMaxManifestBytes, FacilityRequest::download);
  runner::HttpRequest request;
  request.url = release.url;
  request.headers = {{"accept", "application/octet-stream"}, {"user-agent", user_agent(options_.running)}};
  std::optional<FacilityError> stopped;
  runner::StreamResult streamed;
  try {
    auto fetching = platform.fetch_streaming(std::move(request), std::move(on_head), std::move(on_chunk));
    streamed = co_await std::move(fetching);
  } catch (const TransferStop& stop) {
    stopped = stop.error;
  }
  // Looked at first: when the chunk sink threw, streamed was never assigned and says nothing about
  // the transfer. Refusals by the head sink are read from the shared record after the transport
  // errors.
  if (stopped) co_return std::unexpected(std::move(*stopped));
  if (!streamed) co_return std::unexpected(other_error(streamed.error().text));
  if (transfer->refused_status) {
    co_return std::unexpected(
        other_error("Download request failed with status: " + net::status_with_reason(*transfer->refused_status)));
  }
  if (transfer->too_large) co_return std::unexpected(other_error(std::string(kPackageTooLargeText)));

  // Counts only chunks that were written in full, so it equals the file's length and can be used
  // as the mapping size.
  const std::uint64_t received = transfer->counter ? transfer->counter->received() : 0;
  std::expected<void, FacilityError> verified;
  if (signature->prehashed) {
    // For this form the 64 digest bytes themselves are the message that Ed25519 checks.
    const auto digest = transfer->digest->finish();
    verified = check_package_signature(key_, *signature, digest);
  } else {
    // Lives only in this block, so the mapping is gone before the package is handed to the caller.
    const MappedFile mapped(fd, static_cast<std::size_t>(received));
    if (mapped.error()) {
      co_return std::unexpected(other_error("the package at " + temp + " could not be read back: " +
                                            fsl::os_error_text(mapped.error())));
    }
    verified = check_package_signature(key_, *signature, mapped.bytes());
  }
  // Returning here drops the package, which closes and deletes the file that failed.
  if (!verified) co_return std::unexpected(std::move(verified.error()));
  co_return std::move(package);
}

// Takes the package by value, so a failed step deletes the temporary file when the argument is
// destroyed; a retry needs a new download. No signature is checked here: the package must be one
// that download returned.
std::expected<void, FacilityError> UpdateFacility::install(DownloadedPackage package) const {
  fsl::FileOps& ops = *package.ops_;
  const auto failed = [](std::string_view step, const std::error_code& error) {
    return std::unexpected(
        install_error("the new AppImage could not be put in place (" + std::string(step) + ": " +
                      fsl::os_error_text(error) + ")"));
  };
  // The contents are synced before the rename, so that a crash cannot leave the AppImage's name
  // pointing at data that never reached the disk.
  if (auto error = ops.full_sync(package.fd_); error) return failed("sync", error);
  // The file was created with mode 0600; without this step the new AppImage could not be started.
  if (auto error = ops.change_mode(package.fd_, 0755); error) return failed("chmod", error);
  if (auto error = ops.rename(package.temp_path_, package.target_path_); error) return failed("rename", error);
  package.release();
  // The new AppImage is in place; a folder that does not sync only leaves the rename at
  // risk from a crash, which is no reason to call the install failed.
  if (auto error = ops.sync_folder(fsl::folder_of(package.target_path_)); error) {
    ovik_kl::tracing_logger(kFacilityTarget)
        ->warn("updater: the folder of {} did not sync after the install: {}", package.target_path_,
               fsl::os_error_text(error));
  }
  return {};
}

}  // namespace zelto::updater
