/*
 * Lists the embedded page scripts in load order, core first because the others attach to the
 * object it defines.
 */
#include "app/src/webui/page_scripts.hpp"

namespace zelto::webui {

std::vector<std::string_view> global_page_scripts() {
  return {detail::core_page_script(),         detail::deep_link_page_script(), detail::http_page_script(),
          detail::log_page_script(),          detail::notification_page_script(), detail::opener_page_script(),
          detail::updater_page_script()};
}

}  // namespace zelto::webui
