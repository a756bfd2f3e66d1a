// What became of each file, in words a lawyer reads: why a file could not be
// added or stamped, and the report at the end of a run. Pure, so node's test
// runner checks every text.

import { fileNameOf, folderOf } from "./list-rules.js";
import { readableName } from "./labels.js";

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
  changed: "modifié depuis son ajout",
  writeRefused: "écriture refusée",
  stopped: "série arrêtée avant ce fichier",
  unexpected: "erreur inattendue",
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

function messageOf(error) {
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === "object" && "message" in error) return String(error.message);
  return String(error);
}

/**
 * Why the file service could not read a file, from its error text.
 * @param {unknown} error
 * @returns {string}
 */
export function readFailureReason(error) {
  const text = messageOf(error);
  if (/No such file or directory|Not a directory/.test(text)) return reasons.missing;
  if (/Is a directory/.test(text)) return reasons.notAFile;
  if (/Permission denied|Operation not permitted|^forbidden path: |not allowed/i.test(text)) return reasons.denied;
  return reasons.unreadable;
}

/**
 * Whether a failed existence probe proves that nothing lies at the target.
 * Only a missing file, or a path the file service refuses (then the write is
 * refused too and ends as a download), counts as free: an existing file that
 * merely could not be read must not be replaced.
 * @param {unknown} error
 * @returns {boolean}
 */
export function probeFoundNothing(error) {
  const text = String(error instanceof Error ? error.message : error);
  return /No such file or directory|^forbidden path: |not allowed/i.test(text);
}

const headerWindow = 1024;
const ascii = (bytes) => String.fromCharCode(...bytes);

/**
 * What is wrong with bytes that cannot be a whole PDF, before any PDF library
 * sees them; null when they look like one. A PDF starts with "%PDF-" in its
 * first 1024 bytes and ends with "%%EOF" in its last 1024 (whitespace and NUL
 * padding after it aside); a file cut short lacks the end marker.
 * @param {Uint8Array} bytes
 * @returns {string | null}
 */
export function contentProblem(bytes) {
  if (bytes.byteLength === 0) return reasons.empty;
  if (!ascii(bytes.subarray(0, headerWindow)).includes("%PDF-")) return reasons.notPdf;
  let end = bytes.byteLength;
  while (end > 0 && [0, 9, 10, 12, 13, 32].includes(bytes[end - 1])) end -= 1;
  if (!ascii(bytes.subarray(Math.max(0, end - headerWindow), end)).includes("%%EOF")) return reasons.truncated;
  return null;
}

/**
 * Why a PDF library refused a document that looked like a PDF.
 * @param {unknown} error  pdf.js's or pdf-lib's error
 * @returns {string}
 */
export function documentFailureReason(error) {
  const name = error !== null && typeof error === "object" ? String(error.name ?? "") : "";
  const text = messageOf(error);
  if (name === "PasswordException" || /password/i.test(text)) return reasons.password;
  // pdf-lib cannot write into an encrypted document, even one that opens without a password.
  if (/is encrypted/i.test(text)) return reasons.locked;
  if (/No PDF header found/i.test(text)) return reasons.notPdf;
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
