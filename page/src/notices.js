// The green success notice and the red error banner.

export const toastDurationMs = 2000;
export const bannerDurationMs = 4000;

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

/**
 * Shows a red banner for 4 seconds, unless one is already shown: then the
 * message is dropped.
 * @param {string} message
 */
export function showErrorBanner(message) {
  if (document.getElementById("error-banner")) return;
  const el = notice(message, "#ef4444");
  el.id = "error-banner";
  el.style.maxWidth = "400px";
  // A report of many files stays inside the window.
  el.style.maxHeight = "60vh";
  el.style.overflowY = "auto";
  el.style.textAlign = "center";
  document.body.appendChild(el);
  setTimeout(() => el.remove(), bannerDurationMs);
}
