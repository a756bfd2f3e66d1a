import { test } from "node:test";
import assert from "node:assert/strict";

const requests = [];
globalThis.fetch = async (url) => {
  requests.push(String(url));
  return new Response("null");
};
const services = await import("../../page/src/services.js");

test("without the bridge the page knows it and no call leaves the page", async () => {
  assert.equal(services.hasNativeBridge, false);
  const failing = [
    ["callService", () => services.callService("plugin:fs|read_file", { path: "/a.pdf" })],
    ["readFileBytes", () => services.readFileBytes("/a.pdf")],
    ["writeFileBytes", () => services.writeFileBytes("/a.pdf", new Uint8Array([1]))],
    ["openFileDialog", () => services.openFileDialog({ directory: true })],
    ["subscribeToWindowDrops", () => services.subscribeToWindowDrops(() => {})],
  ];
  for (const [label, call] of failing) {
    const answer = call();
    assert.ok(answer instanceof Promise, `${label} answers a promise, it does not throw`);
    await assert.rejects(answer, /no native bridge/, label);
  }
  assert.equal(await services.openFolder("/srv/out"), undefined);
  assert.deepEqual(requests, []);
});

test("without the bridge a call fails before anything else runs", async () => {
  const order = [];
  const call = services.callService("plugin:updater|check").catch(() => order.push("rejected"));
  Promise.resolve().then(() => order.push("next microtask"));
  await call;
  assert.deepEqual(order, ["rejected", "next microtask"]);
});
