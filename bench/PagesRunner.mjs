// Runs a page benchmark through the pages' own build tool, so the modules it measures load as
// they do in the application (TypeScript, migration files). The build tool is one of the
// pages' packages: `npm ci` in app/ui installs them.
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const benches = dirname(fileURLToPath(import.meta.url));
const pages = join(benches, "..", "app", "ui");

/** Loads `file` (a path under bench/) and awaits its `main`; `name` labels the error. */
export async function runPagesBench(file, name) {
  const require = createRequire(join(pages, "package.json"));
  let vite;
  try {
    vite = require.resolve("vite");
  } catch {
    console.error(`${name}: the pages' packages are not installed; run \`npm ci\` in app/ui first.`);
    process.exit(1);
  }
  const { runnerImport } = await import(pathToFileURL(vite).href);
  const { module } = await runnerImport(file, {
    root: pages,
    configFile: false,
    logLevel: "error",
    server: { fs: { allow: [join(benches, "..")] } },
  });
  await module.main();
}
