// Page API script 4: the opener service's object on `hostBridge`.
(function () {
  "use strict";
  if (!("hostBridge" in globalThis)) return;
  const core = globalThis.hostBridge.core;

  async function openPath(path, program) {
    return core.invoke("plugin:opener|open_path", { path, with: program });
  }

  async function openUrl(url, program) {
    return core.invoke("plugin:opener|open_url", { url, with: program });
  }

  async function revealItemInDir(path) {
    return core.invoke("plugin:opener|reveal_item_in_dir", {
      paths: Array.isArray(path) ? path : [path],
    });
  }

  Object.defineProperty(globalThis.hostBridge, "opener", {
    value: Object.freeze({ openPath, openUrl, revealItemInDir }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
