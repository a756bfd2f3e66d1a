// Dialog service: the page's alert and confirm become native dialogs.
(function () {
  "use strict";
  if (!("__VELORIN_BRIDGE__" in window)) return;
  const bridge = window.__VELORIN_BRIDGE__;

  window.alert = function alert(message = "") {
    bridge
      .invoke("plugin:dialog|message", { message: String(message) })
      .catch((error) => console.error(error));
  };

  // A native dialog cannot block the page, so the choice comes as a promise. It goes through
  // the message operation with two buttons: the only dialog question the page may ask.
  window.confirm = function confirm(message = "") {
    return bridge
      .invoke("plugin:dialog|message", { message: String(message), buttons: ["Ok", "Cancel"] })
      .then((chosen) => chosen === "Ok");
  };
})();
