// Lint for the UI: rules that catch real faults (TypeScript's recommended
// set, React's hook rules, import cycles). Layout is left to the code's own
// style.
import js from "@eslint/js";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    languageOptions: { globals: globals.browser },
    extends: [reactHooks.configs.flat.recommended],
    plugins: { "import-x": importX },
    settings: {
      "import-x/extensions": [".ts", ".tsx"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx"] })],
    },
    rules: {
      // Modules that import each other, even for types only, cannot be read
      // or tested one at a time.
      "import-x/no-cycle": ["error", { includeTypes: true }],
    },
  },
  {
    // Screens and components reach the app through the controllers in
    // state/, which own the calls (lib/commands.ts).
    files: ["src/components/**/*.{ts,tsx}", "src/screens/**/*.{ts,tsx}", "src/main.tsx"],
    rules: {
      "no-restricted-syntax": [
        "error",
        {
          selector: "CallExpression[callee.property.name='call'][callee.object.name=/^(desktop|bridge)$/]",
          message: "Call the app through a controller in state/.",
        },
        {
          selector: "CallExpression[callee.property.name='call'][callee.object.property.name=/^(desktop|bridge)$/]",
          message: "Call the app through a controller in state/.",
        },
      ],
    },
  },
  {
    // Tests run in Node; the functions they hand to the page run in Chromium.
    files: ["e2e/**/*.mjs"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
  {
    files: ["vite.config.ts", "eslint.config.js"],
    languageOptions: { globals: globals.node },
  },
);
