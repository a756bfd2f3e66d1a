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

  // The host calls this to deliver events and channel messages.
  function dispatch(id, data) {
    const callback = callbacks.get(id);
    if (callback) callback(data);
  }

  // Large byte answers arrive as a message of their own, before or after their response.
  const deliveries = new Map();
  function deliverBytes(token, buffer) {
    const waiting = deliveries.get(token);
    if (typeof waiting === "function") {
      deliveries.delete(token);
      waiting(buffer);
    } else {
      deliveries.set(token, buffer);
    }
  }
  function takeBytes(token) {
    const ready = deliveries.get(token);
    if (ready instanceof ArrayBuffer) {
      deliveries.delete(token);
      return Promise.resolve(ready);
    }
    return new Promise((resolve) => deliveries.set(token, resolve));
  }

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  async function invoke(address, args = {}, options = {}) {
    const headers = { "X-Velorin-Invoke-Key": invokeKey };
    for (const [name, value] of Object.entries(options?.headers ?? {})) {
      headers[name] = String(value);
    }
    let body;
    if (isBytes(args)) {
      body = args;
      headers["Content-Type"] = "application/octet-stream";
    } else {
      body = JSON.stringify(args ?? {});
      headers["Content-Type"] = "application/json";
    }
    let response;
    try {
      response = await fetch("ipc://localhost/" + encodeURIComponent(address), {
        method: "POST",
        headers,
        body,
      });
    } catch (error) {
      throw String(error?.message ?? error);
    }
    if (!response.ok) throw await response.text();
    const type = response.headers.get("Content-Type") ?? "";
    if (type.startsWith("application/octet-stream")) return await response.arrayBuffer();
    const text = await response.text();
    if (text === "") return null;
    const value = JSON.parse(text);
    if (value !== null && typeof value === "object" && "__velorinBytes" in value) {
      return takeBytes(value.__velorinBytes);
    }
    return value;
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
