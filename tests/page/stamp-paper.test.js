import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
// The build the worker loads.
globalThis.PDFLib = require("../../page/node_modules/pdf-lib/dist/pdf-lib.min.js");
const { deviceSamples, failureKinds, keptVersion, pdfaPart, stampDocument } = await import(
  "../../page/src/stamp-document.js");
const { PDFDocument, PDFName } = globalThis.PDFLib;

test("the PDF/A part is read from the XMP packet in either of its forms", () => {
  const cases = [
    ['<rdf:Description pdfaid:part="1" pdfaid:conformance="B"/>', 1],
    ["<rdf:Description pdfaid:part = '2'/>", 2],
    ["<pdfaid:part>3</pdfaid:part><pdfaid:conformance>U</pdfaid:conformance>", 3],
    ["<pdfaid:part>\n 1\n</pdfaid:part>", 1],
    ['<rdf:Description pdf:Producer="PDF/A converter"/>', null],
    ["", null],
  ];
  for (const [xmp, part] of cases) assert.equal(pdfaPart(xmp), part, xmp);
});

test("the copy's header keeps a version above the one pdf-lib writes", () => {
  const cases = [[["2", "0"], "2.0"], [["1", "7"], null], [["1", "4"], null], [["1", "8"], "1.8"], [["1", "10"], null]];
  for (const [[major, minor], kept] of cases) assert.equal(keptVersion({ major, minor }), kept, `${major}.${minor}`);
});

test("the stamp's colours in the device space of an output intent", () => {
  // The stamp's red, white, black and a clear pixel (its colour ignored by the mask).
  const rgba = Uint8Array.from([200, 30, 30, 255, 255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 0]);
  assert.deepEqual([...deviceSamples(rgba, "DeviceRGB")], [200, 30, 30, 255, 255, 255, 0, 0, 0, 0, 0, 0]);
  assert.deepEqual([...deviceSamples(rgba, "DeviceCMYK")], [0, 217, 217, 55, 0, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 255]);
  assert.deepEqual([...deviceSamples(rgba, "DeviceGray")], [81, 255, 0, 0]);
});

// A ring of 40 pixels: the showing pixels lie 1 to 39 across, as the stamp's do.
function ring() {
  const side = 40;
  const rgba = new Uint8Array(side * side * 4);
  for (let y = 0; y < side; y++) {
    for (let x = 0; x < side; x++) {
      const d = Math.hypot(x + 0.5 - side / 2, y + 0.5 - side / 2);
      if (d > 14 && d < 19) rgba.set([200, 30, 30, 255], (y * side + x) * 4);
    }
  }
  return { frame: { key: "paper ring", width: side, height: side, rgba },
    number: { x: 0, y: 0, width: 1, height: 1, rgba: new Uint8Array(4) } };
}

// A4, the stamp's square at x 410.1, y 720.64, 108 pt a side: the ring's pixels span about
// x 412.8 to 515.4 and y 723.3 to 825.9.
const job = { size: { width: 108, height: 108 }, pos: { x: 0.78, y: 0.08 }, stamp: ring() };

async function withAnnotation(annotation) {
  const doc = await PDFDocument.create();
  const page = doc.addPage([595, 842]);
  const ref = doc.context.register(doc.context.obj({ Type: "Annot", ...annotation }));
  page.node.set(PDFName.of("Annots"), doc.context.obj([ref]));
  return doc.save();
}

async function outcome(content) {
  try {
    await stampDocument(content, job);
    return "stamped";
  } catch (error) {
    return error.kind ?? error.message;
  }
}

test("a stamp that an annotation would paint over is refused, one that shows is drawn", async () => {
  const over = [430, 740, 560, 800];
  const cases = [
    ["a text field", { Subtype: "Widget", FT: "Tx", Rect: over, F: 4 }, failureKinds.covered],
    ["a note typed on the page", { Subtype: "FreeText", Rect: over }, failureKinds.covered],
    // Measured against the box of the picture's showing pixels, not its transparent margin.
    ["a field over a corner of the ring's box", { Subtype: "Widget", Rect: [510, 820, 560, 841] }, failureKinds.covered],
    ["a field beside the ring", { Subtype: "Widget", Rect: [517, 740, 590, 800] }, "stamped"],
    ["a field below the ring", { Subtype: "Widget", Rect: [430, 600, 560, 722] }, "stamped"],
    ["a hidden field", { Subtype: "Widget", Rect: over, F: 2 }, "stamped"],
    ["a field not shown on screen", { Subtype: "Widget", Rect: over, F: 32 }, "stamped"],
    ["a closed pop-up", { Subtype: "Popup", Rect: over }, "stamped"],
    ["a link that draws nothing", { Subtype: "Link", Rect: over }, "stamped"],
  ];
  for (const [what, annotation, expected] of cases) {
    assert.equal(await outcome(await withAnnotation(annotation)), expected, what);
  }
});

test("a content array the first page shares with the next keeps the stamp to the first", async () => {
  const doc = await PDFDocument.create();
  const drawing = doc.context.register(doc.context.stream("0.5 g 60 60 200 200 re f\n"));
  const shared = doc.context.register(doc.context.obj([drawing]));
  for (let k = 0; k < 2; k++) doc.addPage([595, 842]).node.set(PDFName.of("Contents"), shared);
  const stamped = await PDFDocument.load(await stampDocument(await doc.save(), job));
  const contents = stamped.getPages().map((page) => stamped.context.lookup(page.node.get(PDFName.of("Contents"))));
  assert.equal(contents[1].size(), 1);
  assert.ok(contents[0].size() > 1);
});
