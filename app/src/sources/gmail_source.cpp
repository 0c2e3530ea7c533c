/*
 * Builds the mailbox from settings that are checked first, and finds the desktop's two settings by
 * offering the environment's value ahead of the resource folder's. Both lookups pass through the
 * same filter for empty values.
 */
#include "app/src/sources/gmail_source.hpp"

#include "connectors/email/gmail_mailbox.hpp"
#include "connectors/runner/platform/http_platform.hpp"

namespace zelto::sources {

namespace {

/// An empty value counts as unset.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  // With CLOUD_AUTH_URL set to "" the lookup goes on as if the variable were missing, so an empty
  // variable cannot hide the resource file's address.
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::expected<std::shared_ptr<email::Mailbox>, std::string> build_gmail_mailbox(const GmailSourceSettings& settings) {
  // Both checks come before anything is created; when both settings are missing, the address is
  // the one reported.
  if (!settings.cloud_auth_url) return std::unexpected(std::string(kCloudAuthUrlNotConfigured));
  if (!settings.keychain) return std::unexpected(std::string(kKeychainReaderNotManaged));
  const std::string& cloud = *settings.cloud_auth_url;
  // The mailbox and its HTTP platform get the same address. A missing push topic is passed on as
  // it is.
  return std::shared_ptr<email::Mailbox>(email::GmailMailbox::create({.cloud_auth_url = cloud,
                                                                      .push_topic = settings.push_topic,
                                                                      .keychain_reader = settings.keychain,
                                                                      .http_platform = runner::HttpPlatform::create(cloud),
                                                                      .clock = settings.clock}));
}

std::optional<std::string> desktop_cloud_auth_url(const lib::EnvReader& env, const lib::ResourceFolder& folder) {
  return lib::cloud_auth_url(non_empty(env("CLOUD_AUTH_URL")), folder);
}

std::optional<std::string> desktop_push_topic(const lib::EnvReader& env, const lib::ResourceFolder& folder) {
  return lib::push_topic(non_empty(env("PUSH_TOPIC")), folder);
}

}  // namespace zelto::sources
