#include "kl/d2/follow_up/follow_up_services.hpp"

#include "kl/d2/follow_up/read_services.hpp"
#include "kl/d2/read/read_driver.hpp"

namespace ovik_kl::d2 {

std::shared_ptr<const FollowUpOperations> program_follow_up_operations() {
  auto operations = std::make_shared<FollowUpOperations>();
  operations->start_read = start_read_operation(make_read_operations());
  return operations;
}

}  // namespace ovik_kl::d2
