// The page's side of the stamping worker. The worker is started when the
// first file is listed (or on first use); one that fails to start or stops
// fails the documents it holds, and the next document gets a new one. A worker
// keeps the memory its largest document took for as long as it lives (hundreds
// of MB for a long one), so it is replaced by a fresh one, readied at once,
// after a large document and at the end of each run.

import { documentFailureReason, reasons } from "./outcomes.js";
import { failureKinds } from "./stamp-document.js";
import { runStampPictures } from "./stamp.js";
import { pictureSizePt, stampImageSize } from "./naming.js";

/** The worker could not stamp: it did not start, or stopped. */
export class StamperStopped extends Error {}

/** A document the worker refused, with what it told of the failure. */
export class StampRefused extends Error {
  /** @param {{kind: string | null, name: string, message: string}} failure */
  constructor(failure) {
    super(failure.message);
    this.name = failure.name;
    this.kind = failure.kind;
  }
}

let worker = null;
// The key of the frame whose pixels the worker holds: it gets them once.
let frameSent = null;
// Whether the worker has had a document: a fresh one is not replaced.
let used = false;
/** @type {Map<number, {resolve: Function, reject: Function}>} */
const waiting = new Map();
let nextId = 1;
// A document this large is followed by a fresh worker; smaller ones share one,
// which spares them the worker's start.
const renewAfterBytes = 4 * 1024 * 1024;

function stopWorker(cause) {
  worker?.terminate();
  worker = null;
  frameSent = null;
  used = false;
  const jobs = [...waiting.values()];
  waiting.clear();
  for (const job of jobs) job.reject(cause);
}

function startWorker() {
  const started = new Worker(new URL("./stamp-worker.js", import.meta.url), { name: "stamping" });
  started.onmessage = (event) => {
    const { id, ok, stamped, failure } = event.data;
    const job = waiting.get(id);
    if (!job) return;
    waiting.delete(id);
    if (ok) job.resolve(stamped);
    else job.reject(new StampRefused(failure));
  };
  started.onerror = (event) => {
    event.preventDefault();
    stopWorker(new StamperStopped(`the stamping worker stopped: ${event.message || "it did not start"}`));
  };
  started.onmessageerror = () => stopWorker(new StamperStopped("the stamping worker's answer could not be read"));
  return started;
}

// The frame as the worker is to get it: whole the first time, else its key alone.
function frameToSend(frame) {
  if (frame.key === frameSent) return { key: frame.key, width: frame.width, height: frame.height };
  frameSent = frame.key;
  return frame;
}

/**
 * Stamps one document in the worker.
 * @param {ArrayBuffer} content  handed over: detached on return
 * @param {{expectedPages?: number, side: number, pos: {x: number, y: number},
 *   stamp: ReturnType<ReturnType<typeof import("./stamp.js").stampImageMaker>>}} job
 *   side: the stamp's square in points; the stamp's pictures, drawn
 *   stampImageSize pixels across that square; the frame's pixels are copied
 *   to the worker only when it does not hold them yet
 * @returns {Promise<Uint8Array>} the stamped document
 */
export function stampInWorker(content, job) {
  const size = content.byteLength;
  const stamping = new Promise((resolve, reject) => {
    try {
      worker ??= startWorker();
      const id = nextId++;
      const { side, stamp, ...rest } = job;
      const { frame, number } = stamp;
      // The worker places the whole picture, which may be wider than the square.
      const size = pictureSizePt(side, frame, stampImageSize);
      waiting.set(id, { resolve, reject });
      used = true;
      worker.postMessage({ id, content, job: { ...rest, size, stamp: { frame: frameToSend(frame), number } } },
        [content]);
    } catch (error) {
      stopWorker(new StamperStopped(`the stamping worker could not start: ${error}`));
      reject(new StamperStopped(String(error)));
    }
  });
  return size < renewAfterBytes ? stamping : stamping.finally(renewStamper);
}

/**
 * Readies the worker ahead of a run: started (pdf-lib loaded), and the run's
 * frame drawn and sent to be packed, so that a run's first document costs
 * little more than the others. A worker that cannot start is told by the
 * first document, a frame that cannot be drawn by each.
 */
export function prepareStamper() {
  try {
    worker ??= startWorker();
    const frame = runStampPictures(stampImageSize).frame();
    if (frame.key !== frameSent) worker.postMessage({ frame: frameToSend(frame) });
  } catch (error) {
    console.error("the stamping could not be readied", error);
  }
}

/** A fresh worker, readied, in place of one that has stamped and holds no document. */
export function renewStamper() {
  if (!used || waiting.size > 0) return;
  stopWorker();
  prepareStamper();
}

/**
 * Why stamping failed, for the user.
 * @param {unknown} error  what stampInWorker rejected with
 * @param {string | null} problem  what contentProblem found in the bytes
 * @returns {string}
 */
export function stampFailureReason(error, problem) {
  if (error instanceof StamperStopped) return reasons.unexpected;
  const kind = error instanceof StampRefused ? error.kind : null;
  if (kind === failureKinds.picture) return reasons.unexpected;
  if (kind === failureKinds.pageCountMismatch) return reasons.damaged;
  if (kind === failureKinds.noPage) return reasons.noPage;
  if (kind === failureKinds.covered) return reasons.stampCovered;
  if (problem) return problem;
  if (kind === failureKinds.encrypted) return reasons.locked;
  return documentFailureReason(error);
}
