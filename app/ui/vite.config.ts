import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// One page per window. The shell serves dist/ from memory: pages at the top, scripts and
// stylesheets under assets/ named by module and content hash.
const pages = {
  main: "index.html",
  prompt: "prompt.html",
  popover: "popover.html",
  widget: "widget.html",
  onboarding: "onboarding.html",
  upgrade: "upgrade.html",
};

export default defineConfig({
  plugins: [react()],
  // The build's commit, fixed when the pages are built (CMake passes the engine's).
  define: { __TOLVEK_BUILD_COMMIT__: JSON.stringify(process.env.TOLVEK_BUILD_COMMIT || "unknown") },
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    // Every page loads from the shell's own scheme; no inline script may be needed.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      input: pages,
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}", "test/**/*.test.{ts,tsx}"],
    environment: "node",
    // Some tests start real child processes (the fake engine); on a loaded two-core
    // machine that alone can take seconds.
    testTimeout: 30000,
  },
});
