// Parsing a listed file with pdf.js, for the intake's checks and for the page
// view: the same checks and the same reasons for the user on both roads.

import { readFileBytes } from "./services.js";
import { FileProblem, contentProblem, documentFailureReason, readFailureReason, reasons } from "./outcomes.js";

// pdf.js's getDocument and worker maker, handed over by pdf.js's loader at
// start: only the bundler resolves that module, and this one is loaded by the
// page's tests too.
let getDocument = null;
/** @type {(() => ParserWorker) | null} */
let makeWorker = null;
/** @type {ParserWorker | null} */
let sharedWorker = null;

/**
 * pdf.js's PDFWorker: `promise` settles once it can parse, `destroyed` once
 * it is ended.
 * @typedef {{promise: Promise<unknown>, destroyed: boolean}} ParserWorker
 */

/**
 * Sets the parser.
 * @param {(source: {data: Uint8Array, worker?: ParserWorker}) => LoadingTask} parse  pdf.js's getDocument
 * @param {() => ParserWorker} [newWorker]  makes the worker every document shares
 */
export function useParser(parse, newWorker) {
  getDocument = parse;
  makeWorker = newWorker ?? null;
  sharedWorker = null;
}

// One worker for every document of the page's life: starting one takes about
// a fifth of a second, more than parsing a small file. Destroying a document
// leaves a worker it was given running. A worker that ended or could not be
// set up is replaced at the next document.
//
// A worker keeps the memory its largest document took for as long as it
// lives. After a document above this size it takes no new one, and it ends
// once the last of its documents is let go: a large file shown once leaves
// nothing behind.
const retireAfterBytes = 4 * 2 ** 20;
/** Documents of each worker not yet let go. */
const liveDocuments = new WeakMap();
const retiring = new WeakSet();

function parserWorker() {
  if (!makeWorker) return null;
  if (sharedWorker && !sharedWorker.destroyed && !retiring.has(sharedWorker)) return sharedWorker;
  const made = makeWorker();
  sharedWorker = made;
  Promise.resolve(made.promise).catch(() => {
    if (sharedWorker === made) sharedWorker = null;
  });
  return made;
}

/**
 * A native file's bytes, read again; fails with the reason the user reads.
 * @param {string} path
 * @returns {Promise<Uint8Array>}
 */
export async function readForParse(path) {
  try {
    return await readFileBytes(path);
  } catch (error) {
    throw new FileProblem(readFailureReason(error), error);
  }
}

/**
 * What a native file held when it was listed: its size and the SHA-256
 * digest of its bytes, hexadecimal.
 * @typedef {{size: number, sha256: string}} Fingerprint
 */

async function sha256(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

/**
 * The fingerprint of a file's bytes. The digest takes its own copy of them at
 * the call, so the bytes may be handed over to pdf.js right after.
 * @param {Uint8Array} bytes
 * @returns {Promise<Fingerprint>}
 */
export async function fingerprintOf(bytes) {
  const size = bytes.byteLength;
  return { size, sha256: await sha256(bytes) };
}

/**
 * Whether bytes read again are the content a file was listed with: the same
 * size, then the same digest.
 * @param {Fingerprint} listed
 * @param {Uint8Array} bytes
 * @returns {Promise<boolean>}
 */
export async function sameContent(listed, bytes) {
  if (bytes.byteLength !== listed.size) return false;
  return (await sha256(bytes)) === listed.sha256;
}

/**
 * The bytes of a listed file for pdf.js: a copy of the kept bytes of a page
 * file (pdf.js takes over what it is given, and the run still needs them),
 * else its native path read again.
 * @param {import("./state.js").FileEntry} file
 * @returns {Promise<Uint8Array>}
 */
export function bytesToParse(file) {
  return file.blob ? Promise.resolve(file.blob.slice()) : readForParse(file.path);
}

/**
 * pdf.js's loading task: its promise answers the document, and destroying it
 * lets go of the document in the shared worker.
 * @typedef {{promise: Promise<any>, destroy: () => unknown}} LoadingTask
 */

/**
 * Starts parsing bytes that may be a PDF. The task is answered at once, so a
 * caller that no longer wants the document can destroy it mid-parse; `done`
 * answers the document or fails with the reason the user reads, the task
 * then destroyed. pdf.js takes the bytes over.
 * @param {Uint8Array} bytes
 * @returns {{task: LoadingTask | null, done: Promise<any>}}
 */
export function parseDocument(bytes) {
  const problem = contentProblem(bytes);
  if (problem) return { task: null, done: Promise.reject(new FileProblem(problem)) };
  const worker = parserWorker();
  // Read now: pdf.js takes the bytes over.
  const size = bytes.byteLength;
  const parsing = getDocument(worker ? { data: bytes, worker } : { data: bytes });
  if (worker) {
    liveDocuments.set(worker, (liveDocuments.get(worker) ?? 0) + 1);
    if (size > retireAfterBytes) retiring.add(worker);
  }
  let released = false;
  const task = {
    promise: parsing.promise,
    destroy() {
      if (released) return undefined;
      released = true;
      const destroyed = Promise.resolve(parsing.destroy());
      if (worker) destroyed.catch(() => {}).then(() => letGo(worker));
      return destroyed;
    },
  };
  const done = parsing.promise.then(
    (pdfDoc) => {
      if (pdfDoc.numPages >= 1) return pdfDoc;
      task.destroy();
      throw new FileProblem(reasons.noPage);
    },
    (error) => {
      // A refused file keeps nothing alive in pdf.js's worker.
      task.destroy();
      throw new FileProblem(documentFailureReason(error), error);
    },
  );
  return { task, done };
}

// Ends a retiring worker once its last document is let go.
function letGo(worker) {
  const left = (liveDocuments.get(worker) ?? 1) - 1;
  liveDocuments.set(worker, left);
  if (left > 0 || !retiring.has(worker) || worker.destroyed) return;
  if (sharedWorker === worker) sharedWorker = null;
  worker.destroy?.();
}
