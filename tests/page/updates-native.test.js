import { test } from "node:test";
import assert from "node:assert/strict";
import { failedWith, failure, installHost } from "./fake-host.js";

globalThis.__VELORIN_VERSION_SERVICE_URL__ = "https://versions.example.test";
const host = installHost();
const { checkNativeUpdate, checkTimeoutMs } = await import("../../page/src/updates.js");

const offer = {
  rid: 12,
  currentVersion: "2.1.2",
  version: "2.2.0",
  date: null,
  body: null,
  rawJson: { version: "2.2.0" },
};

function answering(byAddress) {
  host.requests.length = 0;
  host.answer = (request) => byAddress[request.address]?.(request) ?? failure("unknown-command", `no answer for ${request.address}`);
}

const addresses = () => host.requests.map((r) => r.address);

test("the updater's null answer is no offer, and a failed check reaches the caller", async () => {
  answering({ "plugin:updater|check": () => ({ json: null }) });
  assert.equal(await checkNativeUpdate(), null);
  answering({ "plugin:updater|check": () => failure("network", "no connection") });
  await assert.rejects(checkNativeUpdate(), failedWith("network", "no connection"));
  assert.deepEqual(addresses(), ["plugin:updater|check"]);
  // The page's own check always ends: it names its limit.
  assert.deepEqual(host.requests[0].args, { timeout: checkTimeoutMs });
});

test("an offer installs through its own handle and then asks for the restart", async () => {
  answering({
    "plugin:updater|check": () => ({ json: offer }),
    "plugin:updater|download_and_install": () => ({ json: null }),
    "plugin:process|restart": () => ({ json: null }),
  });
  const first = await checkNativeUpdate();
  assert.equal(first.update.version, "2.2.0");
  assert.equal(first.update.rid, 12);
  answering({
    "plugin:updater|check": () => ({ json: { ...offer, rid: 13, version: "2.3.0" } }),
    "plugin:updater|download_and_install": () => ({ json: null }),
    "plugin:process|restart": () => ({ json: null }),
  });
  const second = await checkNativeUpdate();
  assert.notEqual(second, first);
  host.requests.length = 0;
  assert.equal(await first.install(), undefined);
  assert.deepEqual(addresses(), ["plugin:updater|download_and_install", "plugin:process|restart"]);
  const [download, restart] = host.requests;
  assert.equal(download.args.rid, 12);
  assert.match(download.args.onEvent, /^__CHANNEL__:\d+$/);
  assert.deepEqual(restart.args, {});
});

test("a failed download reaches the caller and no restart is asked", async () => {
  answering({
    "plugin:updater|check": () => ({ json: offer }),
    "plugin:updater|download_and_install": () => failure("signature", "signature mismatch"),
    "plugin:process|restart": () => ({ json: null }),
  });
  const offered = await checkNativeUpdate();
  host.requests.length = 0;
  await assert.rejects(offered.install(), failedWith("signature", "signature mismatch"));
  assert.deepEqual(addresses(), ["plugin:updater|download_and_install"]);
  // A failed restart is a failed install too.
  answering({
    "plugin:updater|download_and_install": () => ({ json: null }),
    "plugin:process|restart": () => failure("forbidden", "restart refused"),
  });
  await assert.rejects(offered.install(), failedWith("forbidden", "restart refused"));
});
