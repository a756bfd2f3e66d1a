// Pure rules of the file list: names from paths, numbering, reordering.

import { onWindows, pathParts } from "./labels.js";

/**
 * A native path's last part, the name the list shows.
 * @param {string} path
 * @param {boolean} [windows]
 * @returns {string}
 */
export function fileNameOf(path, windows = onWindows()) {
  const parts = pathParts(path, windows);
  return parts.length > 0 ? parts[parts.length - 1] : path;
}

/**
 * The folder part of a path: its text before the last separator, or empty
 * text when it has none.
 * @param {string} path
 * @param {boolean} [windows]
 * @returns {string}
 */
export function folderOf(path, windows = onWindows()) {
  const cut = windows ? Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) : path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
}

/**
 * True for a native path the window's drop takes in: ".pdf" in any case.
 * @param {string} path
 * @returns {boolean}
 */
export function isPdfPath(path) {
  return path.toLowerCase().endsWith(".pdf");
}

/**
 * True for a page file the drop zone takes in: ".pdf" in exactly that case.
 * @param {string} name
 * @returns {boolean}
 */
export function isPdfFileName(name) {
  return name.endsWith(".pdf");
}

/**
 * The number badge of a row: "n°" and the number with at least three digits.
 * @param {number} n
 * @returns {string}
 */
export function pieceLabel(n) {
  return `n°${String(n).padStart(3, "0")}`;
}

/**
 * Gives every entry its number from the next exhibit number, in list order.
 * @param {{pieceNumber?: number}[]} files
 * @param {number} start
 */
export function renumber(files, start) {
  files.forEach((file, i) => {
    file.pieceNumber = start + i;
  });
}

/**
 * The row under a pointer's height: the first whose vertical extent holds it,
 * and whether the pointer is in its lower half (the middle counts as lower).
 * @param {{top: number, bottom: number}[]} rows  in list order
 * @param {number} y
 * @returns {{index: number, below: boolean} | null}
 */
export function rowAt(rows, y) {
  const index = rows.findIndex((r) => r.top <= y && y <= r.bottom);
  if (index < 0) return null;
  const row = rows[index];
  return { index, below: y >= (row.top + row.bottom) / 2 };
}

/**
 * Moves the entry at srcIdx to above or below the target row. Answers false,
 * leaving the list as it was, when there is no target or it is the source.
 * @template T
 * @param {T[]} list
 * @param {number} srcIdx
 * @param {number | null} target
 * @param {boolean} below
 * @returns {boolean}
 */
export function moveEntry(list, srcIdx, target, below) {
  if (target === null || target === undefined || target === srcIdx) return false;
  const [entry] = list.splice(srcIdx, 1);
  let at = target > srcIdx ? target - 1 : target;
  if (below) at += 1;
  at = Math.max(0, Math.min(list.length, at));
  list.splice(at, 0, entry);
  return true;
}
