// The stamping worker: one document at a time, its bytes handed over by the
// page and the stamped bytes handed back, so that the page never waits on
// pdf-lib. A classic worker, with the very pdf-lib build the page ships, made
// when the first file is listed. The page draws the stamp's pictures; the
// frame's pixels come before the run (or with its first document) and are
// kept, packed, under the frame's key.

import { failureKinds, failureRecord, packFrame, stampDocument } from "./stamp-document.js";

importScripts("/assets/pdf-lib.min.js");

let frame = null;

function keepFrame(sent) {
  frame = sent;
  packFrame(sent).catch(() => {});
}

function frameFor(sent) {
  if (sent.rgba) keepFrame(sent);
  if (frame?.key !== sent.key) throw new Error(`the pixels of ${sent.key} never came`);
  return frame;
}

async function stampJob({ id, content, job }) {
  let stamp;
  try {
    stamp = { frame: frameFor(job.stamp.frame), number: job.stamp.number };
  } catch (error) {
    self.postMessage({ id, ok: false, failure: { ...failureRecord(error), kind: failureKinds.picture } });
    return;
  }
  try {
    const stamped = await stampDocument(new Uint8Array(content), { ...job, stamp });
    self.postMessage({ id, ok: true, stamped }, [stamped.buffer]);
  } catch (error) {
    self.postMessage({ id, ok: false, failure: failureRecord(error) });
  }
}

self.onmessage = (event) => {
  const message = event.data;
  if (message.frame) keepFrame(message.frame);
  else stampJob(message);
};
