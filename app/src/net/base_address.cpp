/*
 * Joins a base address and a path as plain text: a base that is empty or made only of slashes
 * leaves just the path.
 */
#include "app/src/net/base_address.hpp"

namespace zelto::net {

std::string_view without_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base;
}

std::string join_base_and_path(std::string_view base, std::string_view path) {
  std::string address(without_trailing_slashes(base));
  address += path;
  return address;
}

}  // namespace zelto::net
