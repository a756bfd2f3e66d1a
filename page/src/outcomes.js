// What became of each file, in words a lawyer reads: why a file could not be
// added or stamped, and the report at the end of a run. Pure, so node's test
// runner checks every text.

import { fileNameOf, folderOf } from "./list-rules.js";
import { readableName } from "./labels.js";
import { hostErrorKind, hostErrorKinds } from "./host-errors.js";

/** Why a file was not added or not stamped. */
export const reasons = Object.freeze({
  password: "protégé par mot de passe",
  locked: "protégé contre la modification",
  damaged: "fichier endommagé",
  truncated: "fichier endommagé (incomplet)",
  notPdf: "pas un PDF",
  empty: "fichier vide",
  noPage: "document sans page",
  missing: "introuvable",
  notAFile: "pas un fichier",
  denied: "accès refusé",
  unreadable: "illisible",
  tooLarge: "trop volumineux (plus de 1 Go)",
  changed: "modifié depuis son ajout",
  writeRefused: "écriture refusée",
  stopped: "série arrêtée avant ce fichier",
  unexpected: "erreur inattendue",
  stampCovered: "un champ ou une annotation couvre l'emplacement du tampon",
});

/** A file that could not be handled, with the reason the user reads. */
export class FileProblem extends Error {
  /**
   * @param {string} reason  one of `reasons`
   * @param {unknown} [cause]  the technical failure, for the console
   */
  constructor(reason, cause) {
    super(reason, { cause });
    this.reason = reason;
  }
}

/**
 * Why the file service could not read a file.
 * @param {unknown} error  the host's failure
 * @returns {string}
 */
export function readFailureReason(error) {
  switch (hostErrorKind(error)) {
    case hostErrorKinds.notFound: return reasons.missing;
    case hostErrorKinds.notAFile: return reasons.notAFile;
    case hostErrorKinds.denied:
    case hostErrorKinds.forbidden: return reasons.denied;
    // Above what the host reads whole: refused before its bytes take memory.
    case hostErrorKinds.tooLarge: return reasons.tooLarge;
    default: return reasons.unreadable;
  }
}

/**
 * Whether a failed existence probe proves that nothing lies at the target.
 * Only a missing file, or a path the host refuses (then the write is refused
 * too and ends as a download), counts as free: an existing file that merely
 * could not be read must not be replaced.
 * @param {unknown} error  the host's failure
 * @returns {boolean}
 */
export function probeFoundNothing(error) {
  const kind = hostErrorKind(error);
  return kind === hostErrorKinds.notFound || kind === hostErrorKinds.forbidden;
}

const headerWindow = 1024;
const ascii = (bytes) => String.fromCharCode(...bytes);
const latin1 = new TextDecoder("latin1");
const endMarker = Array.from("%%EOF", (c) => c.charCodeAt(0));

// Where the last "%%EOF" starts, or -1.
function lastEndMarker(bytes) {
  // From "%" to "%" with the runtime's own search: a file without the marker is read whole.
  for (let i = bytes.lastIndexOf(0x25, bytes.length - endMarker.length); i >= 0; i = bytes.lastIndexOf(0x25, i - 1)) {
    if (endMarker.every((c, k) => bytes[i + k] === c)) return i;
    if (i === 0) break;
  }
  return -1;
}

// What only a PDF's own body holds: an object (or the end of one, when the
// last marker was inside an embedded file), a cross-reference section or a trailer.
const pdfStructure = /\d+\s+\d+\s+obj\b|\bend(?:obj|stream)\b|\bstartxref\b|\bxref\s+\d+\s+\d+|\btrailer\s*<</;
const tailChunk = 65536;

function holdsPdfStructure(bytes) {
  // In chunks that overlap by more than a match spans, so a long tail stops at its first object.
  for (let at = 0; at < bytes.length; at += tailChunk) {
    if (pdfStructure.test(latin1.decode(bytes.subarray(at, at + tailChunk + 64)))) return true;
  }
  return false;
}

/**
 * What is wrong with bytes that cannot be a whole PDF, before any PDF library
 * sees them; null when they look like one. A PDF starts with "%PDF-" in its
 * first 1024 bytes and ends with "%%EOF". What may follow the last end marker
 * is judged by what it holds, not by its length: mail gateways append notices
 * of any size, while a file cut short in the middle of an update or of a
 * linearized body has PDF objects after the last marker it still has.
 * @param {Uint8Array} bytes
 * @returns {string | null}
 */
export function contentProblem(bytes) {
  if (bytes.byteLength === 0) return reasons.empty;
  if (!ascii(bytes.subarray(0, headerWindow)).includes("%PDF-")) return reasons.notPdf;
  const marker = lastEndMarker(bytes);
  if (marker < 0 || holdsPdfStructure(bytes.subarray(marker + endMarker.length))) return reasons.truncated;
  return null;
}

/**
 * Why pdf.js refused a document that looked like a PDF, told by its error's
 * class. Bytes without a PDF header reach no library (contentProblem names
 * them); pdf-lib's refusals come with the stamping worker's kinds.
 * @param {unknown} error  pdf.js's error
 * @returns {string}
 */
export function documentFailureReason(error) {
  const name = error !== null && typeof error === "object" ? error.name : undefined;
  if (name === "PasswordException") return reasons.password;
  return reasons.damaged;
}

/**
 * One banner for the files of a pick or drop that were not added.
 * @param {{name: string, reason: string}[]} refused
 * @returns {string}
 */
export function refusalText(refused) {
  if (refused.length === 1) return `Fichier non ajouté : ${readableName(refused[0].name)} (${refused[0].reason})`;
  const lines = refused.map(({ name, reason }) => `${readableName(name)} : ${reason}`);
  return [`${refused.length} fichiers non ajoutés :`, ...lines].join("\n");
}

/**
 * The banner for a run refused before anything was written: the output-name
 * pattern gives a name that is not a file of the destination folder.
 * @param {string} pattern
 * @param {{problem: "separator" | "dots", name: string}} found  from firstUnwritableName
 * @returns {string}
 */
export function patternRefusalText(pattern, found) {
  const what = found.problem === "separator"
    ? "sortirait du dossier de destination"
    : `donne « ${readableName(found.name)} », qui n'est pas un nom de fichier utilisable`;
  return `Le modèle de nom « ${pattern} » ${what} : aucun fichier n'a été tamponné.`;
}

/**
 * The banner for a listed file the page view cannot open again (gone or
 * changed on disk since it was added).
 * @param {string} name
 * @param {string} reason  one of `reasons`
 * @returns {string}
 */
export function previewFailureText(name, reason) {
  return `Fichier non affiché : ${readableName(name)} (${reason})`;
}

/**
 * Where a run left one file.
 * @typedef {{source: string, ok: true, name: string, number: number, where: "dest"}
 *   | {source: string, ok: true, name: string, number: number, where: "download",
 *      savedAs: string, path: string | null}
 *   | {source: string, ok: false, name: string, reason: string}} FileOutcome
 */

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

/**
 * The report at the end of a run: the completion text when every file went
 * into the destination folder, else a report of where each file went and
 * why the others were not stamped.
 * @param {FileOutcome[]} outcomes  in list order
 * @param {number} count  files in the run
 * @returns {{allInDestination: boolean, text: string}}
 */
export function runReport(outcomes, count) {
  const inDest = outcomes.filter((o) => o.ok && o.where === "dest");
  const downloaded = outcomes.filter((o) => o.ok && o.where === "download");
  const failed = outcomes.filter((o) => !o.ok);
  if (inDest.length === count && count === outcomes.length) {
    return { allInDestination: true, text: `✅ ${count} fichier(s) traité(s)` };
  }
  const lines = [];
  if (inDest.length > 0) {
    lines.push(`${plural(inDest.length, "fichier tamponné", "fichiers tamponnés")} dans le dossier de destination.`);
  }
  if (downloaded.length > 0) {
    const folder = downloaded[0].path
      ? `"${readableName(fileNameOf(folderOf(downloaded[0].path)))}"` : "le dossier de téléchargement";
    lines.push(
      `${plural(downloaded.length, "fichier tamponné", "fichiers tamponnés")} mais enregistré${downloaded.length === 1 ? "" : "s"}`
      + ` dans ${folder}, le dossier de destination ayant refusé l'écriture :`,
    );
    for (const o of downloaded) lines.push(readableName(o.savedAs));
  }
  if (failed.length > 0) {
    lines.push(`${plural(failed.length, "fichier non tamponné", "fichiers non tamponnés")} :`);
    for (const o of failed) lines.push(`${readableName(o.source)} : ${o.reason}`);
  }
  return { allInDestination: false, text: lines.join("\n") };
}

/**
 * What a row shows about its file after a run: null for a file stamped into
 * the destination folder.
 * @param {FileOutcome | undefined} outcome
 * @returns {string | null}
 */
export function rowNote(outcome) {
  if (!outcome) return null;
  if (!outcome.ok) return `Non tamponné : ${outcome.reason}`;
  if (outcome.where === "download") return `Enregistré dans les téléchargements : ${readableName(outcome.savedAs)}`;
  return null;
}
