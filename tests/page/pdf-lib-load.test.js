import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
globalThis.PDFLib = require("../../page/node_modules/pdf-lib");
const { loadPdfDocument } = await import("../../page/src/pdf-lib-load.js");
const { PDFDocument, PDFName, PDFRawStream, PDFRef } = globalThis.PDFLib;

// A one-page PDF whose content stream has an indirect /Length, with data that
// ends in a line feed and "endstream" right after it, as Ghostscript writes.
function documentWith(data, separator) {
  const parts = [];
  const offsets = [];
  let size = 0;
  const put = (text) => {
    parts.push(text);
    size += Buffer.byteLength(text, "latin1");
  };
  const object = (n, body) => {
    offsets[n] = size;
    put(`${n} 0 obj\n${body}\nendobj\n`);
  };
  put("%PDF-1.4\n");
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>");
  object(4, `<< /Length 5 0 R >>\nstream\n${data}${separator}endstream`);
  object(5, String(Buffer.byteLength(data, "latin1")));
  const xref = size;
  put(`xref\n0 6\n0000000000 65535 f \n${offsets.slice(1).map((o) => `${String(o).padStart(10, "0")} 00000 n \n`).join("")}`);
  put(`trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`);
  return Uint8Array.from(Buffer.from(parts.join(""), "latin1"));
}

function contentStream(doc) {
  const ref = doc.getPages()[0].node.get(PDFName.of("Contents"));
  assert.ok(ref instanceof PDFRef);
  const stream = doc.context.lookup(ref);
  assert.ok(stream instanceof PDFRawStream);
  return Buffer.from(stream.contents).toString("latin1");
}

test("a stream with an indirect length keeps every byte, its last line feed included", async () => {
  const cases = [
    // [data, separator before endstream]
    ["0 0 m 100 100 l S\n", ""],
    ["0 0 m 100 100 l S\r", ""],
    ["0 0 m 100 100 l S\r\n", ""],
    ["0 0 m 100 100 l S", "\n"],
    ["0 0 m 100 100 l S\n", "\n"],
    ["0 0 m 100 100 l S", "\r\n"],
  ];
  for (const [data, separator] of cases) {
    const file = documentWith(data, separator);
    const what = JSON.stringify([data, separator]);
    const doc = await loadPdfDocument(file);
    assert.equal(contentStream(doc), data, what);
    // The saved copy holds the whole stream too.
    const again = await PDFDocument.load(await doc.save());
    assert.equal(contentStream(again), data, what);
  }
  // pdf-lib alone drops the data's last line feed: the case above is the one that matters.
  const plain = await PDFDocument.load(documentWith("0 0 m 100 100 l S\n", ""));
  assert.equal(contentStream(plain), "0 0 m 100 100 l S");
});

test("a stated length that does not end before endstream is not trusted", async () => {
  const file = documentWith("0 0 m 100 100 l S\n", "");
  // Claim more bytes than the stream holds.
  const text = Buffer.from(file).toString("latin1").replace(/5 0 obj\n\d+/, "5 0 obj\n25");
  const broken = Uint8Array.from(Buffer.from(text, "latin1"));
  const doc = await loadPdfDocument(broken);
  assert.equal(contentStream(doc), "0 0 m 100 100 l S");
});
