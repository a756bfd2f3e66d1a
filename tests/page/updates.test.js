import { test } from "node:test";
import assert from "node:assert/strict";

// The build fixes this address; the page modules read it as a global here.
globalThis.__VELORIN_VERSION_SERVICE_URL__ = "https://versions.example.test";
const requests = [];
let answer = () => new Response("{}");
globalThis.fetch = async (...args) => {
  requests.push(args);
  return answer();
};
const updates = await import("../../page/src/updates.js");

test("an offered version is newer only by its first three numeric pieces", () => {
  const cases = [
    ["2.1.10", "2.1.2", true], // numbers, not text
    ["2.1.3", "2.1.2", true],
    ["2.2", "2.1.2", true],
    ["2.2.0", "2.1.9", true],
    ["3", "2.1.2", true],
    ["10.0.0", "9.9.9", true],
    ["2.1.2", "2.1.2", false],
    ["2.0.9", "2.1.2", false],
    ["2.1.1", "2.1.2", false],
    ["1.9.99", "2.1.2", false],
    ["2.1.2.1", "2.1.2", false], // a fourth piece does not count
    ["2.1", "2.1.2", false], // a missing piece is neither greater nor smaller
    ["2", "2.1.2", false],
    ["2.x.9", "2.1.2", true], // an unreadable piece compares neither way; the next one decides
    ["2.1.x", "2.1.2", false],
    ["2.1.3-beta", "2.1.2", false],
    ["2..3", "2.1.2", true], // an empty piece is no number: 0 would make it older
    ["2.1.0x10", "2.1.2", false],
    ["", "2.1.2", false],
    ["2.2.x", "2.1.9", true], // decided before the unreadable piece
    ["2.0.x", "2.1.0", false],
  ];
  for (const [offered, current, newer] of cases) {
    assert.equal(updates.isNewerVersion(offered, current), newer, `${offered} against ${current}`);
  }
});

test("the notice is read only when ok, newer and pointing to a web page", () => {
  const url = "https://velorin.example/telecharger";
  const valid = [
    { ok: true, version: "2.1.10", download_url: url },
    { ok: true, version: "3.0.0", download_url: "http://velorin.example/", notes: "ignored" },
  ];
  for (const answer of valid) assert.equal(updates.readVersionNotice(answer), answer);
  const none = [
    null,
    "2.2.0",
    [],
    { version: "9.0.0", download_url: url },
    { ok: false, version: "9.0.0", download_url: url },
    { ok: "true", version: "9.0.0", download_url: url },
    { ok: 1, version: "9.0.0", download_url: url },
    { ok: true, download_url: url },
    { ok: true, version: 3, download_url: url },
    { ok: true, version: "2.1.2", download_url: url },
    { ok: true, version: "2.0.9", download_url: url },
    { ok: true, version: "2.1.2.1", download_url: url },
    { ok: true, version: "9.0.0" },
    { ok: true, version: "9.0.0", download_url: "javascript:alert(1)" },
    { ok: true, version: "9.0.0", download_url: "data:text/html,<script>alert(1)</script>" },
    { ok: true, version: "9.0.0", download_url: "/relative" },
    { ok: true, version: "9.0.0", download_url: ["https://a.example/"] },
  ];
  for (const answer of none) {
    assert.equal(updates.readVersionNotice(answer), null, JSON.stringify(answer));
  }
});

test("the button and banner texts", () => {
  assert.equal(updates.pageVersion, "2.1.2");
  const b = updates.buttonTexts;
  assert.deepEqual(
    [b.idle(), b.checking(), b.offer("2.2.0"), b.notice("2.1.10"), b.upToDate(), b.installing(), b.failed(),
      b.checkFailed()],
    ["v2.1.2", "⟳ Vérification…", "↑ v2.2.0 — Installer", "↑ v2.1.10 dispo", "✓ v2.1.2", "⬇ Téléchargement…", "✗ Échec",
      "⚠ Vérification impossible"],
  );
  assert.equal(updates.bannerTexts.offer("2.2.0"), "Version 2.2.0 disponible — cliquez pour installer");
  assert.equal(updates.bannerTexts.notice("2.1.10"), "Version 2.1.10");
  // One character each: the ellipsis, and no non-breaking spaces anywhere.
  const all = [...Object.values(b).map((f) => f("2.2.0")), ...Object.values(updates.bannerTexts).map((t) =>
    typeof t === "function" ? t("2.2.0") : t)];
  for (const text of all) assert.doesNotMatch(text, /\u00a0|\u202f|\.\.\./, text);
});

test("without the bridge the updater is not asked and the version service is", async () => {
  requests.length = 0;
  assert.equal(await updates.checkNativeUpdate(), null);
  assert.deepEqual(requests, []);
  answer = () => Response.json({ ok: true, version: "2.2.0", download_url: "https://v.example/dl" });
  assert.deepEqual(await updates.fetchVersionNotice(), {
    ok: true, version: "2.2.0", download_url: "https://v.example/dl",
  });
  // A plain GET of the web view: no options of the page's own but the signal that ends it.
  assert.equal(requests.length, 1);
  const [url, init] = requests[0];
  assert.equal(url, "https://versions.example.test/version");
  assert.deepEqual(Object.keys(init), ["signal"]);
  assert.ok(init.signal instanceof AbortSignal);
  assert.equal(init.signal.aborted, false);
});

test("a version service that never answers is given up after its limit", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  let signal;
  answer = () => new Promise((resolve, reject) => {
    signal = requests.at(-1)[1].signal;
    signal.addEventListener("abort", () => reject(signal.reason));
  });
  const pending = updates.fetchVersionNotice();
  await Promise.resolve();
  t.mock.timers.tick(updates.versionServiceTimeoutMs - 1);
  assert.equal(signal.aborted, false);
  t.mock.timers.tick(1);
  assert.equal(await pending, null);
  assert.equal(signal.aborted, true);
});

test("the kept folder is read only from the host's text for an installer that did not start", () => {
  const folder = "/tmp/Velorin-2.2.0-updater-Ab12Cd/";
  const cases = [
    [`The installer could not be started (\`/usr/bin/gio\` exited with status 2: gio: no app). The update file is kept in ${folder}`, folder],
    [`The installer could not be started (\`/t/V.AppImage\` could not be started: Exec format error). The update file is kept in /home/a b/x/`, "/home/a b/x/"],
    // As the bridge rejects with it.
    [Object.freeze({
      kind: "io",
      message: `The installer could not be started (x). The update file is kept in ${folder}`,
      toString() {
        return this.message;
      },
    }), folder],
    ["The signature verification failed", null],
    ["The update file is kept in /tmp/x/", null],
    [`The installer could not be started (x). The update file is kept in relative/`, null],
    [undefined, null],
  ];
  for (const [error, expected] of cases) assert.equal(updates.keptUpdateFolder(error), expected, String(error));
  assert.equal(updates.bannerTexts.startFailed(folder),
    `La mise à jour n'a pas pu être lancée. Le fichier est dans ${folder}.`);
});

test("the version service's answer is read whatever its status, and any failure is no notice", async () => {
  const notice = { ok: true, version: "2.1.10", download_url: "https://v.example/dl" };
  const cases = [
    ["a notice with an error status", () => Response.json(notice, { status: 503 }), notice],
    ["ok false", () => Response.json({ ok: false, version: "9.9.9", download_url: "https://v.example/" }), null],
    ["a body that is not JSON", () => new Response("<html>502</html>", { status: 502 }), null],
    ["an empty body", () => new Response(""), null],
    ["JSON null", () => new Response("null"), null],
    ["no connection", () => Promise.reject(new TypeError("Load failed")), null],
    ["a thrown non-error", () => { throw "refused"; }, null],
  ];
  for (const [label, make, expected] of cases) {
    answer = make;
    assert.deepEqual(await updates.fetchVersionNotice(), expected, label);
  }
});
