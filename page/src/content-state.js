// What a page's content leaves open behind it: graphics states saved and not
// restored (or restored once too often), a text object, a marked-content
// sequence, a path under construction. Content drawn after the page's own
// must close these first, else it is drawn under the page's leftover
// transform. Pure, over decoded content bytes.

const WHITE = new Set([0x00, 0x09, 0x0a, 0x0c, 0x0d, 0x20]);
const DELIMITERS = new Set([0x28, 0x29, 0x3c, 0x3e, 0x5b, 0x5d, 0x7b, 0x7d, 0x2f, 0x25]);
const isRegular = (b) => !WHITE.has(b) && !DELIMITERS.has(b);

const PATH_BUILDING = new Set(["m", "l", "c", "v", "y", "h", "re", "W", "W*"]);
const PATH_ENDING = new Set(["S", "s", "f", "F", "f*", "B", "B*", "b", "b*", "n"]);

function skipString(bytes, i) {
  // At "(": literal strings nest, a backslash escapes the next byte.
  let depth = 0;
  for (; i < bytes.length; i += 1) {
    const b = bytes[i];
    if (b === 0x5c) i += 1;
    else if (b === 0x28) depth += 1;
    else if (b === 0x29 && --depth === 0) return i + 1;
  }
  return i;
}

function skipUntil(bytes, i, byte) {
  while (i < bytes.length && bytes[i] !== byte) i += 1;
  return i + 1;
}

function skipRegular(bytes, i) {
  while (i < bytes.length && isRegular(bytes[i])) i += 1;
  return i;
}

/**
 * The end of an inline image's data: the "EI" that stands alone between
 * white space, followed by nothing or by more content (plain text, not binary
 * samples that happen to hold "EI").
 */
function inlineImageEnd(bytes, i) {
  for (let k = i; k + 1 < bytes.length; k += 1) {
    if (bytes[k] !== 0x45 || bytes[k + 1] !== 0x49) continue;
    if (k > i && !WHITE.has(bytes[k - 1])) continue;
    const after = k + 2;
    if (after < bytes.length && !WHITE.has(bytes[after])) continue;
    const next = bytes.subarray(after, after + 16);
    if (next.every((b) => WHITE.has(b) || (b >= 0x20 && b < 0x7f))) return after;
  }
  return bytes.length;
}

/**
 * How the content leaves the graphics state, counted over its operators.
 * @param {Uint8Array} bytes  the page's content streams, decoded, joined by white space
 * @returns {{deficit: number, depth: number, inText: boolean, marked: number, inPath: boolean}}
 *   deficit: the most "Q" beyond the "q" before them; depth: "q" less "Q" at
 *   the end; inText: a text object left open; marked: marked-content sequences
 *   left open; inPath: a path begun and never painted
 */
export function contentState(bytes) {
  let depth = 0;
  let lowest = 0;
  let inText = false;
  let marked = 0;
  let inPath = false;
  let i = 0;
  while (i < bytes.length) {
    const b = bytes[i];
    if (WHITE.has(b)) {
      i += 1;
    } else if (b === 0x25) {
      while (i < bytes.length && bytes[i] !== 0x0a && bytes[i] !== 0x0d) i += 1;
    } else if (b === 0x28) {
      i = skipString(bytes, i);
    } else if (b === 0x3c) {
      // "<<" opens a dictionary (its contents are operands like any other), "<" a hex string.
      i = bytes[i + 1] === 0x3c ? i + 2 : skipUntil(bytes, i + 1, 0x3e);
    } else if (b === 0x2f) {
      i = skipRegular(bytes, i + 1);
    } else if (DELIMITERS.has(b)) {
      i += 1;
    } else {
      const start = i;
      i = skipRegular(bytes, i);
      const word = String.fromCharCode(...bytes.subarray(start, Math.min(i, start + 4)));
      if (word === "q") {
        depth += 1;
      } else if (word === "Q") {
        depth -= 1;
        lowest = Math.min(lowest, depth);
      } else if (word === "BT") {
        inText = true;
      } else if (word === "ET") {
        inText = false;
      } else if (word === "BMC" || word === "BDC") {
        marked += 1;
      } else if (word === "EMC") {
        marked = Math.max(0, marked - 1);
      } else if (PATH_BUILDING.has(word)) {
        inPath = true;
      } else if (PATH_ENDING.has(word)) {
        inPath = false;
      } else if (word === "BI") {
        // The image's dictionary runs to "ID"; one white-space byte, then raw samples.
        let k = i;
        for (;;) {
          while (k < bytes.length && WHITE.has(bytes[k])) k += 1;
          if (k >= bytes.length) break;
          if (bytes[k] === 0x28) { k = skipString(bytes, k); continue; }
          if (bytes[k] === 0x3c) { k = skipUntil(bytes, k + 1, 0x3e); continue; }
          if (DELIMITERS.has(bytes[k])) { k = bytes[k] === 0x2f ? skipRegular(bytes, k + 1) : k + 1; continue; }
          const s = k;
          k = skipRegular(bytes, k);
          if (k - s === 2 && bytes[s] === 0x49 && bytes[s + 1] === 0x44) break;
        }
        i = inlineImageEnd(bytes, k + 1);
      }
    }
  }
  return { deficit: 0 - lowest, depth, inText, marked, inPath };
}

/**
 * Content to put before and after the page's own so that what follows it is
 * drawn at the outermost level, in the default graphics state: enough "q"
 * first that the page's extra "Q" never reach that level, and, after it, what
 * closes everything it left open.
 * @param {ReturnType<typeof contentState>} state
 * @returns {{before: string, after: string}}
 */
export function enclosingContent({ deficit, depth, inText, marked, inPath }) {
  const opened = deficit + 1;
  const after = [];
  if (inPath) after.push("n");
  if (inText) after.push("ET");
  for (let k = 0; k < marked; k += 1) after.push("EMC");
  for (let k = 0; k < opened + depth; k += 1) after.push("Q");
  return { before: "q\n".repeat(opened), after: `${after.join("\n")}\n` };
}
