// pdf.js, with its worker shipped among the page's own files.

import { GlobalWorkerOptions, PDFWorker, getDocument } from "pdfjs-dist/build/pdf.mjs";
import workerUrl from "pdfjs-dist/build/pdf.worker.mjs?url";
import { useParser } from "./documents.js";

/** Points pdf.js at its module worker and gives the page its parser. */
export function initPdfWorker() {
  GlobalWorkerOptions.workerSrc = workerUrl;
  // The worker is made at the first document, then serves every later one.
  useParser(getDocument, () => new PDFWorker());
}
