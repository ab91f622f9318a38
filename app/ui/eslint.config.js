// Lint for the pages: TypeScript's recommended rules, and the one boundary the views keep:
// a component file draws and reacts, while the library (db/) and the shell (host/) are
// reached through the stores and controllers beside it.
import tseslint from "typescript-eslint";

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
    // The main window's frame and its start-up still reach the library and the shell's
    // events themselves.
    files: ["src/main/AppShell.tsx", "src/main/MainPage.tsx"],
    rules: { "no-restricted-imports": "off" },
  },
);
