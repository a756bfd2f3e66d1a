// Texts the page derives from native paths.

/**
 * True when the page runs on Windows, where the backslash separates path
 * parts as well as "/".
 * @returns {boolean}
 */
export function onWindows() {
  return typeof navigator !== "undefined" && /^Win/i.test(navigator.platform || "");
}

/**
 * The non-empty parts of a native path.
 * @param {string} path
 * @param {boolean} [windows]
 * @returns {string[]}
 */
export function pathParts(path, windows = onWindows()) {
  return path.split(windows ? /[\\/]/ : /\//).filter((part) => part !== "");
}

/**
 * What dest-label shows for a folder: its last two parts joined by " / ",
 * its only part, or the whole path when it has no part at all.
 * @param {string} path
 * @param {boolean} [windows]
 * @returns {string}
 */
export function folderLabel(path, windows = onWindows()) {
  const parts = pathParts(path, windows);
  if (parts.length === 0) return path;
  return parts.slice(-2).join(" / ");
}
