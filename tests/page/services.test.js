import { test } from "node:test";
import assert from "node:assert/strict";
import { deferred, failedWith, failure, installHost, settle } from "./fake-host.js";

const host = installHost();
const services = await import("../../page/src/services.js");

function reset(answer = () => ({ json: null })) {
  host.requests.length = 0;
  host.answer = answer;
}

test("the bridge is seen when the page loads inside the host", () => {
  assert.equal(services.hasNativeBridge, true);
});

test("callService passes arguments and answers, and failures unchanged", async () => {
  reset((r) => (r.address === "plugin:x|bad" ? failure("forbidden", "Command plugin:x|bad not allowed")
    : r.address === "plugin:x|old" ? { error: "refused: plugin:x|old" } : { json: { got: r.args } }));
  assert.deepEqual(await services.callService("plugin:x|good", { a: 1, gone: undefined }), { got: { a: 1 } });
  assert.deepEqual(await services.callService("plugin:x|good"), { got: {} });
  await assert.rejects(services.callService("plugin:x|bad", {}), failedWith("forbidden", "Command plugin:x|bad not allowed"));
  // An answer of another form fails as a transport failure, its body the text.
  await assert.rejects(services.callService("plugin:x|old", {}), failedWith("io", "refused: plugin:x|old"));
});

test("readFileBytes turns every answer form into bytes", async () => {
  const cases = [
    ["a byte buffer", { bytes: new Uint8Array([0, 37, 80, 68, 70, 255]) }, [0, 37, 80, 68, 70, 255]],
    ["a number list", { json: [0, 37, 80, 68, 70, 255] }, [0, 37, 80, 68, 70, 255]],
    ["an empty file", { bytes: new Uint8Array(0) }, []],
  ];
  for (const [label, answer, expected] of cases) {
    reset(() => answer);
    const bytes = await services.readFileBytes("/srv/Pièces/a.pdf");
    assert.ok(bytes instanceof Uint8Array, label);
    assert.deepEqual(Array.from(bytes), expected, label);
    assert.deepEqual(host.requests.map((r) => [r.address, r.args]), [
      ["plugin:fs|read_file", { path: "/srv/Pièces/a.pdf" }],
    ], label);
  }
});

test("readFileBytes fails when the file cannot be read or no bytes come", async () => {
  reset(() => failure("not-found", "failed to open file at path: /srv/absent.pdf"));
  await assert.rejects(services.readFileBytes("/srv/absent.pdf"),
    failedWith("not-found", "failed to open file at path: /srv/absent.pdf"));
  // A missing answer must not pass for an empty file: the batch's probe
  // would then think the target exists.
  reset(() => ({ json: null }));
  await assert.rejects(services.readFileBytes("/srv/a.pdf"), TypeError);
});

test("writeFileBytes sends the raw bytes and the percent-encoded path", async () => {
  const cases = [
    ["/home/me/Pièce n°001 - Contrat.pdf", "%2Fhome%2Fme%2FPi%C3%A8ce%20n%C2%B0001%20-%20Contrat.pdf"],
    ["/dossiers/Dupont #2/Été.pdf", "%2Fdossiers%2FDupont%20%232%2F%C3%89t%C3%A9.pdf"],
    ["C:\\Pièces\\a&b=c+d%20.pdf", "C%3A%5CPi%C3%A8ces%5Ca%26b%3Dc%2Bd%2520.pdf"],
    ["/a/-_.!~*'()/😀.pdf", "%2Fa%2F-_.!~*'()%2F%F0%9F%98%80.pdf"],
  ];
  const content = new Uint8Array([37, 80, 68, 70, 0, 255, 10]);
  for (const [path, header] of cases) {
    reset(() => ({ json: null }));
    assert.equal(await services.writeFileBytes(path, content), undefined);
    const [request] = host.requests;
    assert.equal(request.address, "plugin:fs|write_file");
    assert.equal(request.headers.path, header, path);
    assert.equal(request.headers.options, "{}");
    assert.equal(request.headers["Content-Type"], "application/octet-stream");
    assert.deepEqual(Array.from(request.body), Array.from(content));
    assert.equal(decodeURIComponent(request.headers.path), path);
  }
});

test("writeFileBytes refuses what it cannot send intact", async () => {
  reset(() => failure("forbidden", "forbidden path: /srv/x.pdf"));
  await assert.rejects(services.writeFileBytes("/srv/x.pdf", new Uint8Array([1])),
    failedWith("forbidden", "forbidden path: /srv/x.pdf"));
  reset();
  // A number list would travel as JSON text and end up in the file as such;
  // a lone surrogate has no UTF-8 form.
  await assert.rejects(services.writeFileBytes("/srv/x.pdf", [37, 80]), TypeError);
  await assert.rejects(services.writeFileBytes("/srv/\uD800.pdf", new Uint8Array([1])), URIError);
  assert.equal(host.requests.length, 0);
});

test("openFolder asks the opener and swallows every failure", async () => {
  for (const answer of [{ json: null }, failure("forbidden", "Not allowed to open path /srv/out")]) {
    reset(() => answer);
    assert.equal(await services.openFolder("/srv/out"), undefined);
    assert.deepEqual(host.requests.map((r) => [r.address, r.args]), [
      ["plugin:opener|open_path", { path: "/srv/out" }],
    ]);
  }
});

test("openFileDialog sends the request as options and answers as the host does", async () => {
  const pdfs = { multiple: true, filters: [{ name: "PDF", extensions: ["pdf"] }], defaultPath: "/srv/in" };
  const cases = [
    [pdfs, { json: ["/srv/in/a.pdf", "/srv/in/b.pdf"] }, pdfs, ["/srv/in/a.pdf", "/srv/in/b.pdf"]],
    [{ directory: true, defaultPath: "/srv" }, { json: "/srv/out" }, { directory: true, defaultPath: "/srv" }, "/srv/out"],
    // Cancelled: null, not a failure. No starting folder: the field is left out.
    [{ directory: true, defaultPath: undefined }, { json: null }, { directory: true }, null],
    [{ ...pdfs, defaultPath: null }, { json: null }, { multiple: true, filters: pdfs.filters }, null],
  ];
  for (const [request, answer, sent, expected] of cases) {
    reset(() => answer);
    assert.deepEqual(await services.openFileDialog(request), expected);
    assert.deepEqual(host.requests.map((r) => [r.address, r.args]), [["plugin:dialog|open", { options: sent }]]);
  }
  reset(() => failure("io", "no dialog"));
  await assert.rejects(services.openFileDialog(pdfs), failedWith("io", "no dialog"));
});

const dragEvents = ["velorin://drag-enter", "velorin://drag-over", "velorin://drag-drop", "velorin://drag-leave"];

test("the drop subscription listens four times in order, each after the one before", async () => {
  const held = [];
  reset((r) => {
    const answer = deferred();
    held.push(answer);
    return answer.promise;
  });
  let finished = false;
  const got = [];
  const subscribing = services.subscribeToWindowDrops((event) => got.push(event)).then(() => {
    finished = true;
  });
  for (let i = 0; i < 4; i += 1) {
    await settle();
    assert.equal(host.requests.length, i + 1, "no listener before the previous one answered");
    assert.equal(finished, false);
    held[i].resolve({ json: 100 + i });
  }
  await subscribing;

  assert.deepEqual(host.requests.map((r) => r.address), Array(4).fill("plugin:event|listen"));
  assert.deepEqual(host.requests.map((r) => r.args.event), dragEvents);
  for (const { args } of host.requests) {
    assert.deepEqual(args.target, { kind: "Window", label: "main" });
    assert.ok(Number.isInteger(args.handler) && host.registered.has(args.handler));
  }
  assert.equal(new Set(host.requests.map((r) => r.args.handler)).size, 4);

  const [enter, over, drop, leave] = host.requests.map((r) => r.args.handler);
  const paths = ["/home/me/Pièce 1.pdf", "/home/me/notes.txt"];
  host.send(enter, { event: dragEvents[0], id: 100, payload: { paths, position: { x: 10, y: 20 } } });
  host.send(over, { event: dragEvents[1], id: 101, payload: { position: { x: 11.5, y: 21 } } });
  host.send(leave, { event: dragEvents[3], id: 103 });
  host.send(drop, { event: dragEvents[2], id: 102, payload: { paths, position: { x: 12, y: 22 } } });
  assert.deepEqual(got, [
    { type: "enter", paths, position: { x: 10, y: 20 } },
    { type: "over", position: { x: 11.5, y: 21 } },
    { type: "leave" },
    { type: "drop", paths, position: { x: 12, y: 22 } },
  ]);
});

test("a failed listener undoes the drop subscription and reaches the caller", async () => {
  reset((r) =>
    r.address === "plugin:event|unlisten" ? { json: null }
    : r.args.event === "velorin://drag-drop" ? failure("forbidden", "event listen refused")
    : { json: r.args.event.length });
  const got = [];
  await assert.rejects(services.subscribeToWindowDrops((event) => got.push(event)),
    failedWith("forbidden", "event listen refused"));
  const listens = host.requests.filter((r) => r.address === "plugin:event|listen");
  assert.deepEqual(listens.map((r) => r.args.event), dragEvents.slice(0, 3));
  for (const { args } of listens) assert.equal(host.registered.has(args.handler), false, args.event);
  assert.deepEqual(
    host.requests.filter((r) => r.address === "plugin:event|unlisten").map((r) => r.args),
    dragEvents.slice(0, 2).map((event) => ({ event, eventId: event.length })),
  );
  host.send(listens[0].args.handler, { event: dragEvents[0], id: 1, payload: { paths: ["/a.pdf"], position: { x: 0, y: 0 } } });
  assert.deepEqual(got, []);
});
