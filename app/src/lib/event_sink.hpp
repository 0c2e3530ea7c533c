#pragma once
// What the layers below the shell may ask of the web page's event channel: send one
// named event with a JSON payload (or null) to every web view of the program. The shell
// implements it; the layers below reach the page through nothing else.

#include <expected>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace zelto::lib {

class EventSink {
 public:
  virtual ~EventSink() = default;

  /// Sends `name` with `payload` (a null value for no payload); the failure is the
  /// channel's error text. May be called from any thread.
  virtual std::expected<void, std::string> emit(std::string_view name, const boost::json::value& payload) = 0;
};

}  // namespace zelto::lib
