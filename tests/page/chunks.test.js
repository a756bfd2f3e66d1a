import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath, pathToFileURL } from "node:url";

const pageDir = fileURLToPath(new URL("../../page/", import.meta.url));
const { build } = await import(pathToFileURL(createRequire(join(pageDir, "package.json")).resolve("vite")));

// Builds a small page that uses the service layer as the page does, and
// answers Vite's output chunks.
async function buildWith(source) {
  const dir = mkdtempSync(join(tmpdir(), "velorin-chunks-"));
  try {
    const entry = join(dir, "entry.js");
    writeFileSync(entry, source);
    const result = await build({
      configFile: false,
      root: pageDir,
      logLevel: "silent",
      build: { write: false, target: "es2022", modulePreload: { polyfill: false }, rollupOptions: { input: entry } },
    });
    return (Array.isArray(result) ? result : [result]).flatMap((r) => r.output).filter((o) => o.type === "chunk");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("the updater and process modules are page files of their own", async () => {
  const services = join(pageDir, "src/services.js");
  const chunks = await buildWith(
    `import { hasNativeBridge, loadUpdater, loadProcess } from ${JSON.stringify(services)};\n` +
      `if (hasNativeBridge) document.body.onclick = async () => {\n` +
      `  const update = await (await loadUpdater()).check();\n` +
      `  if (update) await update.downloadAndInstall(() => {});\n` +
      `  await (await loadProcess()).restart();\n` +
      `};\n`,
  );
  const entry = chunks.find((c) => c.isEntry);
  const own = (name) => chunks.find((c) => c.isDynamicEntry && c.facadeModuleId?.endsWith(`/src/${name}`));
  const updater = own("updater.js");
  const processChunk = own("process.js");
  assert.ok(updater && processChunk, `chunks: ${chunks.map((c) => c.fileName).join(", ")}`);
  assert.notEqual(updater.fileName, processChunk.fileName);
  assert.match(updater.code, /plugin:updater\|check/);
  assert.match(processChunk.code, /plugin:process\|restart/);
  // Loaded on first use: the page script itself holds neither.
  assert.doesNotMatch(entry.code, /plugin:updater\|/);
  assert.doesNotMatch(entry.code, /plugin:process\|/);
  for (const chunk of [updater, processChunk]) {
    const name = chunk.fileName.split("/").pop();
    assert.ok(entry.code.includes(`import(\`./${name}\`)`) || entry.code.includes(`import("./${name}")`), name);
  }
});
