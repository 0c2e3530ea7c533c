// The embedded page's request handler for the page's script (a decode anew into a buffer
// of the plain size, the fallbacks and the headers) against a bare Brotli decode of the
// same stream into a buffer made once; and the policy header of the page against
// concatenating its ten directive texts. The names carry the script's plain size.

#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/src/lib/app_configs.hpp"
#include "app/src/webui/app_configuration.hpp"
#include "app/src/webui/embedded_assets.hpp"

namespace {

using zelto::webui::CspDirectives;
using zelto::webui::EmbeddedAssetSet;

std::string page_script_path() {
  for (const auto& [path, stored] : zelto::webui::embedded_web_assets().assets) {
    if (path.ends_with(".js")) return path;
  }
  return {};
}

CspDirectives page_policy() {
  auto record = zelto::webui::read_config_record(zelto::lib::production_app_config());
  return record ? record->app.security.csp : CspDirectives{};
}

void get_asset_of_the_script(benchmark::State& state) {
  const EmbeddedAssetSet& set = zelto::webui::embedded_web_assets();
  const std::string path = page_script_path();
  const std::optional<CspDirectives> policy = page_policy();
  for (auto _ : state) {
    zelto::webui::AssetAnswer answer = zelto::webui::get_asset(set, policy, path, "zelto-app://localhost");
    benchmark::DoNotOptimize(answer.body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * set.plain_sizes.at(path)));
}

void bare_decode_of_the_script(benchmark::State& state) {
  const EmbeddedAssetSet& set = zelto::webui::embedded_web_assets();
  const std::string path = page_script_path();
  const std::span<const std::uint8_t> stream = set.assets.at(path);
  std::vector<std::uint8_t> plain(set.plain_sizes.at(path));
  for (auto _ : state) {
    std::size_t written = plain.size();
    if (BrotliDecoderDecompress(stream.size(), stream.data(), &written, plain.data()) != BROTLI_DECODER_RESULT_SUCCESS) {
      state.SkipWithError("the script's stream does not decode");
      break;
    }
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * plain.size()));
}

void csp_header_of_the_page(benchmark::State& state) {
  const CspDirectives policy = page_policy();
  const std::vector<zelto::webui::CspHash> hashes = zelto::webui::embedded_web_assets().csp_hashes("/index.html");
  for (auto _ : state) {
    std::string header = zelto::webui::csp_header(policy, hashes);
    benchmark::DoNotOptimize(header.data());
  }
}

void concatenation_of_ten_directives(benchmark::State& state) {
  const CspDirectives policy = page_policy();
  const std::vector<zelto::webui::CspHash> hashes = zelto::webui::embedded_web_assets().csp_hashes("/index.html");
  std::vector<std::string> texts;
  for (const auto& [name, sources] : policy) {
    std::string text = name + " " + sources;
    if (name == "script-src") {
      for (const auto& hash : hashes) text += " " + hash.source;
    }
    texts.push_back(std::move(text));
  }
  for (auto _ : state) {
    std::string header;
    for (const std::string& text : texts) {
      if (!header.empty()) header += "; ";
      header += text;
    }
    benchmark::DoNotOptimize(header.data());
  }
}

[[maybe_unused]] const bool registered = [] {
  const std::string path = page_script_path();
  const auto size = zelto::webui::embedded_web_assets().plain_sizes.find(path);
  const std::string bytes =
      std::to_string(size == zelto::webui::embedded_web_assets().plain_sizes.end() ? 0 : size->second);
  benchmark::RegisterBenchmark(("webui_get_asset/script_" + bytes + "_bytes").c_str(), get_asset_of_the_script);
  benchmark::RegisterBenchmark(("webui_bare_brotli_decode/script_" + bytes + "_bytes").c_str(),
                               bare_decode_of_the_script);
  benchmark::RegisterBenchmark("webui_csp_header/ten_directives", csp_header_of_the_page);
  benchmark::RegisterBenchmark("webui_concatenate/ten_directives", concatenation_of_ten_directives);
  return true;
}();

}  // namespace
