#pragma once
// The shell's global page scripts: the texts the shell adds to every page it loads, at
// document start and in this order. The first defines the page's global object
// window.__ZELTO__ (the core invoke, events, channels and the thin shell interfaces); the
// other six attach their plug-in's interface to it, read-only, and do nothing without it.
// The texts are the files of page_scripts/, embedded at build time.

#include <string_view>
#include <vector>

namespace zelto::webui {

/// The seven scripts in order: core, deep links, HTTP, logging, notifications, opener,
/// updates.
std::vector<std::string_view> global_page_scripts();

namespace detail {
// Written by the build from page_scripts/<name>.js.
std::string_view core_page_script();
std::string_view deep_link_page_script();
std::string_view http_page_script();
std::string_view log_page_script();
std::string_view notification_page_script();
std::string_view opener_page_script();
std::string_view updater_page_script();
}  // namespace detail

}  // namespace zelto::webui
