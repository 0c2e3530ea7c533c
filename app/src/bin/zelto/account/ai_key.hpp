#pragma once
// Which model client the tool's writable open attaches: from `--keyless`, `AI_HOST`,
// `AI_API_KEY` and the current account's keychain entries (the AI key "ai" and the
// stored AI service), built by the desktop program's provider configuration, through the
// cloud relay for the account's AI service. Problems are printed, never returned: the
// engine then opens keyless.

#include <memory>
#include <optional>
#include <string_view>

#include "app/src/bin/zelto/runtime/command_context.hpp"
#include "app/src/bin/zelto/account/identity.hpp"
#include "app/src/bin/zelto/output/output.hpp"
#include "app/src/bin/zelto/runtime/tool_runtime.hpp"
#include "kl/runtime/runtime.hpp"

namespace zelto::cli {

/// The labels that say where the key came from.
inline constexpr std::string_view kKeyFromEnvLabel = "AI key from AI_API_KEY";
inline constexpr std::string_view kKeyFromKeychainLabel = "AI key from the keychain";
inline constexpr std::string_view kNoKeyLocalHostLabel = "no AI key (AI_HOST is on this computer)";

/// What the choice reads besides the environment.
struct AiKeySeams {
  std::shared_ptr<ToolSecretStore> secrets;
  /// Where the relay's session reads run, so that no thread driving tasks waits on the
  /// keyring.
  std::shared_ptr<ovik_kl::engine::BlockingPool> blocking;
};

/// None with `keyless` (nothing read), or when no provider can be configured; else the
/// client and "<key label>, <provider description>". In order: `AI_API_KEY` (set and not
/// empty), else the keychain's key (after `read_ai_account`); with a key, `AI_HOST` (not
/// blank) names the server, else the stored AI service does; without a key only an
/// `AI_HOST` on this computer gives a client, without a key. The relay gets the cloud
/// address of `cloud_auth_url(production)`. Keychain and configuration problems are
/// printed on `output`'s standard error, under `--quiet` too. Blocks on the keyring; runs
/// on the blocking pool.
std::optional<ResolvedModel> resolve_ai_key(const AiKeySeams& seams, bool keyless, bool production, Output& output);

/// `resolve_ai_key` over the process's secret store and `runtime`'s blocking pool, in the
/// form the open job takes. `runtime` must outlive every client it builds (the run's
/// runtime outlives the engine).
AiKeyResolver ai_key_resolver(ToolRuntime& runtime);

}  // namespace zelto::cli
