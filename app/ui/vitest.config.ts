import vue from "@vitejs/plugin-vue";
import { configDefaults, defineConfig } from "vitest/config";

// The rules read the local calendar, so every run pins a zone that has DST; the CI
// script runs the suite a second time under another one. A zone given from outside wins.
process.env.TZ ??= "Europe/Berlin";

export default defineConfig({
  plugins: [vue()],
  test: {
    // A test that needs the DOM asks for happy-dom itself (`// @vitest-environment happy-dom`).
    environment: "node",
    include: ["test/**/*.test.ts"],
    // The browser tests under test/e2e run in chromium against a page host, not here.
    exclude: [...configDefaults.exclude, "test/e2e/**"],
    // The machine the suite runs on is shared; a slow moment must not read as a failure.
    testTimeout: 30_000,
    benchmark: {
      include: ["bench/**/*.bench.ts"],
    },
  },
});
