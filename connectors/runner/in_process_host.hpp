#pragma once
// The knowledge host over the engine open in the same process: every operation asks the
// engine getter for the engine, then makes one engine call. The engine's own guards
// (read-only, stopped, keyless, detached surface) decide its answers; the host adds no
// check of its own. Ingest runs on the blocking pool, since the engine takes a batch
// synchronously under its lock; a fault there becomes a refusal, never a crash.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "connectors/runner/knowledge_host.hpp"
#include "connectors/runner/platform/http_platform.hpp"
#include "kl/engine/engine.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::runner {

inline constexpr std::string_view kInProcessLogTarget = "connectors::in_process";

/// The open engine, or why there is none: not-ready while the knowledge layer still
/// opens, refused otherwise.
using EngineGetter = std::function<std::expected<std::shared_ptr<ovik_kl::engine::Engine>, HostError>()>;

/// One read mail as the ingest door takes it. The participant list passes as absent when
/// empty; every envelope value goes through the door's own check.
ovik_kl::d2::IngestMail ingest_mail_from_item(email::MailItem item);
std::vector<ovik_kl::d2::IngestMail> ingest_mails_from_items(std::vector<email::MailItem> items);

/// The one engine call of ingest, which takes the batch; tests hand in one that fails on
/// cue.
using EngineIngest = std::function<std::expected<ovik_kl::d2::IngestReceipt, ovik_kl::engine::EngineError>(
    ovik_kl::engine::Engine&, ovik_kl::d2::IngestBatch)>;

class InProcessHost final : public KnowledgeHost {
 public:
  /// Without `ingest`, `Engine::ingest_batch` takes the batches.
  InProcessHost(EngineGetter engine, std::shared_ptr<ovik_kl::engine::BlockingPool> pool, EngineIngest ingest = {});

  boost::asio::awaitable<std::expected<IngestAck, HostError>> ingest_batch(
      std::string label, std::vector<email::MailItem> items, bool more_follows,
      std::vector<ProgramEntry> programs) override;
  boost::asio::awaitable<std::expected<HostHealth, std::string>> health() override;
  boost::asio::awaitable<std::expected<std::uint64_t, std::string>> shared_slot() override;
  boost::asio::awaitable<std::expected<HostView, std::string>> view() override;
  boost::asio::awaitable<std::expected<HostStats, std::string>> stats() override;
  boost::asio::awaitable<std::expected<void, std::string>> synthesize(std::string label) override;
  void set_owner_handles(std::string label, std::vector<std::string> handles) override;
  void forget_source(std::string label) override;

  /// The engine, or the getter's error as its display text.
  std::expected<std::shared_ptr<ovik_kl::engine::Engine>, std::string> get_engine() const;

  /// One POST of `body` as compact JSON text with `headers` in their order; answers what
  /// the platform's fetch answers.
  static boost::asio::awaitable<FetchResult> post_platform(HttpPlatform platform, std::string url, HttpHeaders headers,
                                                           boost::json::value body);

 private:
  std::vector<std::string> owner_handles_of(const std::string& label) const;

  EngineGetter engine_;
  EngineIngest ingest_;
  std::shared_ptr<ovik_kl::engine::BlockingPool> pool_;
  mutable std::mutex handles_mutex_;
  std::map<std::string, std::vector<std::string>, std::less<>> handles_;
};

}  // namespace zelto::runner
