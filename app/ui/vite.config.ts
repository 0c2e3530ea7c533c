import vue from "@vitejs/plugin-vue";
import { defineConfig } from "vite";

// The desktop program embeds the built page and serves it under a strict content
// security policy that admits one script by its hash, so the build yields exactly one
// script, one style sheet, the logo and the favicon (scripts/check-dist.mjs holds it).
// Single-file components are compiled here, and "vue" resolves to its runtime-only
// build: nothing compiles a template in the page, so nothing needs `new Function`.
export default defineConfig({
  plugins: [vue()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    cssCodeSplit: false,
    modulePreload: false,
    // Every asset stays a file of its own: an inlined data URL is not what the policy expects.
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/onb-onboarding-[hash].js",
        assetFileNames: (asset) => {
          const name = asset.names[0] ?? "";
          if (name.endsWith(".css")) return "assets/onb-onboarding-[hash][extname]";
          if (name.endsWith(".png")) return "assets/onb-logo-[hash][extname]";
          return "assets/[name]-[hash][extname]";
        },
      },
    },
  },
});
