// A knowledge-layer body of the host that throws on the blocking pool is answered, not
// let out of its task: the page's act and the agent switch's grant each run one over the
// real keyless engine, here with the ledger's write failing by an exception, and each
// answers "the knowledge layer call did not finish: " and the exception's text.

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/agent/agent_commands.hpp"
#include "app/src/agent/tests/support/agent_host.hpp"
#include "app/src/kl/kl_commands.hpp"
#include "kl/core/tests/support/forwarding_ops.hpp"
#include "kl/engine/acts.hpp"

namespace zelto::agent::host_body_fault_test {
namespace {

using testing::AgentHost;

constexpr const char* kWriteFault = "the disk controller went away";

/// The real file system, whose writes throw once armed.
class ThrowingWrites final : public ovik_kl::testing::ForwardingOps {
 public:
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t length) override {
    if (armed.load()) throw std::runtime_error(kWriteFault);
    return ForwardingOps::write(fd, data, length);
  }
  std::atomic<bool> armed{false};
};

struct HostCall {
  const char* name;
  std::function<std::string(AgentHost&)> answer;
  std::string expected;
};

TEST(HostBodyFault, ABodyThatThrowsIsAnsweredThatTheKnowledgeLayerCallDidNotFinish) {
  const std::string not_finished = std::string(kl::kKlTaskDidNotFinishPrefix) + kWriteFault;
  const std::vector<HostCall> calls{
      {"the page's act",
       [](AgentHost& host) {
         ovik_kl::engine::Act act("create-prospect");
         act.text("name", "Ann");
         const kl::KlAnswer answer = host.kl.runtime.block_on(kl::kl_act(host.kl.app, std::move(act)));
         return answer ? "answered " + *answer : kl::kl_error_text(answer.error());
       },
       R"({"kind":"fault","message":")" + not_finished + R"("})"},
      {"agent access switched on",
       [](AgentHost& host) {
         auto on = host.kl.runtime.block_on(agent_set_enabled(host.agent, true));
         return on ? std::string("switched on") : on.error();
       },
       not_finished},
  };
  for (const HostCall& call : calls) {
    SCOPED_TRACE(call.name);
    auto ops = std::make_shared<ThrowingWrites>();
    AgentHost host([ops](kl::KlSeams& seams, kl::testing::KlHost&) { seams.file_ops = ops; });
    host.open_account();
    host.open_state_db();
    host.state().signed_in->store(true);
    ops->armed = true;
    EXPECT_EQ(call.answer(host), call.expected);
    ops->armed = false;
  }
}

}  // namespace
}  // namespace zelto::agent::host_body_fault_test
