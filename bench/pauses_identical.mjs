// Stamps each PDF named on the command line twice with the worker's own code,
// pdf-lib's pauses on and off, and tells whether the two copies are the same
// bytes. The clock is held still: pdf-lib writes the time into each copy.
// Run by bench/pauses_identical.py.

import { createRequire } from "node:module";
import { readFileSync } from "node:fs";

const require = createRequire(import.meta.url);
globalThis.PDFLib = require("../page/node_modules/pdf-lib/dist/pdf-lib.min.js");
const { pausesOff, pausesOn, stampDocument } = await import("../page/src/stamp-document.js");

const RealDate = Date;
const still = RealDate.UTC(2026, 0, 5, 9, 30);
globalThis.Date = class extends RealDate {
  constructor(...args) {
    super(...(args.length ? args : [still]));
  }
};

// A ring of colour with soft edges: every alpha from 0 to 255 occurs.
function stampPixels(side) {
  const rgba = new Uint8Array(side * side * 4);
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) {
      const d = Math.hypot(x - side / 2, y - side / 2) / (side / 2);
      const k = (y * side + x) * 4;
      rgba.set([200, 30, 30, Math.max(0, Math.min(255, Math.round(255 * (1 - Math.abs(d - 0.8) * 8))))], k);
    }
  }
  return { width: side, height: side, rgba };
}

// The ring as the frame, a box of it as the number.
const ring = stampPixels(800);
const box = { x: 300, y: 420, width: 200, height: 90 };
const numberPixels = new Uint8Array(box.width * box.height * 4);
for (let y = 0; y < box.height; y++) {
  numberPixels.set(ring.rgba.subarray(((box.y + y) * 800 + box.x) * 4, ((box.y + y) * 800 + box.x + box.width) * 4),
    y * box.width * 4);
}
const stamp = { frame: { key: "ring", ...ring }, number: { ...box, rgba: numberPixels } };
let differing = 0;
for (const path of process.argv.slice(2)) {
  const content = new Uint8Array(readFileSync(path));
  const job = { size: { width: 108, height: 108 }, pos: { x: 0.78, y: 0.08 }, stamp };
  const runs = [];
  for (const pauses of [pausesOn, pausesOff]) {
    const t0 = performance.now();
    try {
      const bytes = await stampDocument(content.slice(), job, pauses);
      runs.push({ bytes, ms: performance.now() - t0 });
    } catch (error) {
      runs.push({ refused: String(error?.message ?? error), ms: performance.now() - t0 });
    }
  }
  const [on, off] = runs;
  // A document refused both ways must be refused for the same reason.
  const same = on.bytes && off.bytes
    ? on.bytes.length === off.bytes.length && on.bytes.every((b, i) => b === off.bytes[i])
    : !on.bytes && !off.bytes && on.refused === off.refused;
  if (!same) differing += 1;
  console.log(JSON.stringify({
    path, bytes: content.length, same, stampedBytes: off.bytes?.length ?? null, refused: off.refused ?? null,
    pausesOnMs: Math.round(on.ms), pausesOffMs: Math.round(off.ms),
  }));
}
process.exitCode = differing ? 1 : 0;
