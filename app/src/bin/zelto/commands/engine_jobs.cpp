#include "app/src/bin/zelto/commands/engine_jobs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/src/bin/zelto/engine/engine.hpp"
#include "app/src/bin/zelto/output/json_answers.hpp"
#include "app/src/bin/zelto/commands/reads.hpp"
#include "app/src/bin/zelto/commands/rewrite_report.hpp"
#include "app/src/kl/command_answers.hpp"
#include "kl/core/fsl/replace_file.hpp"

namespace zelto::cli {

using ovik_kl::engine::Engine;
using ovik_kl::engine::PageClear;

std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view text,
                                                      ovik_kl::core::fsl::FileOps& ops) {
  // A fresh temporary file of mode 0600 each call: the text is never readable by others,
  // and never lands in a file someone else made. The rename replaces the file whole.
  if (const std::error_code error = ovik_kl::core::fsl::replace_file(ops, path.string(), text)) {
    return std::unexpected(fmt::format("write {}: {}", path.string(), error.message()));
  }
  return {};
}

boost::asio::awaitable<RunOutcome> run_rewrite(const Cli& cli, const Command::Rewrite& rewrite,
                                               CommandContext& context) {
  using Pages = std::vector<PageClear>;
  if (rewrite.all) {
    // A first call with no pages: the engine's refusals end the command before anything
    // is printed.
    auto checked = co_await engine_call(context, [](Engine& engine) { return engine.rewrite({}); });
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  // Only the subject articles are read, before the pages are cleared and after.
  const ovik_kl::d2::ServedParts subjects{ovik_kl::d2::ServedPart::subjects};
  auto before_read = view_job(context, subjects);
  auto before = co_await std::move(before_read);
  if (!before) co_return std::unexpected(std::move(before.error()));
  std::vector<std::string> slugs = rewrite.slugs;
  if (rewrite.all) {
    slugs.clear();
    for (const auto& article : before->view.subject_articles) slugs.push_back(article.slug);
    if (!cli.quiet) context.output.err(fmt::format("rewriting {} pages\n", slugs.size()));
  }
  const ElementCounts elements_before = subject_element_counts(before->view);

  // Named: the closure owns the slugs and must not be made inside the co_await.
  EngineOperation<Pages> clear = [slugs = std::move(slugs)](Engine& engine) { return engine.rewrite(slugs); };
  auto cleared = co_await engine_call(context, std::move(clear));
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  auto waited = co_await await_engine_for_work(context);
  if (!waited) co_return std::unexpected(std::move(waited.error()));
  auto after_read = view_job(context, subjects);
  auto after = co_await std::move(after_read);
  if (!after) co_return std::unexpected(std::move(after.error()));

  auto printed = print_rewrite_report(context.output, *cleared, elements_before, after->view.subject_articles,
                                      rewrite.all, cli.json);
  if (!printed) co_return std::unexpected(std::move(printed.error()));
  co_return 0;
}

boost::asio::awaitable<RunOutcome> run_eject(const Cli&, const Command::Eject& eject, CommandContext& context) {
  auto files = co_await engine_call(context, [](Engine& engine) { return engine.eject(); });
  if (!files) co_return std::unexpected(std::move(files.error()));
  auto cartridge = std::make_shared<const Cartridge>(cartridge_from_files(std::move(*files)));
  if (!eject.output) {
    // The cartridge is one compact line whatever `--json` says.
    print_json(context.output, cartridge_json(*cartridge));
    co_return 0;
  }
  // The file may be large: it is written on the blocking pool, not on a worker thread.
  auto written = std::make_shared<std::expected<void, std::string>>();
  std::move_only_function<void()> write = [cartridge, path = *eject.output, written] {
    *written = write_file_replacing(path, cartridge_text(*cartridge), *ovik_kl::core::fsl::posix_file_ops());
  };
  auto ran = co_await run_blocking_job(context.runtime.blocking_pool(), std::move(write));
  if (!ran) co_return std::unexpected("the cartridge write did not finish: " + ran.error());
  if (!*written) co_return std::unexpected(std::move(written->error()));
  context.output.err(
      fmt::format("wrote the cartridge ({} files) to {}\n", cartridge->files.size(), eject.output->string()));
  co_return 0;
}

boost::asio::awaitable<RunOutcome> run_recognize(const Cli& cli, const Command::Recognize&, CommandContext& context) {
  // The read blocks on the engine's private runtime, which the job's pool thread may
  // carry; a runtime worker may not.
  auto read = co_await engine_call(context, [](Engine& engine) { return engine.recognize(); });
  if (!read) co_return std::unexpected(std::move(read.error()));
  print_json_or_pretty(context.output, recognition_json(Recognition{read->identities, read->forms}), cli.json);
  co_await await_engine_idle(context);
  co_return 0;
}

boost::asio::awaitable<RunOutcome> run_agent(const Cli& cli, const Command::Agent&, CommandContext& context) {
  auto report =
      co_await engine_call(context, [](Engine& engine) { return engine.run_conflict_agent(cli_agent_options()); });
  if (!report) co_return std::unexpected(std::move(report.error()));
  print_json_or_pretty(context.output, zelto::kl::agent_report_json(*report, kCliAgentName), cli.json);
  co_await await_engine_idle(context);
  co_return 0;
}

}  // namespace zelto::cli
