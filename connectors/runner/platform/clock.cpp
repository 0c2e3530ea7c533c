#include "connectors/runner/platform/clock.hpp"

#include "kl/js/date.hpp"

namespace zelto::runner {

std::string iso_time_from_ms(std::int64_t ms) {
  auto text = ovik_kl::js::js_iso_string(ms);
  return text ? std::move(*text) : std::string{};
}

}  // namespace zelto::runner
