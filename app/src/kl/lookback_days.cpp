#include "app/src/kl/lookback_days.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "app/src/kl/kl_env.hpp"
#include "kl/core/trace.hpp"
#include "kl/js/quoted_literal.hpp"
#include "kl/js/stringify.hpp"

namespace zelto::kl {

namespace {

// An optional sign, then one or more digits and nothing else; none on overflow.
std::optional<std::int64_t> lookback_integer(std::string_view text) {
  text = trim_white_space(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

bool lookback_in_range(std::int64_t days) { return days >= 1 && days <= static_cast<std::int64_t>(kMaxLookbackDays); }

// A fraction is no integer, even a whole one (14.0): the file must say what it means.
std::optional<std::int64_t> configured_integer(const boost::json::value& value) {
  if (value.is_string()) return lookback_integer(std::string_view(value.get_string()));
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64()) {
    const std::uint64_t big = value.get_uint64();
    if (big > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(big);
  }
  return std::nullopt;
}

}  // namespace

void log_lookback_warning(std::string_view sentence) {
  ovik_kl::tracing_logger(kLookbackLogTarget)
      ->log(spdlog::level::warn, spdlog::string_view_t(sentence.data(), sentence.size()));
}

std::uint32_t configured_lookback_days(const std::optional<std::string>& environment,
                                       const std::optional<boost::json::value>& configured,
                                       const LookbackWarning& warn) {
  if (environment) {
    if (auto days = lookback_integer(*environment); days && lookback_in_range(*days)) {
      return static_cast<std::uint32_t>(*days);
    }
    warn(fmt::format("{} env var {} is not an integer from 1 to {}; ignoring it", kLookbackDaysVariable,
                     ovik_kl::js::quoted_literal(*environment), kMaxLookbackDays));
  }
  if (!configured) return kDefaultLookbackDays;
  if (auto days = configured_integer(*configured); days && lookback_in_range(*days)) {
    return static_cast<std::uint32_t>(*days);
  }
  // JSON text as the page and the file would show it: a configured 14.0 reads 14.
  warn(fmt::format("gate.config.json {} {} is not an integer from 1 to {}; using the default {}",
                   kLookbackDaysVariable, ovik_kl::js::js_stringify(*configured), kMaxLookbackDays,
                   kDefaultLookbackDays));
  return kDefaultLookbackDays;
}

}  // namespace zelto::kl
