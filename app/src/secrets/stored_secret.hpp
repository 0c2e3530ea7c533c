#pragma once
// The record a secret is kept as in the keyring: {"meta": texts about the credential,
// "credential": the credential itself}, as compact JSON text.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace zelto::secrets {

/// Facts about a credential that may be read without touching it ("provider",
/// "endpoint"; "account" and "email" on the session).
using SecretMeta = std::map<std::string, std::string>;

struct StoredSecret {
  SecretMeta meta;
  /// Any JSON value; the shape the program inspects is {"kind": "bearer", "token": ...}.
  boost::json::value credential;

  friend bool operator==(const StoredSecret&, const StoredSecret&) = default;
};

/// Reads the whole text as a `StoredSecret`: an object holding "meta" and "credential"
/// in either order (other keys are skipped) or the two-element array [meta, credential];
/// "meta" is an object of texts. A missing or repeated key (at any depth), an array of
/// another length, a meta value that is not a text, or anything but white space after
/// the record fails with the reader's text, which names the fault.
std::expected<StoredSecret, std::string> parse_stored_secret(std::string_view text);

/// The compact JSON text of the record, "meta" first, then "credential". Fails only when
/// a text in it is not UTF-8 (it could not be read back).
std::expected<std::string, std::string> stored_secret_text(const StoredSecret& secret);

}  // namespace zelto::secrets
