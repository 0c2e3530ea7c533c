#include "app/src/shell/app_link.hpp"

namespace zelto::shell {

std::shared_ptr<AppLink> app_link(const webshell::App& app) {
  if (auto link = app.states().try_get<AppLink>()) return link;
  // A racing first registration wins; both callers then answer the managed one.
  app.manage(std::make_shared<AppLink>(app));
  return app.states().try_get<AppLink>();
}

}  // namespace zelto::shell
