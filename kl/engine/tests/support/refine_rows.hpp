#pragma once
// The article and source-fact payloads the refine cycle's engine tests seed: an article
// of one source file with no facts, and a source fact holding one text.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ovik_kl::engine::testing {

inline std::string refine_article_payload(std::string_view slug, std::string_view file) {
  return fmt::format(R"({{"slug":"{}","title":"T","tldr":"","facts":[],"tags":[],"article":"","source_files":["{}"],)"
                     R"("fact_count":0,"grounded_fact_count":0,"size_bytes":0,"worker_provider":"p"}})",
                     slug, file);
}

inline std::string refine_source_payload(std::string_view content) {
  return fmt::format(R"({{"file":"f","corpus_sha":"c","content":"{}","sha256":"s","bytes":1,"lines":1}})", content);
}

}  // namespace ovik_kl::engine::testing
