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
  const parts = pathParts(readableName(path), windows);
  if (parts.length === 0) return readableName(path);
  return parts.slice(-2).join(" / ");
}

// The host hands names that are not UTF-8 over with each raw byte as U+F700 + byte, so
// they reach the file again; shown to a person, such bytes most likely meant Latin-1.
const rawByte = /[\uF780-\uF7FF]/g;

/**
 * A name as a person reads it: raw bytes of an old (Latin-1) name shown as their letters.
 * Display only: the name itself is what reaches the file.
 * @param {string} name
 * @returns {string}
 */
export function readableName(name) {
  return name.replace(rawByte, (c) => String.fromCharCode(c.charCodeAt(0) - 0xf700));
}
