/*
 * Builds the title by branching on the description's "kind", reading its fields leniently so that
 * a missing one still leaves a title.
 */
#include "app/src/context/window_title.hpp"

#include <boost/json/value.hpp>

#include "app/src/context/utc_minute_text.hpp"

namespace zelto::context {
namespace {

// A key that is absent or not a string gives empty text. Otherwise the result is a view into
// `description`, which must outlive it.
std::string_view description_text(const boost::json::object& description, std::string_view key) {
  const auto* found = description.if_contains(key);
  if (found == nullptr || !found->is_string()) return {};
  return found->get_string();
}

}  // namespace

std::string compose_window_title(std::string_view product_name, const boost::json::object& description) {
  const std::string_view kind = description_text(description, "kind");
  std::string title(product_name);
  if (kind == "production") return title;
  title += " \xe2\x80\x94 ";  // space, U+2014 EM DASH, space
  std::string_view label = description_text(description, "label");
  if (kind != "sim") {
    title += label;
    return title;
  }
  // "sim:demo" shows as "demo"; the prefix is case-sensitive and comes off once.
  if (label.starts_with("sim:")) label.remove_prefix(4);
  title += label;
  title += " (seat ";
  title += description_text(description, "seat");
  title += ", ";
  title += utc_minute_text(description_text(description, "as_of_iso"));
  title += ")";
  return title;
}

}  // namespace zelto::context
