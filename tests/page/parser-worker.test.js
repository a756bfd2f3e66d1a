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

test("a worker that parsed a large document takes no new one and ends with its last", async () => {
  const fake = fakePdfjs();
  const ended = [];
  const newWorker = () => {
    const worker = fake.newWorker();
    worker.destroy = () => {
      worker.destroyed = true;
      ended.push(worker);
    };
    return worker;
  };
  useParser(fake.parse, newWorker);
  const small = parseDocument(pdf());
  await small.done;
  const large = new Uint8Array(5 * 2 ** 20);
  large.set(pdf());
  large.set(new TextEncoder().encode("%%EOF\n"), large.length - 6);
  const big = parseDocument(large);
  await big.done;
  // The next document goes to a new worker; the first ends once both of its documents are gone.
  const next = parseDocument(pdf());
  await next.done;
  assert.deepEqual(fake.given, [fake.made[0], fake.made[0], fake.made[1]]);
  await small.task.destroy();
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(ended, []);
  await big.task.destroy();
  big.task.destroy();  // let go twice counts once
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(ended, [fake.made[0]]);
  // The worker of small documents lives on.
  await next.task.destroy();
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(ended, [fake.made[0]]);
  await parseDocument(pdf()).done;
  assert.equal(fake.made.length, 2);
});
