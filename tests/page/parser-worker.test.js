import { test } from "node:test";
import assert from "node:assert/strict";
import { parseDocument, useParser } from "../../page/src/documents.js";

const pdf = () => new TextEncoder().encode("%PDF-1.4\n1 0 obj << >> endobj\n%%EOF\n");

// A parser that records the worker each document was given, and workers that can be ended or
// fail to set up as pdf.js's do.
function fakePdfjs() {
  const made = [];
  const given = [];
  const parse = ({ worker }) => {
    given.push(worker);
    return { promise: Promise.resolve({ numPages: 1 }), destroy() {} };
  };
  const newWorker = () => {
    const worker = { destroyed: false, promise: Promise.resolve() };
    made.push(worker);
    return worker;
  };
  return { made, given, parse, newWorker };
}

test("every document is parsed in the one worker made at the first", async () => {
  const fake = fakePdfjs();
  useParser(fake.parse, fake.newWorker);
  assert.equal(fake.made.length, 0);
  for (let i = 0; i < 5; i += 1) {
    const { task, done } = parseDocument(pdf());
    await done;
    task.destroy();
  }
  assert.equal(fake.made.length, 1);
  assert.deepEqual(fake.given, Array(5).fill(fake.made[0]));
});

test("a worker that ended or could not be set up is replaced at the next document", async () => {
  const losses = {
    "ended": (worker) => { worker.destroyed = true; },
    "failed to set up": (worker) => {
      worker.promise = Promise.reject(new Error("no worker"));
      worker.promise.catch(() => {});
    },
  };
  for (const [what, lose] of Object.entries(losses)) {
    const fake = fakePdfjs();
    const newWorker = () => {
      const worker = fake.newWorker();
      if (fake.made.length === 1) lose(worker);
      return worker;
    };
    useParser(fake.parse, newWorker);
    await parseDocument(pdf()).done;
    // The loss is seen once the worker's set-up has settled.
    await new Promise((resolve) => setTimeout(resolve, 0));
    await parseDocument(pdf()).done;
    await parseDocument(pdf()).done;
    assert.equal(fake.made.length, 2, what);
    assert.deepEqual(fake.given, [fake.made[0], fake.made[1], fake.made[1]], what);
  }
});
