/*
 * Checks what the server says about itself during the MCP handshake and what it remembers of the
 * client. The tests call the identity functions directly, without a socket or a session, and
 * compare the JSON as compact text, so member order counts too. The version negotiation also
 * reports through the log, which is why the tests capture the agent server's log target around the
 * calls. The client's identity lives in an McpPeer, which answer_initialize fills and
 * client_identity reads.
 */
#include "app/src/agent/mcp_identity.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "kl/core/tests/support/log_capture.hpp"
#include "kl/js/compact_json.hpp"
#include "kl/js/utf16.hpp"

namespace zelto::agent {
namespace {

constexpr std::string_view kFallbackWarning =
    "client requested a protocol version unavailable over initialize; falling back to server default";

TEST(McpIdentity, TheServerAnnouncesItsNameToolsOnlyAndTheInstructions) {
  const ServerInfo info = server_info();
  // The length is counted in UTF-16 code units, as JavaScript counts a string, so a change to the
  // text needs this number changed as well.
  EXPECT_EQ(ovik_kl::js::utf16_length(info.instructions), 324u);
  EXPECT_EQ(info.instructions,
            "Zelto holds the person's projects, commitments and contacts, built from their mail. Read with "
            "list_projects, get_project, list_commitments, find_contact, search and get_source. Write with "
            "record_fact, answer_commitment, add_note, track_project, untrack_project and retract_fact; every write "
            "is shown in Zelto with your name.");
  // The instructions are pasted between the quotes without escaping, which matches only while the
  // text holds no quotes, backslashes or line breaks.
  EXPECT_EQ(ovik_kl::js::compact_json_text(initialize_result_json(info)),
            std::string(R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"zelto","version":"0.6.2"},"instructions":")") +
                std::string(kServerInstructions) + "\"}");
}

TEST(McpIdentity, TheHandshakeAnswersAnInitializeRevisionAndFallsBackForAnyOther) {
  struct RevisionCase {
    std::optional<std::string_view> requested;
    std::string_view answered;
    bool warned;
  };
  // The four revisions up to 2025-11-25 are answered as asked. 2026-07-28 falls back just like the
  // made-up 2099-01-01 and a missing version, each with one warning.
  const std::vector<RevisionCase> cases = {
      {"2024-11-05", "2024-11-05", false}, {"2025-03-26", "2025-03-26", false}, {"2025-06-18", "2025-06-18", false},
      {"2025-11-25", "2025-11-25", false}, {"2026-07-28", "2025-11-25", true},  {"2099-01-01", "2025-11-25", true},
      {std::nullopt, "2025-11-25", true},
  };
  for (const RevisionCase& c : cases) {
    // A new capture for each case keeps an earlier case's warning out of this count.
    ovik_kl::testing::LogCapture capture(kAgentServerLogTarget);
    EXPECT_EQ(negotiate_protocol_version(c.requested), c.answered) << c.requested.value_or("(none)");
    const auto lines = capture.lines();
    if (c.warned) {
      // Stops the test here on a wrong count, as the next two lines index into the vector.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, spdlog::level::warn);
      EXPECT_EQ(lines[0].text, kFallbackWarning);
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(McpIdentity, TheClientIdentityIsUnknownUntilInitializeRecordsIt) {
  McpPeer peer;
  EXPECT_EQ(client_identity(peer), (ClientIdentity{"unknown", "0"}));

  // One call does both jobs: it records clientInfo in the peer and returns the result object with
  // the negotiated version.
  const json::object answer = answer_initialize(
      peer, boost::json::parse(R"({"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"c","version":"1.2"}})")
                .as_object());
  EXPECT_EQ(answer.at("protocolVersion"), "2025-03-26");
  EXPECT_EQ(ovik_kl::js::compact_json_text(answer.at("capabilities")), R"({"tools":{}})");
  EXPECT_EQ(client_identity(peer), (ClientIdentity{"c", "1.2"}));

  ovik_kl::testing::LogCapture capture(kAgentServerLogTarget);
  // A second peer without clientInfo: the handshake is still answered, and the identity keeps its
  // defaults.
  McpPeer late;
  EXPECT_EQ(answer_initialize(late, boost::json::parse(R"({"protocolVersion":"2099-01-01"})").as_object())
                .at("protocolVersion"),
            "2025-11-25");
  EXPECT_EQ(client_identity(late), (ClientIdentity{"unknown", "0"}));
  note_client_initialized();
  const auto lines = capture.lines();
  // Exactly two lines in call order: the fallback warning from the handshake, then the note that
  // the client is initialized.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, kFallbackWarning);
  EXPECT_EQ(lines[1].text, "client initialized");
}

}  // namespace
}  // namespace zelto::agent
