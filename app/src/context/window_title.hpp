#pragma once
// The window and tray title made from the product name and the context description.

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace zelto::context {

/// The product name alone when the description's kind is "production"; otherwise the
/// name, " — " and the context's details: the label for the own data; for a simulated
/// context the label without a leading "sim:", then " (seat " + seat + ", " + the
/// recorded moment in `utc_minute_text`'s form + ")".
std::string compose_window_title(std::string_view product_name, const boost::json::object& description);

}  // namespace zelto::context
