#pragma once
// The one kind of mail source the programs have: the Gmail mailbox over the cloud's
// address, the push topic and the session bearer's reader. The desktop program takes
// the address and the topic from its environment and resource file; the command-line
// tool hands in its own address and no topic.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/lib/env_text.hpp"
#include "app/src/lib/gate_config.hpp"
#include "connectors/email/keychain_reader.hpp"
#include "connectors/email/mailbox.hpp"
#include "connectors/runner/platform/clock.hpp"

namespace zelto::sources {

inline constexpr std::string_view kCloudAuthUrlNotConfigured = "the cloud auth url is not configured";
inline constexpr std::string_view kKeychainReaderNotManaged = "the keychain reader is not managed";

struct GmailSourceSettings {
  /// The cloud's address; none fails the build.
  std::optional<std::string> cloud_auth_url;
  /// None is no failure here: the watch call fails later.
  std::optional<std::string> push_topic;
  /// None fails the build.
  std::shared_ptr<const email::KeychainReader> keychain;
  std::shared_ptr<const runner::Clock> clock = runner::system_clock();
};

/// The Gmail mailbox, source id "gmail", no account known yet, over a new HTTP platform
/// for the cloud's address. Fails with `kCloudAuthUrlNotConfigured` or
/// `kKeychainReaderNotManaged`, in this order. Does no I/O.
std::expected<std::shared_ptr<email::Mailbox>, std::string> build_gmail_mailbox(const GmailSourceSettings& settings);

/// The desktop program's cloud address: the environment's CLOUD_AUTH_URL when it is set,
/// valid UTF-8 and not empty, else the resource file's.
std::optional<std::string> desktop_cloud_auth_url(const lib::EnvReader& env, const lib::ResourceFolder& folder);

/// The desktop program's push topic: the environment's PUSH_TOPIC when it is set, valid
/// UTF-8 and not empty, else the resource file's PUSH_TOPIC when it is a JSON text.
std::optional<std::string> desktop_push_topic(const lib::EnvReader& env, const lib::ResourceFolder& folder);

}  // namespace zelto::sources
