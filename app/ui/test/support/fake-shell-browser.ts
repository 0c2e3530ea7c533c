// The browser build of FakeShell (npm run build:fake-shell): installs one shell before
// the page's scripts run and leaves it at `window.__fakeShell` for the test to script.

import { FakeShell } from "./fake-shell";

(globalThis as { __fakeShell?: FakeShell }).__fakeShell = new FakeShell().install();
