#include "app/src/bin/zelto/engine_jobs.hpp"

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

#include "app/src/bin/zelto/engine.hpp"
#include "app/src/bin/zelto/json_answers.hpp"
#include "app/src/bin/zelto/reads.hpp"
#include "app/src/bin/zelto/rewrite_report.hpp"
#include "app/src/kl/command_answers.hpp"

namespace zelto::cli {

using ovik_kl::engine::Engine;
using ovik_kl::engine::PageClear;

namespace {

// Writes all of `text` to `fd`, going on after short and interrupted writes.
std::error_code engine_jobs_write_all(ovik_kl::core::fsl::FileOps& ops, int fd, std::string_view text) {
  while (!text.empty()) {
    auto wrote = ops.write(fd, text.data(), text.size());
    if (!wrote) {
      if (wrote.error() == std::errc::interrupted) continue;
      return wrote.error();
    }
    // A write that takes nothing of a non-empty text would never end the loop.
    if (*wrote == 0) return std::make_error_code(std::errc::io_error);
    text.remove_prefix(*wrote);
  }
  return {};
}

// A temp name beside `path` that no other process or call of this one picks.
std::string engine_jobs_temp_name(const std::filesystem::path& path, std::uint64_t attempt) {
  static std::atomic<std::uint64_t> counter{0};
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  return (folder / fmt::format(".zelto-write-{}.{}-{}-{}", path.filename().string(), ::getpid(), ++counter, attempt))
      .string();
}

}  // namespace

std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path, std::string_view text,
                                                      ovik_kl::core::fsl::FileOps& ops) {
  auto failed = [&path](std::error_code error) {
    return std::unexpected(fmt::format("write {}: {}", path.string(), error.message()));
  };
  // Created new with mode 0600: the text is never readable by others, and never lands
  // in a file someone else made.
  std::string temp;
  std::expected<int, std::error_code> fd = std::unexpected(std::make_error_code(std::errc::file_exists));
  for (std::uint64_t attempt = 0; !fd && fd.error() == std::errc::file_exists && attempt < 16; ++attempt) {
    temp = engine_jobs_temp_name(path, attempt);
    fd = ops.open(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
  }
  if (!fd) return failed(fd.error());
  std::error_code error = engine_jobs_write_all(ops, *fd, text);
  if (!error) error = ops.full_sync(*fd);
  ops.close(*fd);
  // The rename replaces the file whole: a reader sees the old text or all of the new.
  if (!error) error = ops.rename(temp, path.string());
  if (error) {
    ops.remove(temp);
    return failed(error);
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
  auto before = co_await view_job(context);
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
  auto after = co_await view_job(context);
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
