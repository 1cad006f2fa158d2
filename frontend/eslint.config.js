// Lint for the interface: TypeScript's recommended rules, the rules of hooks,
// and the direction of imports (no cycles; shared code never reaches into
// screens or features).
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";
import importPlugin from "eslint-plugin-import";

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
    // Shared code flows down: lib/ and store/ import no feature and no screen.
    files: ["src/**/*.{ts,tsx}"],
    rules: {
      "import/no-restricted-paths": [
        "error",
        {
          zones: [
            { target: "./src/lib", from: ["./src/features", "./src/components", "./src/hooks", "./src/App.tsx"] },
            { target: "./src/store", from: ["./src/components", "./src/hooks", "./src/App.tsx"] },
          ],
        },
      ],
    },
  },
);
