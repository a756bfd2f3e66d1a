import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createRequire } from "node:module";
import { inflateSync } from "node:zlib";

const require = createRequire(import.meta.url);
// The build the worker loads.
globalThis.PDFLib = require("../../page/node_modules/pdf-lib/dist/pdf-lib.min.js");
const { failureKinds, failureRecord, pausesOff, pausesOn, stampDocument } = await import("../../page/src/stamp-document.js");
const { StampRefused, StamperStopped, stampFailureReason } = await import("../../page/src/stamper.js");
const { contentProblem, reasons } = await import("../../page/src/outcomes.js");
const { PDFDocument, PDFName, PDFRawStream } = globalThis.PDFLib;

const fixture = (name) => new Uint8Array(readFileSync(new URL(`../fixtures/pdf/${name}`, import.meta.url)));
const work = mkdtempSync(join(tmpdir(), "velorin-stamp-document-"));

// Six pixels, each channel of each its own value, alpha from clear to opaque.
const pixels = {
  width: 3,
  height: 2,
  rgba: Uint8Array.from([
    10, 20, 30, 0, 40, 50, 60, 1, 70, 80, 90, 127,
    100, 110, 120, 128, 130, 140, 150, 254, 160, 170, 180, 255,
  ]),
};
// A frame of those pixels and a number of one pixel in its lower right corner.
const numberPixel = { x: 2, y: 1, width: 1, height: 1, rgba: Uint8Array.from([5, 6, 7, 200]) };
const stamp = { frame: { key: "six pixels", ...pixels }, number: numberPixel };
const job = { expectedPages: 5, size: { width: 108, height: 108 }, pos: { x: 0.78, y: 0.08 }, stamp };

function qpdfCheck(bytes, name) {
  const path = join(work, name);
  writeFileSync(path, bytes);
  const done = spawnSync("qpdf", ["--check", path], { encoding: "utf8" });
  assert.equal(done.status, 0, done.stdout + done.stderr);
}

async function firstPageImages(bytes) {
  const doc = await PDFDocument.load(bytes);
  const resources = doc.getPages()[0].node.Resources();
  const xobjects = resources.lookup(PDFName.of("XObject"));
  const images = xobjects.keys().map((key) => xobjects.lookup(key))
    .filter((o) => o instanceof PDFRawStream && o.dict.get(PDFName.of("Subtype")) === PDFName.of("Image"));
  return { doc, images };
}

const withoutCompressionStream = async (run) => {
  const saved = globalThis.CompressionStream;
  delete globalThis.CompressionStream;
  try {
    return await run();
  } finally {
    globalThis.CompressionStream = saved;
  }
};

// Deflated by the runtime where it can, else by pdf-lib's own deflate.
const deflaters = { CompressionStream: (run) => run(), "pdf-lib's deflate": withoutCompressionStream };

for (const [deflater, around] of Object.entries(deflaters)) {
  test(`the frame's and the number's pixels land on page 1 as RGB samples with alpha soft masks (${deflater})`,
    async () => {
      // A key of its own: the frame is packed again for this deflater.
      const own = { ...job, stamp: { ...stamp, frame: { ...stamp.frame, key: deflater } } };
      const stamped = await around(() => stampDocument(fixture("a4-five-pages.pdf"), own));
      qpdfCheck(stamped, "stamped.pdf");
      const { doc, images } = await firstPageImages(stamped);
      assert.equal(doc.getPageCount(), 5);
      const get = (stream, key) => stream.dict.get(PDFName.of(key));
      const size = (stream) => [get(stream, "Width"), get(stream, "Height")].map((n) => n.asNumber());
      assert.deepEqual(images.map(size).sort(), [[1, 1], [3, 2]]);
      for (const part of [pixels, numberPixel]) {
        const image = images.find((i) => size(i)[0] === part.width);
        const mask = doc.context.lookup(get(image, "SMask"));
        for (const [stream, space, samples] of [
          [image, "DeviceRGB", part.rgba.filter((_, i) => i % 4 !== 3)],
          [mask, "DeviceGray", part.rgba.filter((_, i) => i % 4 === 3)],
        ]) {
          assert.equal(get(stream, "ColorSpace"), PDFName.of(space));
          assert.equal(get(stream, "Filter"), PDFName.of("FlateDecode"));
          assert.equal(get(stream, "BitsPerComponent").asNumber(), 8);
          assert.deepEqual(new Uint8Array(inflateSync(stream.getContents())), samples);
        }
        assert.deepEqual(get(mask, "Decode").asArray().map((n) => n.asNumber()), [0, 1]);
      }
    });
}

// A 40-pixel ring with a number box of other colour; the same picture made whole.
function ringAndNumber() {
  const side = 40;
  const frame = new Uint8Array(side * side * 4);
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) {
      const d = Math.hypot(x + 0.5 - side / 2, y + 0.5 - side / 2);
      if (d > 14 && d < 19) frame.set([200, 30, 30, 255], (y * side + x) * 4);
    }
  }
  const box = { x: 12, y: 16, width: 14, height: 9 };
  const number = new Uint8Array(box.width * box.height * 4);
  for (let y = 2; y < box.height - 2; y++) {
    for (let x = 2; x < box.width - 2; x++) number.set([20, 40, 180, (x + y) % 3 ? 255 : 128], (y * box.width + x) * 4);
  }
  // Over the frame, as the canvas draws the number over it.
  const whole = frame.slice();
  for (let y = 0; y < box.height; y++) {
    for (let x = 0; x < box.width; x++) {
      const k = (y * box.width + x) * 4;
      const w = ((box.y + y) * side + box.x + x) * 4;
      const a = number[k + 3] / 255;
      const under = whole[w + 3] / 255;
      const out = a + under * (1 - a);
      for (let c = 0; c < 3; c++) {
        whole[w + c] = out ? Math.round((number[k + c] * a + whole[w + c] * under * (1 - a)) / out) : 0;
      }
      whole[w + 3] = Math.round(out * 255);
    }
  }
  const clear = { x: 0, y: 0, width: 1, height: 1, rgba: new Uint8Array(4) };
  return {
    parts: { frame: { key: "ring", width: side, height: side, rgba: frame }, number: { ...box, rgba: number } },
    whole: { frame: { key: "ring made whole", width: side, height: side, rgba: whole }, number: clear },
    bare: { frame: { key: "ring", width: side, height: side, rgba: frame }, number: clear },
  };
}

function renderFirstPage(bytes, name) {
  const pdf = join(work, `${name}.pdf`);
  writeFileSync(pdf, bytes);
  const done = spawnSync("pdftoppm", ["-r", "60", "-f", "1", "-l", "1", "-singlefile", pdf, join(work, name)]);
  assert.equal(done.status, 0, String(done.stderr));
  return readFileSync(join(work, `${name}.ppm`));
}

// A PPM's size and samples.
function ppm(bytes) {
  const [, width, height] = bytes.subarray(0, 20).toString("latin1").split(/\s+/).map(Number);
  return { width, height, samples: bytes.subarray(bytes.length - width * height * 3) };
}

/**
 * Samples of `a` that match no sample of `b` at the same place or a pixel
 * beside it: each image is fitted to the device's pixels on its own, so edges
 * may move by one.
 */
function differingSamples(aBytes, bBytes) {
  const a = ppm(aBytes);
  const b = ppm(bBytes);
  assert.deepEqual([a.width, a.height], [b.width, b.height]);
  let n = 0;
  for (let y = 0; y < a.height; y++) {
    for (let x = 0; x < a.width; x++) {
      for (let c = 0; c < 3; c++) {
        const v = a.samples[(y * a.width + x) * 3 + c];
        let near = false;
        for (let dy = -1; dy <= 1 && !near; dy++) {
          for (let dx = -1; dx <= 1 && !near; dx++) {
            const bx = Math.min(a.width - 1, Math.max(0, x + dx));
            const by = Math.min(a.height - 1, Math.max(0, y + dy));
            near = Math.abs(v - b.samples[(by * a.width + bx) * 3 + c]) <= 40;
          }
        }
        if (!near) n++;
      }
    }
  }
  return n;
}

test("the number drawn over the frame looks on every turned page as the picture made whole", async () => {
  const { parts, whole, bare } = ringAndNumber();
  const { degrees } = globalThis.PDFLib;
  for (const turn of [0, 90, 180, 270]) {
    const doc = await PDFDocument.load(fixture("a4-five-pages.pdf"));
    doc.getPages()[0].setRotation(degrees(turn));
    const content = await doc.save();
    const look = {};
    for (const [name, drawn] of Object.entries({ parts, whole, bare })) {
      const stamped = await stampDocument(content.slice(), { ...job, size: { width: 144, height: 144 }, stamp: drawn });
      look[name] = renderFirstPage(stamped, `${name}-${turn}`);
    }
    assert.equal(differingSamples(look.parts, look.whole), 0, `turned ${turn}`);
    // The number shows: without it the page looks otherwise.
    assert.ok(differingSamples(look.bare, look.whole) > 100, `turned ${turn}`);
  }
});

test("pdf-lib's pauses change no byte of the stamped copy", async (t) => {
  // pdf-lib writes the time of the save, inside a compressed object stream:
  // the clock stands still so that two saves a second apart match too.
  t.mock.timers.enable({ apis: ["Date"], now: Date.UTC(2026, 11, 16, 8, 1, 43) });
  const copies = [];
  for (const pauses of [pausesOn, pausesOff]) {
    copies.push(Buffer.from(await stampDocument(fixture("a4-rotate-90.pdf"),
      { ...job, expectedPages: undefined }, pauses)).toString("latin1"));
  }
  assert.equal(copies[0], copies[1]);
});

async function refusal(content, stampJob) {
  try {
    await stampDocument(content, stampJob);
  } catch (error) {
    // As it crosses from the worker to the page.
    return stampFailureReason(new StampRefused(structuredClone(failureRecord(error))), contentProblem(content));
  }
  return "stamped";
}

test("a document the worker refuses is told with the reason the page always gave", async () => {
  const noPages = await (await PDFDocument.create()).save({ addDefaultPage: false });
  const plain = join(work, "plain.pdf");
  const locked = join(work, "locked.pdf");
  writeFileSync(plain, fixture("a4-five-pages.pdf"));
  const qpdf = spawnSync("qpdf", ["--encrypt", "", "secret", "256", "--", plain, locked]);
  assert.equal(qpdf.status, 0, String(qpdf.stderr));
  const whole = fixture("a4-five-pages.pdf");
  const cases = [
    ["pdf-lib counts other pages than pdf.js", whole, { ...job, expectedPages: 4 }, reasons.damaged],
    ["no page at all", noPages, { ...job, expectedPages: 0 }, reasons.noPage],
    ["encrypted, opens without a password", new Uint8Array(readFileSync(locked)), job, reasons.locked],
    ["not a PDF", new TextEncoder().encode("Ceci est une note.\n".repeat(40)), job, reasons.notPdf],
  ];
  for (const [what, content, stampJob, reason] of cases) {
    assert.equal(await refusal(content, stampJob), reason, what);
  }
});

test("the worker's kind tells the reason, never the message", () => {
  const refused = (kind, message) => new StampRefused({ kind, name: "Error", message });
  const cases = [
    [refused(failureKinds.encrypted, "Das Dokument ist verschlüsselt"), null, reasons.locked],
    // What the bytes showed comes first: a file cut short is told as such.
    [refused(failureKinds.encrypted, "x"), reasons.truncated, reasons.truncated],
    [refused(null, "Input document to `PDFDocument.load` is encrypted."), null, reasons.damaged],
    [refused(null, "No password given"), null, reasons.damaged],
  ];
  for (const [error, problem, reason] of cases) assert.equal(stampFailureReason(error, problem), reason, error.message);
});

test("what a failure tells the page keeps the error's name and message", () => {
  const named = Object.assign(new Error("Bad password"), { name: "PasswordException" });
  const cases = [
    [named, { kind: null, name: "PasswordException", message: "Bad password" }],
    [{ message: "no Error at all" }, { kind: null, name: "", message: "no Error at all" }],
    ["plain text", { kind: null, name: "", message: "plain text" }],
  ];
  for (const [error, record] of cases) assert.deepEqual(failureRecord(error), record);
  assert.equal(stampFailureReason(new StampRefused(failureRecord(named)), null), reasons.password);
  assert.equal(stampFailureReason(new StamperStopped("gone"), null), reasons.unexpected);
  // A stamp picture the worker did not get says nothing of the document.
  const undrawn = { ...failureRecord(new Error("the pixels of frame-3 never came")), kind: failureKinds.picture };
  assert.equal(stampFailureReason(new StampRefused(undrawn), reasons.damaged), reasons.unexpected);
});

test("the whole picture lands upright at its size in points, whatever the page's user unit and turn", async () => {
  // A picture twice as wide as high, its ink filling it but for a clear pixel all round.
  const [width, height] = [40, 20];
  const rgba = new Uint8Array(width * height * 4);
  for (let y = 1; y < height - 1; y++) {
    for (let x = 1; x < width - 1; x++) rgba.set([200, 30, 30, 255], (y * width + x) * 4);
  }
  const clear = { x: 0, y: 0, width: 1, height: 1, rgba: new Uint8Array(4) };
  const { PDFNumber, degrees } = globalThis.PDFLib;
  for (const [unit, turn] of [[1, 0], [2, 0], [1, 90], [2, 270]]) {
    const doc = await PDFDocument.create();
    // 600 x 400 points on view.
    const page = doc.addPage(turn ? [400 / unit, 600 / unit] : [600 / unit, 400 / unit]);
    page.setRotation(degrees(turn));
    if (unit !== 1) page.node.set(PDFName.of("UserUnit"), PDFNumber.of(unit));
    const stamped = await stampDocument(await doc.save(), {
      size: { width: 152, height: 76 }, pos: { x: 0.5, y: 0.25 },
      stamp: { frame: { key: `wide ${unit} ${turn}`, width, height, rgba }, number: clear },
    });
    // Poppler leaves the user unit out: rendered at its multiple, the page is as a viewer
    // that honours it shows it, two pixels a point.
    const name = `unit-${unit}-${turn}`;
    const pdf = join(work, `${name}.pdf`);
    writeFileSync(pdf, stamped);
    const done = spawnSync("pdftoppm", ["-r", String(144 * unit), "-singlefile", pdf, join(work, name)]);
    assert.equal(done.status, 0, String(done.stderr));
    const image = ppm(readFileSync(join(work, `${name}.ppm`)));
    assert.deepEqual([image.width, image.height], [1200, 800]);
    let [x0, x1, y0, y1] = [Infinity, -1, Infinity, -1];
    for (let y = 0; y < image.height; y++) {
      for (let x = 0; x < image.width; x++) {
        const k = (y * image.width + x) * 3;
        if (image.samples[k] - image.samples[k + 1] < 85) continue;
        [x0, x1, y0, y1] = [Math.min(x0, x), Math.max(x1, x), Math.min(y0, y), Math.max(y1, y)];
      }
    }
    // 3.8 points a picture pixel: the ink starts one pixel in from the picture's edges,
    // whose centre is at (300, 100) points.
    const close = (a, b, what) => assert.ok(Math.abs(a / 2 - b) <= 1, `unit ${unit}, turn ${turn}, ${what}: ${a / 2} != ${b}`);
    close(x0, 300 - 76 + 3.8, "left");
    close(x1 + 1, 300 + 76 - 3.8, "right");
    close(y0, 100 - 38 + 3.8, "top");
    close(y1 + 1, 100 + 38 - 3.8, "bottom");
  }
});
