// Page API script 5: the process service's object on `hostBridge`.
(function () {
  "use strict";
  if (!("hostBridge" in globalThis)) return;
  const core = globalThis.hostBridge.core;

  async function exit(code = 0) {
    return core.invoke("plugin:process|exit", { code });
  }

  async function relaunch() {
    return core.invoke("plugin:process|restart");
  }

  Object.defineProperty(globalThis.hostBridge, "process", {
    value: Object.freeze({ exit, relaunch }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
