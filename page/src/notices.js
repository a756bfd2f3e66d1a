// The green success notice and the red error banner.

export const toastDurationMs = 2000;
export const bannerDurationMs = 4000;
/** What each line of a banner beyond its first adds to its time on screen. */
export const bannerLineMs = 1000;

/**
 * How long a banner stays: 4 seconds, and a second more for each further
 * line, so that a report naming many files can be read to its end.
 * @param {string} message
 * @returns {number} milliseconds
 */
export function bannerTime(message) {
  const lines = message.split("\n").filter((line) => line.trim() !== "").length;
  return bannerDurationMs + bannerLineMs * Math.max(0, lines - 1);
}

function notice(text, background) {
  const el = document.createElement("div");
  // Messages carry file and preset names: never read them as markup.
  el.textContent = text;
  Object.assign(el.style, {
    position: "fixed",
    bottom: "80px",
    left: "50%",
    transform: "translateX(-50%)",
    background,
    color: "white",
    padding: "12px 20px",
    borderRadius: "8px",
    fontSize: "13px",
    fontWeight: "600",
    // Reports name one file a line.
    whiteSpace: "pre-line",
    zIndex: "999",
    boxShadow: "0 4px 12px rgba(0,0,0,0.2)",
  });
  return el;
}

/**
 * Shows a green confirmation for 2 seconds. Every call makes its own notice.
 * @param {string} message
 */
export function showSuccessToast(message) {
  const el = notice(message, "#22c55e");
  document.body.appendChild(el);
  setTimeout(() => el.remove(), toastDurationMs);
}

const svgNs = "http://www.w3.org/2000/svg";

// The close button draws its cross, so the banner's text stays the message alone.
function closeButton(onClose) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "banner-close";
  button.title = "Fermer";
  button.setAttribute("aria-label", "Fermer");
  const svg = document.createElementNS(svgNs, "svg");
  svg.setAttribute("viewBox", "0 0 10 10");
  svg.setAttribute("width", "10");
  svg.setAttribute("height", "10");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(svgNs, "path");
  path.setAttribute("d", "M1 1l8 8M9 1l-8 8");
  path.setAttribute("stroke", "currentColor");
  path.setAttribute("stroke-width", "1.6");
  path.setAttribute("stroke-linecap", "round");
  svg.append(path);
  button.append(svg);
  button.addEventListener("click", onClose);
  return button;
}

/**
 * A red banner: its element, whether it stays until closed, its timer.
 * @typedef {{el: HTMLElement, stays: boolean, time: number, timer: ReturnType<typeof setTimeout> | null}} Banner
 */

/** @type {Banner | null} */
let shown = null;
// Banners that stay until closed, put aside by a newer one; the latest comes
// back when the newer one goes.
/** @type {Banner[]} */
const setAside = [];

function show(banner) {
  banner.el.id = "error-banner";
  document.body.appendChild(banner.el);
  if (!banner.stays) banner.timer = setTimeout(() => dismiss(banner), banner.time);
  shown = banner;
}

function putAway(banner) {
  if (banner.timer !== null) clearTimeout(banner.timer);
  banner.timer = null;
  banner.el.remove();
  banner.el.removeAttribute("id");
}

function dismiss(banner) {
  putAway(banner);
  const i = setAside.indexOf(banner);
  if (i >= 0) setAside.splice(i, 1);
  if (shown !== banner) return;
  shown = null;
  const back = setAside.pop();
  if (back) show(back);
}

/**
 * Shows a red banner in place of any standing one: for 4 seconds and a second
 * more per further line, or until closed. A banner that stays until closed is
 * only put aside by a newer one, and shown again when that one goes.
 * @param {string} message
 * @param {{untilClosed?: boolean}} [options]  untilClosed: the banner stays
 *   until the user closes it
 */
export function showErrorBanner(message, { untilClosed = false } = {}) {
  if (shown) {
    putAway(shown);
    if (shown.stays) setAside.push(shown);
    shown = null;
  }
  const el = notice(message, "#ef4444");
  el.classList.add("error-banner");
  el.style.maxWidth = "400px";
  // A report of many files stays inside the window.
  el.style.maxHeight = "60vh";
  el.style.overflowY = "auto";
  el.style.textAlign = "center";
  // Room for the close button in the top right corner.
  el.style.paddingRight = "32px";
  const banner = { el, stays: untilClosed, time: bannerTime(message), timer: null };
  el.append(closeButton(() => dismiss(banner)));
  show(banner);
}
