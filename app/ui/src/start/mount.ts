// The real start-up options: the application with its store library, router and
// error reporting, and the two small screens of the account wait, all mounted into
// the document's "app" element.

import { createPinia } from "pinia";
import { createApp, h, type App as VueApp } from "vue";
import type { Router } from "vue-router";
import App from "../App.vue";
import { startAiReconcile } from "../ai/connection";
import { setupErrorReporting } from "../errors/reporting";
import { createPageRouter, watchBriefingReady } from "../router/routes";
import AccountWait from "../screens/AccountWait.vue";
import { watchKeyringUnavailable } from "../session/keyring";
import { watchUpdater } from "../updater/updater";
import { startFocusSync } from "./focus-sync";
import type { StartOptions } from "./start-page";
import { watchSources } from "./watch-sources";

export interface MountedPage {
  app: VueApp | null;
  router: Router | null;
}

export function pageStartOptions(target = "#app"): StartOptions & { page: MountedPage } {
  const page: MountedPage = { app: null, router: null };
  const withRouter = (run: (router: Router) => void) => () => {
    if (page.router !== null) run(page.router);
  };
  return {
    page,
    showAccountWait: () => {
      const wait = createApp(AccountWait);
      wait.mount(target);
      return () => wait.unmount();
    },
    showAccountFailure: (reason) => {
      createApp({ render: () => h(AccountWait, { reason }) }).mount(target);
    },
    mount: () => {
      const app = createApp(App);
      const router = createPageRouter();
      app.use(createPinia());
      app.use(router);
      setupErrorReporting(app, router);
      app.mount(target);
      page.app = app;
      page.router = router;
    },
    loops: {
      claims: startAiReconcile,
      sources: watchSources,
      briefing: withRouter(watchBriefingReady),
      updater: withRouter(watchUpdater),
      keyring: withRouter(watchKeyringUnavailable),
      focusSync: () => startFocusSync(),
    },
  };
}
