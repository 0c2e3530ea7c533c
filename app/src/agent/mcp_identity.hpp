#pragma once
// Who the MCP server says it is, which protocol revisions it speaks, and which client a
// connection serves: the server information of the initialize answer, the revision the
// handshake settles, and the client identity that the tool calls author their acts with.

#include <array>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "app/src/lib/version.hpp"

namespace zelto::agent {

namespace json = boost::json;

inline constexpr std::string_view kServerName = "zelto";
inline constexpr std::string_view kServerVersion = lib::kReleaseVersion;
inline constexpr std::string_view kServerInstructions =
    "Zelto holds the person's projects, commitments and contacts, built from their mail. Read with list_projects, "
    "get_project, list_commitments, find_contact, search and get_source. Write with record_fact, answer_commitment, "
    "add_note, track_project, untrack_project and retract_fact; every write is shown in Zelto with your name.";

/// Oldest first. The first four are reached through initialize; the last is served
/// without a handshake, from the revision each request names.
inline constexpr std::array<std::string_view, 5> kSupportedProtocolVersions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
inline constexpr std::size_t kInitializeProtocolVersionCount = 4;
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";

/// The log target of the MCP server's own lines.
inline constexpr std::string_view kAgentServerLogTarget = "app_lib::agent::server";

/// The identity the initialize answer carries. Capabilities: tools only, written
/// {"tools": {}}; no title, description, icons or website.
struct ServerInfo {
  std::string protocol_version;
  json::object capabilities;
  std::string name;
  std::string version;
  std::string instructions;
};

/// Built anew on every call.
ServerInfo server_info();

/// The initialize answer: {"protocolVersion", "capabilities", "serverInfo": {"name",
/// "version"}, "instructions"}.
json::object initialize_result_json(const ServerInfo& info);

/// The revision the handshake answers: the requested one when it is one of the four
/// initialize revisions; otherwise the server's default, with the warning "client
/// requested a protocol version unavailable over initialize; falling back to server
/// default".
std::string_view negotiate_protocol_version(std::optional<std::string_view> requested);

/// The client's own name and version, as its initialize request gave them.
struct ClientIdentity {
  std::string name;
  std::string version;
  bool operator==(const ClientIdentity&) const = default;
};

/// One connection's peer: what its client said at initialize, read by every tool call.
class McpPeer {
 public:
  void record_client_info(ClientIdentity info);
  std::optional<ClientIdentity> client_info() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<ClientIdentity> client_info_;
};

/// The client's name and version, or ("unknown", "0") before it has initialized.
ClientIdentity client_identity(const McpPeer& peer);

/// Answers an initialize request's params: settles the revision, records the client
/// information ("clientInfo" with text "name" and "version") on the peer, and returns
/// the answer with the settled revision.
json::object answer_initialize(McpPeer& peer, const json::object& params);

/// The client's initialized notification: logged ("client initialized"), nothing more.
void note_client_initialized();

}  // namespace zelto::agent
