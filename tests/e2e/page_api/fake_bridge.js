// Stands in for the host's internal bridge: records every call and answers canned values.
(function () {
  "use strict";
  const callbacks = new Map();
  let nextCallback = 100;
  let nextEventId = 40;
  let pending = 0;
  const answers = new Map();

  window.__calls = [];
  window.__registered = [];
  window.__unregistered = [];

  // answer: {value}, {reject: {kind, message}}, {bytes} (an ArrayBuffer answer); delay in
  // milliseconds.
  window.__answer = (address, answer) => answers.set(address, answer);

  // A failure as the host's bridge rejects with it; the last one is kept for the tests.
  function hostError({ kind, message }) {
    const error = { kind, message };
    Object.defineProperty(error, "toString", { value: () => error.message });
    window.__lastRejection = Object.freeze(error);
    return window.__lastRejection;
  }

  function record(address, args, options) {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const frozen = [];
    if (!raw && args !== null && typeof args === "object") {
      for (const [key, value] of Object.entries(args)) {
        if (value !== null && typeof value === "object" && Object.isFrozen(value)) frozen.push(key);
      }
    }
    window.__calls.push({
      address,
      // What travels: the JSON text of the arguments, or the raw body.
      args: raw ? null : JSON.parse(JSON.stringify(args)),
      body: raw ? Array.from(new Uint8Array(args.buffer ?? args, args.byteOffset ?? 0, args.byteLength)) : null,
      headers: { ...(options?.headers ?? {}) },
      frozen,
      pending,
    });
  }

  function invoke(address, args = {}, options = {}) {
    record(address, args, options);
    let answer = answers.get(address);
    if (answer === undefined && address === "plugin:event|listen") answer = { value: (nextEventId += 1) };
    answer = answer ?? { value: null };
    pending += 1;
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        pending -= 1;
        if ("reject" in answer) reject(hostError(answer.reject));
        else if ("bytes" in answer) resolve(new Uint8Array(answer.bytes).buffer);
        else resolve(answer.value);
      }, answer.delay ?? 0);
    });
  }

  function transformCallback(fn, once = false) {
    const id = (nextCallback += 1);
    window.__registered.push(id);
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      fn(data);
    });
    return id;
  }

  function unregisterCallback(id) {
    window.__unregistered.push(id);
    callbacks.delete(id);
  }

  // What the host does to deliver an event or a channel message.
  window.__deliver = (id, data) => {
    const callback = callbacks.get(id);
    if (callback) callback(data);
    return callback !== undefined;
  };

  Object.defineProperty(window, "__VELORIN_BRIDGE__", {
    value: Object.freeze({
      invoke,
      transformCallback,
      unregisterCallback,
      metadata: Object.freeze({
        currentWindow: Object.freeze({ label: "main" }),
        currentWebview: Object.freeze({ windowLabel: "main", label: "main" }),
      }),
    }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
