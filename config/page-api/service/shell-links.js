// Shell service: links that open in a new window go to the system shell.
(function () {
  "use strict";
  if (!("__VELORIN_BRIDGE__" in window)) return;
  const bridge = window.__VELORIN_BRIDGE__;
  const opensOutside = /^(https?:\/\/|mailto:|tel:)/;

  function onClick(event) {
    // A click the page has handled, or one asking the web view for something else, stays its own.
    if (event.defaultPrevented || event.metaKey || event.altKey) return;
    const start = event.target instanceof Element ? event.target : event.target?.parentElement;
    const anchor = start?.closest("a");
    if (!anchor) return;
    const href = anchor.href;
    if (typeof href === "string" && opensOutside.test(href) && anchor.target === "_blank") {
      bridge.invoke("plugin:shell|open", { path: href }).catch((error) => console.error(error));
      event.preventDefault();
    }
  }

  function attach() {
    document.body?.addEventListener("click", onClick);
  }

  if (document.readyState === "interactive" || document.readyState === "complete") attach();
  else document.addEventListener("DOMContentLoaded", attach, { once: true });
})();
