/*
 * Checks how delegation rows are keyed, how they decide who may act, and how they are listed and
 * audited. Rows are built as JSON text; the `DelegationLedger` tests send them through
 * `gate_write` into a log on disk, whose registry must hold the schemas before the first write.
 * The judging and listing calls then read that log back. The audit test skips the log and hands
 * over a plain vector of stored rows, so the order of the vector stands for ledger order.
 */
#include "kl/core/delegations.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kl/core/gate.hpp"
#include "kl/core/schemas/definitions.hpp"
#include "kl/core/tests/support/temp_dir.hpp"
#include "kl/js/json.hpp"

namespace ovik_kl::core {
namespace {

using fsl::FslLog;
using fsl::Row;
using fsl::SharedRow;
using ovik_kl::testing::TempDir;

Row parse(std::string_view text) {
  auto row = js::parse_json_object(text);
  // Throws because a gtest ASSERT cannot be used in a function that returns a value; gtest reports
  // the exception as a failure of the running test.
  if (!row) throw std::runtime_error(row.error() + ": " + std::string(text));
  return std::move(*row);
}

// A delegation row as the handler writes it; `members` are the payload's JSON members.
Row delegation_row(std::string_view key, std::string_view members,
                   std::string_view created_at = "2024-01-01T00:00:00.000Z") {
  // Doubled braces are fmt's escape for a single one. `key` fills both `_key` and `_intent_id`,
  // and `members` is pasted in unescaped before the closing brace, so it must be non-empty and
  // have no trailing comma.
  return parse(fmt::format(R"({{"_key":"{}","_schema":"delegation","_version":1,"_actor":"kl-actor",)"
                           R"("_created_at":"{}","_intent_id":"i-{}","_epistemic":"observed",{}}})",
                           key, created_at, key, members));
}

Row denial_row(std::string_view intent_id, std::string_view requester, std::string_view reason) {
  // `{0}` is used twice: the intent id also forms the end of the key, so two denials share a key
  // exactly when they share an intent id.
  return parse(fmt::format(R"({{"_key":"meta:d2-authoring-denial:{0}","_schema":"authoring-denial","_version":1,)"
                           R"("_actor":"kl-actor","_created_at":"2024-01-02T00:00:00.000Z","_intent_id":"{0}",)"
                           R"("_epistemic":"observed","requester":"{1}","operation":"create-object",)"
                           R"("target":"d2:note:1","reason":"{2}","intent_kind":"d2.create-note"}})",
                           intent_id, requester, reason));
}

// gtest builds a new fixture for each test, so every test starts from an empty ledger in its own
// directory.
class DelegationLedger : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = FslLog::open(dir_.file("log.jsonl"));
    ASSERT_TRUE(opened.has_value());
    log_ = std::make_unique<FslLog>(std::move(*opened));
    // The lookup result is dereferenced unchecked, so both names must exist in the schema table.
    log_->registry().insert(schemas::find_schema_entry("DELEGATION_V1")->definition);
    log_->registry().insert(schemas::find_schema_entry("AUTHORING_DENIAL_V1")->definition);
  }
  void write(Row row) {
    auto written = gate_write(*log_, std::move(row));
    // A failed ASSERT leaves this helper alone; the calling test runs on without the row, so look
    // at the first failure reported.
    ASSERT_TRUE(written.has_value()) << written.error().display();
  }
  // Declared before `log_` so that it is destroyed after it: the log goes first, then the
  // directory its file lives in.
  TempDir dir_;
  std::unique_ptr<FslLog> log_;
};

TEST(DelegationKey, HashesTheCanonicalGrantText) {
  const std::vector<std::string> create_object = {"create-object"};
  // The digest is written out so that a change to the hashed text shows up here; such a change
  // would give existing grants new keys.
  EXPECT_EQ(delegation_key("owner", "x", create_object, std::nullopt), "d2:delegation:38a1b8cadc2a19ee");
  // The same digest taken over the literal text the key is defined over.
  std::string digest =
      fsl::sha256_prefixed(R"({"grantor":"owner","grantee":"x","operations":["create-object"],"scope":null})");
  // Skips the seven characters of "sha256:" and keeps the next 16 hex digits.
  EXPECT_EQ("d2:delegation:" + digest.substr(7, 16), "d2:delegation:38a1b8cadc2a19ee");
  // The scope is part of the hashed text, as a quoted string here and a bare null above, so the
  // same grant with another scope has another key.
  std::string scoped =
      fsl::sha256_prefixed(R"({"grantor":"owner","grantee":"x","operations":["create-object"],"scope":"d2:note:"})");
  EXPECT_EQ(delegation_key("owner", "x", create_object, "d2:note:"), "d2:delegation:" + scoped.substr(7, 16));
}

TEST_F(DelegationLedger, AuthorizesOnlyCurrentOwnerGrantsForTheClassWithinTheScope) {
  EXPECT_TRUE(is_authorized(*log_, "owner", 0, "anything"));  // on an empty ledger too
  // The scope is a prefix of the target: "d2:note:" covers "d2:note:1" and "d2:note:" itself, but
  // neither "d2:meeting:1" nor the shorter "d2:not".
  write(delegation_row("d2:delegation:scoped",
                       R"("grantor":"owner","grantee":"agent","operations":["create-object"],"scope":"d2:note:")"));
  write(delegation_row("d2:delegation:wide",
                       R"("grantor":"owner","grantee":"helper","operations":["author-override","resolve-conflict"])"));
  // Lists all three operations, so a refusal of `root-agent` can come from the grantor alone.
  write(delegation_row(
      "d2:delegation:genesis",
      R"("grantor":"genesis","grantee":"root-agent","operations":["author-override","create-object","resolve-conflict"])"));
  // Gives `agent` the very operation that the scoped grant lacks, with no scope. The case of
  // `agent` with class 0 would turn true if the grantor were not checked.
  write(
      delegation_row("d2:delegation:other", R"("grantor":"boss","grantee":"agent","operations":["author-override"])"));
  // A later row under a key is the key's grant; the earlier one no longer counts.
  write(
      delegation_row("d2:delegation:moved", R"("grantor":"owner","grantee":"former","operations":["create-object"])"));
  write(
      delegation_row("d2:delegation:moved", R"("grantor":"nobody","grantee":"former","operations":["create-object"])"));

  struct Case {
    std::optional<std::string_view> requester;
    // Index 0 asks for author-override and 1 for create-object: `helper`, who holds the other two
    // operations, passes with 0 and 9 but not with 1.
    int class_index;
    std::string_view target;
    bool allowed;
  };
  // A missing and an empty requester are both refused, and names must match exactly: "Agent" and "
  // agent" get nothing from the grant to "agent".
  const Case cases[] = {
      {std::nullopt, 1, "d2:note:1", false}, {"", 1, "d2:note:1", false},       {"owner", 2, "", true},
      {"agent", 1, "d2:note:1", true},       {"agent", 1, "d2:note:", true},    {"agent", 1, "d2:meeting:1", false},
      {"agent", 1, "d2:not", false},         {"agent", 0, "d2:note:1", false},  // create-object does not cover
                                                                                // author-override
      {"Agent", 1, "d2:note:1", false},      {" agent", 1, "d2:note:1", false}, {"helper", 0, "", true},
      {"helper", 9, "d2:x", true},  // an unknown index counts as resolve-conflict
      {"helper", 1, "d2:note:1", false},     {"root-agent", 0, "d2:x", false},  // the genesis grantor authorizes nobody
      {"former", 1, "d2:note:1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_authorized(*log_, c.requester, c.class_index, c.target), c.allowed)
        << (c.requester ? *c.requester : "(none)") << " " << c.class_index << " " << c.target;
  }
}

TEST_F(DelegationLedger, CurrentDelegationsAreCollatedByKeyAndReadAsText) {
  // A ledger from elsewhere may hold members of any type: read them without the table's
  // field checks.
  log_->registry().insert(schemas::SchemaDefinition{"delegation", 1, "experimental", true, {}});
  // Written in the order b, A, a and expected as a, A, b. Byte order would put A first, so this
  // tells collation from a plain string sort.
  write(delegation_row("d2:delegation:b", R"("grantor":"owner","grantee":"x","operations":["create-object"])"));
  write(delegation_row("d2:delegation:A",
                       R"("grantor":"owner","grantee":7,"operations":[1,"create-object"],"scope":"d2:")"));
  write(delegation_row("d2:delegation:a", R"("grantor":null,"grantee":"y","operations":"create-object")"));
  // The number 7 reads as "7" and the list [1,"create-object"] as two texts. A null grantor
  // becomes empty text, an `operations` that is a string rather than a list gives no operations,
  // and an absent scope stays without a value.
  const std::vector<Delegation> expected = {
      {"d2:delegation:a", "", "y", {}, "kl-actor", fsl::Epistemic::observed, std::nullopt},
      {"d2:delegation:A", "owner", "7", {"1", "create-object"}, "kl-actor", fsl::Epistemic::observed, "d2:"},
      {"d2:delegation:b", "owner", "x", {"create-object"}, "kl-actor", fsl::Epistemic::observed, std::nullopt},
  };
  EXPECT_EQ(current_delegations(*log_), expected);
}

TEST(ProvenanceAudit, ListsEachGrantOnceAndDenialsInLedgerOrder) {
  auto shared = [](Row row) { return fsl::make_stored_row(std::move(row)); };
  Row unaccepted = denial_row("i-v2", "agent", "unauthorized");
  // Same schema name, other version: the audit must pass over this row, so `i-v2` is missing from
  // the denials expected below.
  unaccepted["_version"] = 2;
  const std::vector<SharedRow> rows = {
      shared(delegation_row("d2:delegation:same", R"("grantor":"owner","grantee":"x","operations":["create-object"])")),
      shared(denial_row("i-1", "", "default-deny-absent-actor")),
      shared(delegation_row("d2:delegation:Other",
                            R"("grantor":"owner","grantee":"y","operations":["author-override"],"scope":"d2:note:")")),
      shared(std::move(unaccepted)),
      shared(delegation_row("d2:delegation:same", R"("grantor":"owner","grantee":"x","operations":["create-object"])",
                            "2024-01-03T00:00:00.000Z")),
      shared(denial_row("i-2", "agent", "unauthorized")),
  };
  ProvenanceAudit audit = provenance_audit(rows);
  const std::vector<ProvenanceDenial> denials = {
      {"meta:d2-authoring-denial:i-1", "", "create-object", "d2:note:1", "default-deny-absent-actor",
       "2024-01-02T00:00:00.000Z", "i-1"},
      {"meta:d2-authoring-denial:i-2", "agent", "create-object", "d2:note:1", "unauthorized",
       "2024-01-02T00:00:00.000Z", "i-2"},
  };
  // Two rows share the key `d2:delegation:same`; it is listed once, with the date of the later
  // row, 2024-01-03. `Other` stands before it although a `same` row opens the ledger.
  const std::vector<ProvenanceDelegation> delegations = {
      {"d2:delegation:Other", "owner", "y", {"author-override"}, "d2:note:", "2024-01-01T00:00:00.000Z", "kl-actor"},
      {"d2:delegation:same", "owner", "x", {"create-object"}, std::nullopt, "2024-01-03T00:00:00.000Z", "kl-actor"},
  };
  EXPECT_EQ(audit.denials, denials);
  EXPECT_EQ(audit.delegations, delegations);
}

}  // namespace
}  // namespace ovik_kl::core
