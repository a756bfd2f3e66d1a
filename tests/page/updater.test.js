import { test } from "node:test";
import assert from "node:assert/strict";
import { failedWith, failure, installHost } from "./fake-host.js";

const host = installHost();
const { loadUpdater, loadProcess } = await import("../../page/src/services.js");

const offer = {
  rid: 7,
  currentVersion: "2.1.2",
  version: "2.2.0",
  date: "2026-03-01T10:00:00Z",
  body: "Corrections",
  rawJson: { version: "v2.2.0", platforms: {} },
};

function reset(answer) {
  host.requests.length = 0;
  host.answer = answer;
}

const calls = () => host.requests.map((r) => [r.address, r.args]);

test("check asks with no arguments and answers null or a handle", async () => {
  const updater = await loadUpdater();
  reset(() => ({ json: null }));
  assert.equal(await updater.check(), null);
  reset(() => ({ json: offer }));
  const handle = await updater.check();
  assert.ok(handle instanceof updater.UpdateHandle);
  assert.deepEqual({ ...handle }, { ...offer, available: true });
  assert.deepEqual(calls(), [["plugin:updater|check", {}]]);
  reset(() => failure("network", "Could not fetch a valid release JSON from the remote"));
  await assert.rejects(updater.check(), failedWith("network", "Could not fetch a valid release JSON from the remote"));
});

test("check passes its limit on, and only that", async () => {
  const updater = await loadUpdater();
  const cases = [
    [{ timeout: 30000 }, { timeout: 30000 }],
    [{ timeout: 0 }, { timeout: 0 }], // no limit at all
    [{}, {}],
    [{ timeout: 5, other: 1 }, { timeout: 5 }],
  ];
  for (const [options, sent] of cases) {
    reset(() => ({ json: null }));
    assert.equal(await updater.check(options), null);
    assert.deepEqual(calls(), [["plugin:updater|check", sent]], JSON.stringify(options));
  }
});

test("download-and-install reports progress through its channel", async () => {
  const updater = await loadUpdater();
  reset(() => ({ json: offer }));
  const handle = await updater.check();
  const progress = [];
  reset((request) => {
    // The host reports on the channel while the call runs, out of order.
    const id = Number(request.args.onEvent.replace("__CHANNEL__:", ""));
    host.send(id, { index: 1, message: { event: "Progress", data: { chunkLength: 4096 } } });
    host.send(id, { index: 0, message: { event: "Started", data: { contentLength: null } } });
    host.send(id, { index: 3, end: true });
    host.send(id, { index: 2, message: { event: "Finished" } });
    return { json: null };
  });
  assert.equal(await handle.downloadAndInstall((event) => progress.push(event)), undefined);
  const [request] = host.requests;
  assert.equal(request.address, "plugin:updater|download_and_install");
  assert.deepEqual(Object.keys(request.args), ["onEvent", "rid"]);
  assert.match(request.args.onEvent, /^__CHANNEL__:\d+$/);
  assert.equal(request.args.rid, 7);
  assert.deepEqual(progress, [
    { event: "Started", data: { contentLength: null } },
    { event: "Progress", data: { chunkLength: 4096 } },
    { event: "Finished" },
  ]);
  reset(() => failure("network", "`Download request failed with status: 404 Not Found`"));
  await assert.rejects(handle.downloadAndInstall(),
    failedWith("network", "`Download request failed with status: 404 Not Found`"));
});

test("download, install and close keep the host's resources in step", async () => {
  const updater = await loadUpdater();
  const handle = new updater.UpdateHandle(offer);
  reset(() => ({ json: null }));
  await assert.rejects(handle.install(), /not been downloaded/);
  assert.deepEqual(calls(), []);

  let nextBytesRid = 30;
  reset((r) => ({ json: r.address === "plugin:updater|download" ? nextBytesRid++ : null }));
  await handle.download();
  await handle.download();
  await handle.install();
  await handle.close();
  assert.deepEqual(
    calls().map(([address, args]) => [address, args.onEvent === undefined ? args : { ...args, onEvent: "channel" }]),
    [
      ["plugin:updater|download", { onEvent: "channel", rid: 7 }],
      ["plugin:updater|download", { onEvent: "channel", rid: 7 }],
      // The first download's bytes are not left behind in the host.
      ["plugin:resources|close", { rid: 30 }],
      ["plugin:updater|install", { updateRid: 7, bytesRid: 31 }],
      ["plugin:resources|close", { rid: 31 }],
      ["plugin:resources|close", { rid: 7 }],
    ],
  );
});

test("closing releases the offer even when its bytes cannot be released", async () => {
  const updater = await loadUpdater();
  const handle = new updater.UpdateHandle(offer);
  reset((r) => ({ json: 40 }));
  await handle.download();
  reset((r) => (r.args.rid === 40 ? failure("invalid-argument", "The resource id 40 is invalid.") : { json: null }));
  await assert.rejects(handle.close(), failedWith("invalid-argument", "The resource id 40 is invalid."));
  assert.deepEqual(calls(), [
    ["plugin:resources|close", { rid: 40 }],
    ["plugin:resources|close", { rid: 7 }],
  ]);
});

test("restart asks the process service with no arguments", async () => {
  const processModule = await loadProcess();
  reset(() => ({ json: null }));
  await processModule.restart();
  assert.deepEqual(calls(), [["plugin:process|restart", {}]]);
});
