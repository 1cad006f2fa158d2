import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// One version for the whole application: the repository's VERSION file, also
// read by the host's build for its identity.
const version = readFileSync(fileURLToPath(new URL("../VERSION", import.meta.url)), "utf8").trim();

// Where the page reads the update manifest when it runs outside the host; the
// host reads the same address on its own side. A build setting.
const updateManifestUrl =
  process.env.KIV_UPDATE_MANIFEST_URL || "https://updates.kiv.example/release/update.json";

export default defineConfig({
  // Relative asset paths: the host serves the build from kiv://localhost/,
  // the browser tests from a plain HTTP server.
  base: "./",
  esbuild: { jsx: "automatic" },
  define: {
    __APP_VERSION__: JSON.stringify(version),
    __UPDATE_MANIFEST_URL__: JSON.stringify(updateManifestUrl),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // WebKitGTK 2.40+ and current Chromium both run this.
    target: "es2020",
    rollupOptions: {
      // lucide-react marks its modules "use client", which means nothing here.
      onwarn(warning, warn) {
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // Whole-page tests render the full main screen in jsdom; on a loaded
    // machine one can take several seconds without anything being wrong.
    testTimeout: 30_000,
    setupFiles: ["tests/setup.ts"],
  },
});
