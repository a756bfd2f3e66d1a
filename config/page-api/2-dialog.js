// Page API script 2: the dialog service's object on `hostBridge`.
(function () {
  "use strict";
  if (!("hostBridge" in globalThis)) return;
  const core = globalThis.hostBridge.core;

  // The host answers the label of the button the user chose.
  function showMessage(message, options, buttons) {
    const settings = typeof options === "string" ? { title: options } : options ?? {};
    return core.invoke("plugin:dialog|message", {
      message: String(message),
      title: settings.title === undefined ? undefined : String(settings.title),
      kind: settings.kind,
      okLabel: buttons[0],
      cancelLabel: buttons[1],
      buttons,
    });
  }

  function labels(options, ok, cancel) {
    const settings = typeof options === "object" && options !== null ? options : {};
    return [settings.okLabel ?? ok, settings.cancelLabel ?? cancel];
  }

  async function message(text, options) {
    const settings = typeof options === "object" && options !== null ? options : {};
    return showMessage(text, options, [settings.okLabel ?? "Ok"]);
  }

  async function ask(text, options) {
    const buttons = labels(options, "Yes", "No");
    return (await showMessage(text, options, buttons)) === buttons[0];
  }

  async function confirm(text, options) {
    const buttons = labels(options, "Ok", "Cancel");
    return (await showMessage(text, options, buttons)) === buttons[0];
  }

  // A frozen copy: the host's answer cannot depend on later changes, and the caller's record stays its own.
  async function open(options = {}) {
    return core.invoke("plugin:dialog|open", { options: Object.freeze({ ...options }) });
  }

  async function save(options = {}) {
    return core.invoke("plugin:dialog|save", { options: Object.freeze({ ...options }) });
  }

  Object.defineProperty(globalThis.hostBridge, "dialog", {
    value: Object.freeze({ ask, confirm, message, open, save }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
