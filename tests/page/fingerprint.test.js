import { test } from "node:test";
import assert from "node:assert/strict";
import { fingerprintOf, sameContent } from "../../page/src/documents.js";

const pdf = (body) => new TextEncoder().encode(`%PDF-1.4\n${body}\n%%EOF\n`);

test("a file read again is its listed content only when every byte is the same", async () => {
  const listed = await fingerprintOf(pdf("1 0 obj << /Count 1 >> endobj"));
  assert.equal(listed.size, pdf("1 0 obj << /Count 1 >> endobj").byteLength);
  assert.match(listed.sha256, /^[0-9a-f]{64}$/);
  const cases = [
    // [bytes read at stamping, same content]
    [pdf("1 0 obj << /Count 1 >> endobj"), true],
    // Same size, one byte other: the count stays, the content does not.
    [pdf("1 0 obj << /Count 2 >> endobj"), false],
    [pdf("1 0 obj << /Count 10 >> endobj"), false],
    [new Uint8Array(0), false],
  ];
  for (const [bytes, same] of cases) {
    assert.equal(await sameContent(listed, bytes), same, new TextDecoder().decode(bytes));
  }
});

test("the fingerprint is taken from the bytes as they are at the call", async () => {
  const bytes = pdf("2 0 obj (texte) endobj");
  const original = bytes.slice();
  const taking = fingerprintOf(bytes);
  // pdf.js takes the bytes over right after: the digest must not see what becomes of them.
  bytes.fill(0);
  const listed = await taking;
  assert.equal(await sameContent(listed, original), true);
  // A view of a larger buffer counts its own bytes only.
  const framed = new Uint8Array(original.byteLength + 8);
  framed.set(original, 4);
  assert.equal(await sameContent(listed, framed.subarray(4, 4 + original.byteLength)), true);
});
