// The bridge's own set-up script: the page's call operation and callback registry.
// The host replaces the invoke key placeholder before it injects this script.
(() => {
  "use strict";
  const invokeKey = "@VELORIN_INVOKE_KEY@";
  const callbacks = new Map();
  let nextId = Math.floor(Math.random() * 0x7fffffff);

  function transformCallback(fn, once = false) {
    nextId = (nextId + 1) % 0x7fffffff;
    const id = nextId;
    callbacks.set(id, (data) => {
      if (once) callbacks.delete(id);
      if (typeof fn === "function") fn(data);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // Every failure of a call is one of these: the page decides on `kind` ("not-found",
  // "denied", "io"…), never on the text, which only people read. String(error) and
  // error.message both give the text.
  function hostError(kind, message) {
    const error = { kind, message: String(message) };
    Object.defineProperty(error, "toString", { value: () => error.message });
    return Object.freeze(error);
  }
  const kindPattern = /^[a-z]+(?:-[a-z]+)*$/;

  // The host's error body, {"kind", "message"}; anything else (an older or foreign answer)
  // is an io failure whose text is the body.
  function errorOf(text) {
    try {
      const value = JSON.parse(text);
      if (value !== null && typeof value === "object" && typeof value.kind === "string" &&
          kindPattern.test(value.kind) && typeof value.message === "string") {
        return hostError(value.kind, value.message);
      }
    } catch {
      // Not JSON: the text as it came.
    }
    return hostError("io", text);
  }

  function isHostError(value) {
    return value !== null && typeof value === "object" && Object.isFrozen(value) &&
      typeof value.kind === "string" && typeof value.message === "string";
  }

  // A failure of this script itself (the request could not be sent, bytes not delivered).
  function bridgeError(error) {
    return isHostError(error) ? error : hostError("io", String(error?.message ?? error));
  }

  // The host calls this to deliver events and channel messages.
  function dispatch(id, data) {
    const callback = callbacks.get(id);
    if (callback) callback(data);
  }

  // Large bodies cross between the page and the web-process extension through this small
  // buffer, one piece at a time: the extension must fill or read a buffer through the engine's
  // C interface, which pins that buffer for good, and a pinned buffer can never be transferred
  // (pdf.js hands its bytes to its worker that way). The page's own buffers are never pinned.
  const stagingSize = 2 ** 21;
  let staging = null;
  function stagingBuffer() {
    staging ??= new Uint8Array(stagingSize);
    return staging;
  }

  // Large byte answers arrive as a message of their own, before or after their response: the
  // extension hands over read(staging, offset), which fills the staging buffer from the
  // answer's bytes at offset and answers how many it put there, and the answer's size.
  // A delivery without a reader (the web process could not take the bytes) fails the call.
  const deliveries = new Map();
  function readAll(read, size) {
    if (typeof read !== "function" || !Number.isSafeInteger(size) || size < 0) throw new Error("no buffer");
    const buffer = new ArrayBuffer(size);
    const target = new Uint8Array(buffer);
    const from = stagingBuffer();
    for (let at = 0; at < size; ) {
      const n = read(from, at);
      if (!(n > 0)) throw new Error("the bytes ended early");
      target.set(n === from.length ? from : from.subarray(0, n), at);
      at += n;
    }
    return buffer;
  }
  function deliverBytes(token, read, size) {
    let settled;
    try {
      settled = { buffer: readAll(read, size) };
    } catch (error) {
      settled = {
        error: hostError("io", "the answer's bytes could not be delivered to the page: " + String(error?.message ?? error)),
      };
    }
    const waiting = deliveries.get(token);
    if (waiting && "resolve" in waiting) {
      deliveries.delete(token);
      if ("buffer" in settled) waiting.resolve(settled.buffer);
      else waiting.reject(settled.error);
    } else if (!waiting) {
      deliveries.set(token, settled);
    }
  }
  function takeBytes(token) {
    const ready = deliveries.get(token);
    if (ready) {
      deliveries.delete(token);
      return "buffer" in ready ? Promise.resolve(ready.buffer) : Promise.reject(ready.error);
    }
    return new Promise((resolve, reject) => deliveries.set(token, { resolve, reject }));
  }

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  // Large bodies go to the host through the web-process extension, as a message with the bytes
  // in a memory file: a fetch body is copied over and over on its way. The extension gives the
  // function to the main frame alone; the host checks its calls as it checks a fetch's.
  const sendBytes = globalThis.__velorinSendBytes;
  const messageThreshold = 256 * 1024;
  const maxBodySize = 2 ** 30;
  // What fetch sends unchanged: no surrounding whitespace, nothing but visible ASCII and spaces.
  const plainHeaderValue = /^(?:[\x21-\x7e](?:[\x20-\x7e]*[\x21-\x7e])?)?$/;
  const answerKinds = { answer: 0 };

  // The path and options headers of a call that the message carries exactly as fetch would,
  // or null when the call must go by fetch (other headers, or values fetch would change).
  function messageHeaders(size, headers) {
    if (typeof sendBytes !== "function" || size <= messageThreshold || size > maxBodySize) return null;
    const taken = {};
    for (const [name, value] of Object.entries(headers)) {
      const lower = name.toLowerCase();
      if ((lower !== "path" && lower !== "options") || lower in taken) return null;
      const text = String(value);
      if (!plainHeaderValue.test(text)) return null;
      taken[lower] = text;
    }
    return taken;
  }

  // The bytes of a call's body as one Uint8Array over the caller's memory; null for memory
  // that fetch would not send (shared).
  function bytesOf(args) {
    if (args instanceof ArrayBuffer) return new Uint8Array(args);
    return args.buffer instanceof ArrayBuffer ? new Uint8Array(args.buffer, args.byteOffset, args.byteLength) : null;
  }

  function sendAsMessage(address, bytes, headers) {
    const fill = (write) => {
      const through = stagingBuffer();
      for (let at = 0; at < bytes.byteLength; at += through.length) {
        const part = bytes.subarray(at, at + through.length);
        through.set(part);
        if (!write(through, part.byteLength)) return;
      }
    };
    return new Promise((resolve, reject) => {
      sendBytes(invokeKey, address, headers.path ?? null, headers.options ?? null, bytes.byteLength, fill,
        (kind, text) => (kind === answerKinds.answer ? resolve(text) : reject(errorOf(text))));
    });
  }

  // A JSON answer's text: empty for none, or the token of bytes that come as their own message.
  function answerOf(text) {
    if (text === "") return null;
    let value;
    try {
      value = JSON.parse(text);
    } catch (error) {
      throw bridgeError(error);
    }
    if (value !== null && typeof value === "object" && "__velorinBytes" in value) {
      return takeBytes(value.__velorinBytes);
    }
    return value;
  }

  // What the call cannot even be sent as (an address or arguments with no text form) is the
  // caller's mistake.
  function encoded(make) {
    try {
      return make();
    } catch (error) {
      throw hostError("invalid-argument", "invalid arguments: " + String(error?.message ?? error));
    }
  }

  async function call(address, args, options) {
    const bytes = isBytes(args) ? bytesOf(args) : null;
    const carried = bytes === null ? null : messageHeaders(bytes.byteLength, options?.headers ?? {});
    if (carried !== null) {
      // A name fetch could not carry fails here as it would there.
      const name = String(address);
      encoded(() => encodeURIComponent(name));
      return answerOf(await sendAsMessage(name, bytes, carried));
    }
    const headers = { "X-Velorin-Invoke-Key": invokeKey };
    for (const [name, value] of Object.entries(options?.headers ?? {})) {
      headers[name] = String(value);
    }
    let body;
    if (isBytes(args)) {
      body = args;
      headers["Content-Type"] = "application/octet-stream";
    } else {
      body = encoded(() => JSON.stringify(args ?? {}));
      headers["Content-Type"] = "application/json";
    }
    // The host sizes its buffer from this once and refuses a body that does not match it.
    const length = typeof body === "string" ? new TextEncoder().encode(body).byteLength : body.byteLength;
    headers["X-Velorin-Body-Length"] = String(length);
    const target = "ipc://localhost/" + encoded(() => encodeURIComponent(address));
    const response = await fetch(target, { method: "POST", headers, body });
    if (!response.ok) throw errorOf(await response.text());
    const type = response.headers.get("Content-Type") ?? "";
    if (type.startsWith("application/octet-stream")) return await response.arrayBuffer();
    return answerOf(await response.text());
  }

  /** Calls a host command; rejects with a frozen {kind, message} whatever went wrong. */
  async function invoke(address, args = {}, options = {}) {
    try {
      return await call(address, args, options);
    } catch (error) {
      throw bridgeError(error);
    }
  }

  const bridge = Object.freeze({
    invoke,
    transformCallback,
    unregisterCallback,
    dispatch,
    deliverBytes,
    metadata: Object.freeze({
      currentWindow: Object.freeze({ label: "main" }),
      currentWebview: Object.freeze({ windowLabel: "main", label: "main" }),
    }),
  });
  Object.defineProperty(window, "__VELORIN_BRIDGE__", {
    value: bridge,
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
