// The stamping worker: one document at a time, its bytes handed over by the
// page and the stamped bytes handed back, so that the page never waits on
// pdf-lib or on the drawing of the stamp. A classic worker, with the very
// pdf-lib build the page ships.

import { failureKinds, failureRecord, stampDocument } from "./stamp-document.js";
import { picturesOf } from "./stamp.js";

importScripts("/assets/pdf-lib.min.js");

// The pictures of the run under way: its frame is drawn once.
let pictures = null;

function pictureFor(drawing, number) {
  if (pictures?.key !== drawing.key) pictures = { key: drawing.key, make: picturesOf(drawing) };
  return pictures.make(number);
}

self.onmessage = async (event) => {
  const { id, content, job } = event.data;
  let stamp;
  try {
    stamp = pictureFor(job.drawing, job.number);
  } catch (error) {
    pictures = null;
    self.postMessage({ id, ok: false, failure: { ...failureRecord(error), kind: failureKinds.drawing } });
    return;
  }
  try {
    const stamped = await stampDocument(new Uint8Array(content), { ...job, stamp });
    self.postMessage({ id, ok: true, stamped }, [stamped.buffer]);
  } catch (error) {
    self.postMessage({ id, ok: false, failure: failureRecord(error) });
  }
};
