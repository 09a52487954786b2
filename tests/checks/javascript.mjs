// The JavaScript the program carries reads as JavaScript: every module of the web client (dist/)
// parses as an ES module whose imports name files that exist and exports that they have, the bridge
// script parses as the classic script that WebKit injects, and esbuild finds nothing to warn about in
// any of them. Nothing is run: modules are linked, never evaluated.
//
// Usage: node --experimental-vm-modules --no-warnings javascript.mjs SOURCE_DIR [ESBUILD]
// Prints each fault as "file[:line]: what" and exits 1 (V8 gives no line for a module's faults; the
// esbuild pass, left out without ESBUILD, shows where they are).
import { spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import vm from "node:vm";

const [source, esbuild] = process.argv.slice(2);
if (!source) {
  console.error("usage: javascript.mjs SOURCE_DIR [ESBUILD]");
  process.exit(2);
}
const root = resolve(source);
// The page-side bridge is injected into each page as a script, not loaded as a module.
const SCRIPTS = ["src/platform/bridge/ipc_bridge.js"];
const MODULE_FOLDERS = ["dist"];

const faults = [];
const fault = (file, line, what) => faults.push(`${relative(root, file)}${line ? `:${line}` : ""}: ${what}`);

function filesUnder(folder) {
  const out = [];
  for (const name of readdirSync(folder).sort()) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) out.push(...filesUnder(path));
    else if (/\.m?js$/.test(name)) out.push(path);
  }
  return out;
}

// The line a script's syntax error points at: its stack begins with "file:line".
function errorLine(error) {
  const match = /:(\d+)$/.exec(String(error.stack).split("\n")[0]);
  return match ? Number(match[1]) : null;
}

const modules = MODULE_FOLDERS.flatMap((folder) => filesUnder(join(root, folder)));
const scripts = SCRIPTS.map((file) => join(root, file));
if (modules.length === 0) fault(join(root, MODULE_FOLDERS[0]), null, "no JavaScript module found");

for (const file of scripts) {
  try {
    new vm.Script(readFileSync(file, "utf8"), { filename: file });
  } catch (error) {
    fault(file, errorLine(error), error.message);
  }
}

// Each module parsed once; an import is linked to the parsed module of the file it names.
const parsed = new Map();
const context = vm.createContext({});
for (const file of modules) {
  try {
    parsed.set(file, new vm.SourceTextModule(readFileSync(file, "utf8"), { identifier: file, context }));
  } catch (error) {
    fault(file, null, error.message);
  }
}

class Unlinked extends Error {}

async function linker(specifier, referrer) {
  const from = referrer.identifier;
  if (!specifier.startsWith("./") && !specifier.startsWith("../") && !specifier.startsWith("/")) {
    fault(from, null, `imports "${specifier}", which is not a file of the web client`);
    throw new Unlinked();
  }
  const target = specifier.startsWith("/") ? join(root, MODULE_FOLDERS[0], specifier) : resolve(dirname(from), specifier);
  const module = parsed.get(target);
  if (!module) {
    fault(from, null, `imports "${specifier}", which ${modules.includes(target) ? "does not parse" : "does not exist"}`);
    throw new Unlinked();
  }
  return module;
}

for (const [file, module] of parsed) {
  try {
    // Linking binds every import to its export without running any code.
    if (module.status === "unlinked") await module.link(linker);
  } catch (error) {
    if (!(error instanceof Unlinked)) fault(file, null, error.message);
  }
}

// esbuild's warnings (duplicate keys, comparisons that are always false, ...) over every file.
if (esbuild) {
  const out = mkdtempSync(join(tmpdir(), "javascript-check-"));
  try {
    const run = spawnSync(esbuild, [...modules, ...scripts, "--bundle", "--format=esm", "--log-level=warning",
      "--color=false", `--outdir=${out}`, `--outbase=${root}`], { encoding: "utf8" });
    const said = `${run.stdout ?? ""}${run.stderr ?? ""}`.trim();
    if (run.status !== 0 || said) faults.push(`esbuild (exit ${run.status}):\n${said || run.error}`);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

for (const line of faults) console.log(line);
console.log(`${modules.length + scripts.length} JavaScript files checked, ${faults.length} faults`);
process.exit(faults.length ? 1 : 0);
