#pragma once
// The local zone of a test: TZ set for as long as the object lives, and the previous
// value (or its absence) put back afterwards.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace ovik_kl::js::testing {

class LocalZone {
 public:
  LocalZone() {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  explicit LocalZone(const char* tz) : LocalZone() { use(tz); }
  ~LocalZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

  static void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace ovik_kl::js::testing
