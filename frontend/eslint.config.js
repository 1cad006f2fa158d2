// Lint for the interface: TypeScript's recommended rules, the rules of hooks,
// and the direction of imports (no cycles; shared code never reaches into
// screens or features, features never into each other).
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import importPlugin from "eslint-plugin-import";
import { readdirSync } from "node:fs";
import { URL } from "node:url";

const FEATURES = readdirSync(new URL("./src/features", import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "e2e/", "public/"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}", "tests/**/*.{ts,tsx}", "vite.config.ts"],
    plugins: { "react-hooks": reactHooks, import: importPlugin },
    settings: { "import/resolver": { typescript: { project: "./tsconfig.json" } } },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "warn",
      "import/no-cycle": "error",
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
  {
    // Scripts run by Node.js.
    files: ["**/*.mjs"],
    languageOptions: { globals: { Buffer: "readonly", process: "readonly", console: "readonly" } },
  },
  {
    // Imports flow down: screens compose features; features build on lib/,
    // store/ and the shared widgets in components/; lib/ imports none of them.
    files: ["src/**/*.{ts,tsx}"],
    rules: {
      "import/no-restricted-paths": [
        "error",
        {
          zones: [
            { target: "./src/lib", from: ["./src/features", "./src/components", "./src/screens", "./src/App.tsx"] },
            { target: "./src/store", from: ["./src/components", "./src/screens", "./src/App.tsx"] },
            // Small shared widgets know nothing of the features or screens they sit in.
            { target: "./src/components", from: ["./src/features", "./src/screens", "./src/App.tsx"] },
            // A feature imports lib/, store/, the shared widgets and its own folder.
            ...FEATURES.map((feature) => ({
              target: `./src/features/${feature}`,
              from: ["./src/features", "./src/screens", "./src/App.tsx"],
              except: [`./${feature}`],
            })),
          ],
        },
      ],
    },
  },
);
