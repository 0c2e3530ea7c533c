// A FakeShell installed as the page's `__ZELTO__` when this module is evaluated. Import
// it before any page module: the bridge reads whether a shell is there once, at load.

import { FakeShell } from "./fake-shell";

export const shell = new FakeShell().install();
