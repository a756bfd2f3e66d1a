// Stands in for the host's bridge: records every call and answers from
// window.fakeHostHandlers (address → function of the arguments and options)
// or window.fakeHostAnswers (address → value), failing for any other address.
// Failures reach the page as the real bridge's do: a frozen {kind, message}
// whose text is its message. A handler fails with {kind, message} (or
// window.fakeHostError(kind, message)); anything else it throws stands for an
// unexpected error in the host. Receivers the page registers are kept in
// window.fakeHostCallbacks.
window.fakeHostError = (kind, message) => Object.freeze({
  kind,
  message,
  toString() {
    return message;
  },
});
function asHostError(error) {
  if (error !== null && typeof error === "object" && typeof error.kind === "string") {
    return window.fakeHostError(error.kind, String(error.message));
  }
  return window.fakeHostError("internal", String(error?.message ?? error));
}
window.fakeHostCalls = [];
window.fakeHostAnswers = window.fakeHostAnswers || {};
window.fakeHostHandlers = window.fakeHostHandlers || {};
window.fakeHostCallbacks = new Map();
let nextCallback = 1;
let nextEvent = 1;
// Window events are listened to at start-up, before a test can set answers.
window.fakeHostHandlers["plugin:event|listen"] ??= () => nextEvent++;
window.fakeHostHandlers["plugin:event|unlisten"] ??= () => null;
window.__VELORIN_BRIDGE__ = {
  unregisterCallback(id) {
    window.fakeHostCallbacks.delete(id);
  },
};
window.hostBridge = {
  core: {
    invoke(address, args, options) {
      window.fakeHostCalls.push({ address, args, options });
      const handler = window.fakeHostHandlers[address];
      if (typeof handler === "function") {
        return Promise.resolve().then(() => handler(args, options)).catch((error) => {
          throw asHostError(error);
        });
      }
      if (Object.hasOwn(window.fakeHostAnswers, address)) {
        return Promise.resolve(window.fakeHostAnswers[address]);
      }
      return Promise.reject(window.fakeHostError("unknown-command", `fake host has no answer for ${address}`));
    },
    transformCallback(receiver) {
      const id = nextCallback++;
      window.fakeHostCallbacks.set(id, receiver);
      return id;
    },
  },
};
