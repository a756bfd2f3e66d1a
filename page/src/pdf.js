// pdf.js, with its worker shipped among the page's own files.

import { GlobalWorkerOptions, getDocument } from "pdfjs-dist/build/pdf.mjs";
import workerUrl from "pdfjs-dist/build/pdf.worker.mjs?url";

export { getDocument };

/** Points pdf.js at its module worker. */
export function initPdfWorker() {
  GlobalWorkerOptions.workerSrc = workerUrl;
}
