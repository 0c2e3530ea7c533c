/*
 * Each call builds a separate HTTP platform and hands it out under shared ownership.
 */
#include "app/src/telemetry/model_http_platform.hpp"

#include <string>

namespace zelto::telemetry {

std::shared_ptr<runner::HttpPlatform> model_http_platform(std::string_view base) {
  return std::make_shared<runner::HttpPlatform>(runner::new_http_platform(std::string(base)));
}

}  // namespace zelto::telemetry
