#pragma once
// The HTTP platform the knowledge-layer host's model clients are built on.

#include <memory>
#include <string_view>

#include "connectors/runner/platform/http_platform.hpp"

namespace zelto::telemetry {

/// A new shared HTTP platform made from a copy of `base` (`new_http_platform`).
std::shared_ptr<runner::HttpPlatform> model_http_platform(std::string_view base);

}  // namespace zelto::telemetry
