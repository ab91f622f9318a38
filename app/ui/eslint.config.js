// Lint for the pages: TypeScript's recommended rules, and the one boundary the views keep:
// a component file draws and reacts, while the library (db/) and the shell (host/) are
// reached through the stores and controllers beside it; and no module of the pages imports
// itself back through others.
import tseslint from "typescript-eslint";
import noImportCircles from "./lint/noImportCircles.js";

export default tseslint.config(
  { ignores: ["node_modules/**", "dist/**"] },
  ...tseslint.configs.recommended,
  {
    rules: {
      // A leading underscore marks a value left unused on purpose; the rest of an object
      // after naming the fields to leave out is the point of the destructuring.
      "@typescript-eslint/no-unused-vars": [
        "error",
        { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrorsIgnorePattern: "^_", ignoreRestSiblings: true },
      ],
    },
  },
  {
    // A page unit stays readable in one sitting: a file up to 500 lines, a component (or
    // any other function) up to 300.
    files: ["src/**"],
    ignores: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    rules: {
      "max-lines": ["error", { max: 500 }],
      "max-lines-per-function": ["error", { max: 300 }],
    },
  },
  {
    // The pages' modules form layers: none reaches itself again through its imports.
    files: ["src/**"],
    plugins: { tolvek: { rules: { "no-import-circles": noImportCircles } } },
    rules: { "tolvek/no-import-circles": "error" },
  },
  {
    // Tests read raw rows and fake the shell's loose answers.
    files: ["test/**"],
    rules: { "@typescript-eslint/no-explicit-any": "off" },
  },
  {
    files: ["src/**/*.tsx"],
    ignores: ["src/**/*.test.tsx"],
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            {
              regex: "^(\\.\\./)+(db|host)(/|$)",
              message: "Views reach the library and the shell through a store or controller.",
            },
          ],
        },
      ],
    },
  },
  {
    // Buttons come from the one button component, which gives them their face and keeps
    // them out of form submission unless asked.
    files: ["src/**/*.tsx"],
    ignores: ["src/ui/**", "src/**/*.test.tsx"],
    rules: {
      "no-restricted-syntax": [
        "error",
        {
          selector: "JSXOpeningElement[name.name='button']",
          message: "Use Button from ui/Button (variant \"bare\" when the class draws the whole face).",
        },
      ],
    },
  },
);
