#pragma once
// The program's own update facility: it reads the release that the update manifest
// offers for this platform, downloads its AppImage straight into a temporary file beside
// the running one, checks the package's minisign signature against the configured public
// key, and puts the new AppImage in place of the old one. docs/update-facility.md holds
// the manifest's form, the signature rules and the install steps.
//
// The facility never installs bytes it has not verified: the signature's key id, its
// trusted comment and the release version it names are checked before the download, the
// package signature after it, and only then is the temporary file renamed over the
// AppImage.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "app/src/updater/update_version.hpp"
#include "connectors/runner/platform/http_platform.hpp"
#include "kl/core/fsl/file_ops.hpp"

namespace zelto::updater {

inline constexpr std::string_view kPlatformLinuxX86_64 = "linux-x86_64";
inline constexpr std::string_view kPlatformLinuxAarch64 = "linux-aarch64";

/// The key of the manifest's "platforms" map for the machine this program was built
/// for; none on any other machine (the facility then finds no package).
std::optional<std::string_view> this_platform_key();

/// The largest manifest the facility (and the host) reads.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;
/// The largest package the facility downloads.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

inline constexpr std::string_view kInsecureEndpointText =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kManifestTooLargeText = "the manifest did not load: it is larger than 1 MiB";
inline constexpr std::string_view kPackageTooLargeText = "the package is larger than 1 GiB";
inline constexpr std::string_view kNoAppImageText =
    "this copy does not run from an AppImage, so it cannot replace itself";

/// What a failure of the facility was, so that the host can tell signature errors from
/// the others.
enum class FacilityErrorKind : std::uint8_t {
  /// The signature does not verify, was made with another key, is malformed, names
  /// another version or none; the key or signature does not decode.
  signature,
  /// The verified package could not be put in place of the AppImage.
  install,
  /// Everything else: set-up, transport, HTTP statuses, the manifest, file errors.
  other,
};

struct FacilityError {
  FacilityErrorKind kind = FacilityErrorKind::other;
  std::string message;
  bool operator==(const FacilityError&) const = default;
};

/// The facility's settings from the configuration's "updater" plug-in entry.
struct FacilitySettings {
  /// "pubkey": the minisign public key file's text, in base64.
  std::string pubkey;
  /// "requireSignedVersion": a signature whose trusted comment names no version fails.
  bool require_signed_version = false;
  /// "dangerousInsecureTransportProtocol": plain http endpoints and package URLs are
  /// allowed. Off in the delivered configuration.
  bool allow_insecure_transport = false;
  bool operator==(const FacilitySettings&) const = default;
};

/// Reads the settings from the configuration's plug-in settings (the record's
/// "plugins" object); a missing or mistyped value keeps its default.
FacilitySettings facility_settings(const boost::json::object& plugins);

/// The release the manifest offers, with this platform's package entry.
struct ReleaseEntry {
  /// "version" as the manifest writes it, and read.
  std::string version_text;
  Version version;
  /// "notes" and "pub_date" when they are texts, else empty.
  std::string notes;
  std::string pub_date;
  /// The platform entry's "url" and "signature" (minisign text, in base64).
  std::string url;
  std::string signature;
  bool operator==(const ReleaseEntry&) const = default;
};

/// Reads the manifest's release and the entry of `platform` from its "platforms" map.
/// Every failure is of kind `other`.
std::expected<ReleaseEntry, FacilityError> read_release(std::string_view manifest, std::string_view platform);

// ---- base64 and minisign ----

/// Strict standard base64 (RFC 4648, "+" and "/", "=" padding to a multiple of four);
/// white space around the text is dropped. None for anything else.
std::optional<std::string> decode_base64(std::string_view text);

struct MinisignKey {
  /// As stored: the bytes of the little-endian key id.
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  /// "ED": the signature is over the BLAKE2b-512 digest of the file; "Ed": over the file.
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  /// The trusted comment line's text after "trusted comment: ".
  std::string trusted_comment;
  /// Over `signature` followed by `trusted_comment`.
  std::array<std::uint8_t, 64> global_signature{};
};

/// The key id as minisign writes it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

/// The configured key: base64 of a minisign public key file ("untrusted comment: ..."
/// then the base64 line of "Ed", the key id and the 32-byte key). Kind `signature`.
std::expected<MinisignKey, FacilityError> read_minisign_key(std::string_view pubkey_base64);

/// The manifest's signature: base64 of a minisign signature file (untrusted comment,
/// signature line, trusted comment, global signature line). Kind `signature`.
std::expected<MinisignSignature, FacilityError> read_minisign_signature(std::string_view signature_base64);

/// The value of the trusted comment's tab-separated field "version:<v>"; none without one.
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

/// What can be checked before the package arrives: the key id, the global signature
/// over the trusted comment, and the version it names against the release's
/// (`require_version`: a comment without one fails). Kind `signature`.
std::expected<void, FacilityError> check_signature_comment(const MinisignKey& key, const MinisignSignature& signature,
                                                           const Version& release, bool require_version);

/// The Ed25519 check of the package signature over `message`: the package's bytes for
/// the legacy form, their BLAKE2b-512 digest for the prehashed one. Kind `signature`.
std::expected<void, FacilityError> check_package_signature(const MinisignKey& key, const MinisignSignature& signature,
                                                           std::span<const std::uint8_t> message);

/// BLAKE2b-512, fed piece by piece as the package arrives.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(Blake2b512&& other) noexcept;
  Blake2b512& operator=(Blake2b512&& other) noexcept;
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  void* context_ = nullptr;  // EVP_MD_CTX
};

// ---- Progress ----

/// The download's whole percent, reported only when it changes: the first chunk always
/// reports; without a total (no, invalid or zero Content-Length) that first report is
/// 0 and nothing follows; with one, percent = min(received, total) × 100 / total
/// rounded down, so a body longer than announced stays at 100. At most 101 reports.
/// A chunk costs one addition and one comparison: the byte count at which the percent
/// next changes is worked out only when it does.
class DownloadProgressCounter {
 public:
  explicit DownloadProgressCounter(std::optional<std::uint64_t> total) : total_(total.value_or(0)) {}

  /// Adds a chunk's length; the percent to report, or none when it is unchanged.
  std::optional<std::uint8_t> add(std::uint64_t length) {
    received_ += length;
    if (received_ < next_report_) return std::nullopt;
    const Step step = advance(total_, received_);
    next_report_ = step.next_report;
    return step.percent;
  }

  std::uint64_t received() const { return received_; }

 private:
  struct Step {
    std::uint8_t percent = 0;
    std::uint64_t next_report = 0;
  };
  // Takes and gives values, not the counter, so that a counter in a hot loop stays in
  // registers around this rare call.
  static Step advance(std::uint64_t total, std::uint64_t received);

  std::uint64_t total_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t next_report_ = 0;
};

/// A "Content-Length" value as a total: digits only, not zero.
std::optional<std::uint64_t> content_length_total(std::string_view value);

// ---- The facility ----

/// The download's progress callback (whole percent, 0 to 100).
using FacilityProgressFn = std::function<void(std::uint8_t percent)>;

struct FacilityOptions {
  FacilitySettings settings;
  /// The manifest's URL (the one endpoint).
  std::string endpoint;
  Version running;
  /// The "platforms" key to install; none: no package for this machine.
  std::optional<std::string> platform = this_platform_key().transform([](std::string_view key) {
    return std::string(key);
  });
  /// $APPIMAGE: the file the package replaces; none when this copy is no AppImage.
  std::optional<std::string> appimage_path;
  std::shared_ptr<ovik_kl::core::fsl::FileOps> ops = ovik_kl::core::fsl::posix_file_ops();
  /// Every request's connection time-out; the check's total time-out.
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds request_timeout{30'000};
  /// The package download has no total time-out, which a large package on a slow link
  /// would always run past; it fails after this long without a byte instead.
  std::chrono::milliseconds download_stall_timeout{60'000};
  std::uint64_t max_package_bytes = kMaxPackageBytes;
  /// Test only (LoopbackName); empty outside tests.
  std::vector<runner::LoopbackName> test_loopback_names{};
};

/// A verified download: the temporary file beside the AppImage, still open. Removed when
/// the value goes without being installed.
class DownloadedPackage {
 public:
  DownloadedPackage(std::shared_ptr<ovik_kl::core::fsl::FileOps> ops, int fd, std::string temp_path,
                    std::string target_path);
  DownloadedPackage(DownloadedPackage&& other) noexcept;
  DownloadedPackage& operator=(DownloadedPackage&&) = delete;
  DownloadedPackage(const DownloadedPackage&) = delete;
  DownloadedPackage& operator=(const DownloadedPackage&) = delete;
  ~DownloadedPackage();

  const std::string& temp_path() const { return temp_path_; }
  const std::string& target_path() const { return target_path_; }

 private:
  friend class UpdateFacility;
  /// Closes the file and forgets it (it was renamed, or removed).
  void release();

  std::shared_ptr<ovik_kl::core::fsl::FileOps> ops_;
  int fd_ = -1;
  std::string temp_path_;
  std::string target_path_;
};

class UpdateFacility {
 public:
  /// Refuses an endpoint that does not parse, or one that is not https unless the
  /// settings allow insecure transport (kInsecureEndpointText); kind `other`.
  static std::expected<UpdateFacility, FacilityError> set_up(FacilityOptions options);

  /// Fetches the manifest (Accept "application/json", at most 1 MiB, no redirects) and
  /// answers this platform's release when it is above the running version, none when
  /// it is not.
  boost::asio::awaitable<std::expected<std::optional<ReleaseEntry>, FacilityError>> check() const;

  /// Checks the signature's comment, then streams the package into a temporary file
  /// beside the AppImage, reporting progress on the awaiting task's executor, and checks
  /// the package signature. Fails with kNoAppImageText (kind `install`) before any
  /// request when there is no AppImage; past `max_package_bytes` with
  /// kPackageTooLargeText; the temporary file is removed on every failure.
  boost::asio::awaitable<std::expected<DownloadedPackage, FacilityError>> download(const ReleaseEntry& release,
                                                                                    FacilityProgressFn progress) const;

  /// Blocking: syncs the temporary file, makes it mode 0755, renames it over the
  /// AppImage and syncs the folder. Kind `install`; the AppImage is untouched when a
  /// step before the rename fails.
  std::expected<void, FacilityError> install(DownloadedPackage package) const;

  const FacilityOptions& options() const { return options_; }

 private:
  explicit UpdateFacility(FacilityOptions options, MinisignKey key, bool key_read, FacilityError key_error);

  FacilityOptions options_;
  // The configured key is read at set-up; a bad key fails the first signature check,
  // as a signature error, not the set-up.
  MinisignKey key_;
  bool key_read_ = false;
  FacilityError key_error_;
};

/// The temporary file a package for `appimage_path` is downloaded into: a hidden name
/// in the same folder, so the rename never crosses file systems.
std::string package_temp_path(const std::string& appimage_path);

}  // namespace zelto::updater
