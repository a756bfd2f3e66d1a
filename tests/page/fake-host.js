// Runs the host's real bridge script and first page API script, with `fetch`
// standing in for the host's side of the call scheme. Import before the page
// modules, so that they find `hostBridge` when they load.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const repo = new URL("../../", import.meta.url);
const read = (path) => readFileSync(new URL(path, repo), "utf8");

/**
 * One call as the host receives it; `args` is the JSON body parsed, or
 * undefined for a raw body.
 * @typedef {{address: string, headers: Record<string, string>,
 *   args: any, body: any}} HostRequest
 */

/**
 * Installs the bridge. `host.answer(request)` decides each call's response:
 * {json}, {bytes}, {error: {kind, message}} (the host's failure) or
 * {error: text} (a body of some other form), or a promise of one; the
 * default answers null.
 */
export function installHost() {
  const host = {
    /** @type {HostRequest[]} */
    requests: [],
    /** @type {(request: HostRequest) => any} */
    answer: () => ({ json: null }),
    /** Receivers currently in the bridge's registry. */
    registered: new Set(),
    /** Calls a receiver through the bridge's registry, the way the host does. */
    send(id, data) {
      inner.__VELORIN_BRIDGE__.dispatch(id, JSON.parse(JSON.stringify(data)));
    },
  };

  const receivers = new Map();
  host.receiverOf = (id) => receivers.get(id);

  const inner = {};
  vm.runInThisContext(`(function (window) {${read("host/bridge/bridge.js")}\n})`)(inner);
  const real = inner.__VELORIN_BRIDGE__;
  // The real registry is private; this layer lets the tests see into it.
  globalThis.__VELORIN_BRIDGE__ = {
    ...real,
    transformCallback(fn, once) {
      const id = real.transformCallback(fn, once);
      host.registered.add(id);
      receivers.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      host.registered.delete(id);
      real.unregisterCallback(id);
    },
  };

  globalThis.fetch = async (url, init) => {
    const raw = typeof init.body !== "string";
    const request = {
      address: decodeURIComponent(String(url).replace("ipc://localhost/", "")),
      headers: init.headers,
      args: raw ? undefined : JSON.parse(init.body),
      body: init.body,
    };
    host.requests.push(request);
    const answer = await host.answer(request);
    if ("error" in answer) {
      // The host's failures: {kind, message} as JSON; bare text stands for a foreign answer.
      if (typeof answer.error === "string") return new Response(answer.error, { status: 500 });
      return new Response(JSON.stringify(answer.error), {
        status: 400, headers: { "Content-Type": "application/json" },
      });
    }
    if ("bytes" in answer) {
      return new Response(answer.bytes, { headers: { "Content-Type": "application/octet-stream" } });
    }
    const text = answer.json === undefined ? "" : JSON.stringify(answer.json);
    return new Response(text, { headers: { "Content-Type": "application/json" } });
  };

  vm.runInThisContext(read("config/page-api/1-core.js"));
  return host;
}

/** A promise with its resolve function, to hold an answer back. */
export function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

/** Lets pending promise callbacks and the fake host's answers run. */
export function settle() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/** The answer of a host's failure. */
export function failure(kind, message) {
  return { error: { kind, message } };
}

/**
 * For assert.rejects: the call failed as the bridge rejects, with a frozen
 * {kind, message} whose text is the message.
 */
export function failedWith(kind, message) {
  return (error) => {
    assert.deepEqual({ kind: error?.kind, message: error?.message }, { kind, message });
    assert.equal(String(error), message);
    assert.ok(Object.isFrozen(error), "frozen");
    return true;
  };
}
