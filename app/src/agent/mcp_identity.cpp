/*
 * Answers the MCP initialize handshake and remembers which client is at the other end. The answer
 * starts from fixed server information, takes the negotiated revision in place of the default, and
 * is then turned into JSON. The client's identity goes into McpPeer under a lock, from where
 * client_identity reads it, with a placeholder until one is recorded.
 */
#include "app/src/agent/mcp_identity.hpp"

#include <algorithm>
#include <mutex>
#include <span>
#include <utility>

#include <spdlog/logger.h>

#include "kl/core/trace.hpp"

namespace zelto::agent {

ServerInfo server_info() {
  json::object capabilities;
  capabilities.emplace("tools", json::object());
  return ServerInfo{std::string(kDefaultProtocolVersion), std::move(capabilities), std::string(kServerName),
                    std::string(kServerVersion), std::string(kServerInstructions)};
}

json::object initialize_result_json(const ServerInfo& info) {
  json::object server;
  server.emplace("name", info.name);
  server.emplace("version", info.version);
  json::object out;
  out.emplace("protocolVersion", info.protocol_version);
  out.emplace("capabilities", info.capabilities);
  out.emplace("serverInfo", std::move(server));
  out.emplace("instructions", info.instructions);
  return out;
}

std::string_view negotiate_protocol_version(std::optional<std::string_view> requested) {
  // The last supported revision is left out on purpose: a client asking for "2026-07-28" here gets
  // "2025-11-25" and the warning is logged.
  const auto initialize_versions = std::span(kSupportedProtocolVersions).first(kInitializeProtocolVersionCount);
  if (requested) {
    const auto found = std::find(initialize_versions.begin(), initialize_versions.end(), *requested);
    // The view returned is the constant table's, not the caller's, so it stays valid after the
    // request's params are gone.
    if (found != initialize_versions.end()) return *found;
  }
  ovik_kl::tracing_logger(kAgentServerLogTarget)
      ->warn("client requested a protocol version unavailable over initialize; falling back to server default");
  return kDefaultProtocolVersion;
}

void McpPeer::record_client_info(ClientIdentity info) {
  std::unique_lock lock(mutex_);
  client_info_ = std::move(info);
}

std::optional<ClientIdentity> McpPeer::client_info() const {
  // Readers share the lock and leave with a copy, so a later record_client_info cannot change what
  // a caller holds.
  std::shared_lock lock(mutex_);
  return client_info_;
}

ClientIdentity client_identity(const McpPeer& peer) {
  if (auto info = peer.client_info()) return std::move(*info);
  return ClientIdentity{"unknown", "0"};
}

json::object answer_initialize(McpPeer& peer, const json::object& params) {
  std::optional<std::string_view> requested;
  // A version that is not a text counts as not given, so it also settles on the default.
  if (const json::value* version = params.if_contains("protocolVersion"); version != nullptr && version->is_string()) {
    requested = version->get_string();
  }
  ServerInfo info = server_info();
  info.protocol_version = std::string(negotiate_protocol_version(requested));
  if (const json::value* client = params.if_contains("clientInfo"); client != nullptr && client->is_object()) {
    const json::value* name = client->get_object().if_contains("name");
    const json::value* version = client->get_object().if_contains("version");
    // Both texts are required; with only one of them nothing is recorded, an earlier identity
    // stays, and the handshake is still answered.
    if (name != nullptr && name->is_string() && version != nullptr && version->is_string()) {
      peer.record_client_info(ClientIdentity{std::string(name->get_string()), std::string(version->get_string())});
    }
  }
  return initialize_result_json(info);
}

void note_client_initialized() { ovik_kl::tracing_logger(kAgentServerLogTarget)->info("client initialized"); }

}  // namespace zelto::agent
