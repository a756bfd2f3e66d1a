// Opener service: links meant for a new window, and Ctrl- or Shift-clicked links, open with the
// system's handler instead of inside the web view.
(function () {
  "use strict";
  if (!("__VELORIN_BRIDGE__" in window)) return;
  const bridge = window.__VELORIN_BRIDGE__;
  const schemes = ["http:", "https:", "mailto:", "tel:"];

  function anchorHref(anchor) {
    // An SVG anchor holds its address as an animated string.
    const href = typeof anchor.href === "string" ? anchor.href : anchor.href?.baseVal;
    return href ? new URL(href, document.baseURI) : null;
  }

  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = event
      .composedPath()
      .find((node) => typeof node.nodeName === "string" && node.nodeName.toUpperCase() === "A");
    if (!anchor) return;
    if (anchor.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = anchorHref(anchor);
    } catch {
      return;
    }
    if (url === null || !schemes.includes(url.protocol)) return;
    event.preventDefault();
    bridge.invoke("plugin:opener|open_url", { url }).catch((error) => console.error(error));
  });
})();
