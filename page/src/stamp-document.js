// The stamping of one document with pdf-lib (the global PDFLib), for the
// stamping worker. Free of the DOM, so node runs it too.

import { loadPdfDocument } from "./pdf-lib-load.js";
import { stampPlacement } from "./naming.js";

/** Why a document was not stamped, as the page tells it apart. */
export const failureKinds = Object.freeze({ pageCountMismatch: "pageCountMismatch", noPage: "noPage", picture: "picture" });

class StampFailure extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind;
  }
}

/**
 * pdf-lib's pauses while it reads and writes: every 100 objects read and 50
 * written, a timer turn. On the page they kept it answering; off it, they
 * only slow the work.
 */
export const pausesOn = Object.freeze({ load: {}, save: {} });
export const pausesOff = Object.freeze({ load: { parseSpeed: Infinity }, save: { objectsPerTick: Infinity } });

/**
 * Deflated bytes (zlib format, as FlateDecode reads them), or null where the
 * runtime has no CompressionStream.
 * @param {Uint8Array} bytes
 * @returns {Promise<Uint8Array> | null}
 */
function deflated(bytes) {
  if (typeof CompressionStream === "undefined") return null;
  const stream = new Blob([bytes]).stream().pipeThrough(new CompressionStream("deflate"));
  return new Response(stream).arrayBuffer().then((buffer) => new Uint8Array(buffer));
}

/**
 * A channel's samples as the image stream will hold them: deflated here where
 * the runtime can, so that one packing serves every document; else raw, for
 * pdf-lib to deflate in each.
 */
async function packedSamples(samples) {
  const packing = deflated(samples);
  return packing ? { bytes: await packing, deflated: true } : { bytes: samples, deflated: false };
}

/**
 * Pixels made ready to embed: RGB samples and their alpha apart, each packed.
 * @param {{width: number, height: number, rgba: Uint8Array}} pixels  not premultiplied
 */
async function packPixels({ width, height, rgba }) {
  const count = width * height;
  const rgb = new Uint8Array(count * 3);
  const alpha = new Uint8Array(count);
  for (let i = 0, j = 0; i < count; i += 1, j += 3) {
    const k = i * 4;
    rgb[j] = rgba[k];
    rgb[j + 1] = rgba[k + 1];
    rgb[j + 2] = rgba[k + 2];
    alpha[i] = rgba[k + 3];
  }
  const [color, mask] = await Promise.all([packedSamples(rgb), packedSamples(alpha)]);
  return { width, height, color, mask };
}

function imageStream(context, packed, dict) {
  if (!packed.deflated) return context.flateStream(packed.bytes, dict);
  return context.stream(packed.bytes, { ...dict, Filter: "FlateDecode" });
}

/**
 * Packed pixels as an image XObject of the document: RGB samples with the
 * alpha as a soft mask, as pdf-lib embeds a PNG.
 * @param {any} doc  the PDFDocument
 * @param {Awaited<ReturnType<typeof packPixels>>} packed
 * @returns {any} a PDFImage for page.drawImage
 */
function embedPacked(doc, { width, height, color, mask }) {
  const { PDFImage, PDFName, PngEmbedder } = globalThis.PDFLib;
  const { context } = doc;
  const alpha = imageStream(context, mask, {
    Type: "XObject", Subtype: "Image", Height: height, Width: width, BitsPerComponent: 8,
    ColorSpace: "DeviceGray", Decode: [0, 1],
  });
  const picture = imageStream(context, color, {
    Type: "XObject", Subtype: "Image", BitsPerComponent: 8, Width: width, Height: height,
    ColorSpace: "DeviceRGB",
  });
  picture.dict.set(PDFName.of("SMask"), context.register(alpha));
  const ref = context.register(picture);
  // page.drawImage takes only a PDFImage, and a PDFImage only a PNG or JPEG
  // embedder: one that stands for the streams already in the document.
  const embedder = Object.assign(Object.create(PngEmbedder.prototype), {
    width, height, embedIntoContext: async () => ref,
  });
  return PDFImage.of(ref, doc, embedder);
}

// The frame of the run under way, packed once for all its documents.
let packedFrame = null;

/**
 * The frame packed, once for every document that has it: begun as soon as the
 * frame is known.
 * @param {{key: string, width: number, height: number, rgba: Uint8Array}} frame
 * @returns {Promise<Awaited<ReturnType<typeof packPixels>>>}
 */
export function packFrame(frame) {
  if (packedFrame?.key !== frame.key) {
    const packing = packPixels(frame);
    packedFrame = { key: frame.key, packing };
    packing.catch(() => {
      if (packedFrame?.packing === packing) packedFrame = null;
    });
  }
  return packedFrame.packing;
}

/**
 * Where a part of the stamp picture lands on the page: the stamp's square
 * anchored at `place` and turned about it, the part a box of its pixels.
 * @param {{x: number, y: number, rotate: number}} place  points, degrees
 * @param {number} side  the square's side, points
 * @param {number} pixels  the square's side, pixels
 * @param {{x: number, y: number, width: number, height: number}} box  pixels, y down
 */
function partPlacement(place, side, pixels, box) {
  const scale = side / pixels;
  const dx = box.x * scale;
  const dy = (pixels - box.y - box.height) * scale;
  const turn = (place.rotate * Math.PI) / 180;
  const cos = Math.cos(turn);
  const sin = Math.sin(turn);
  return {
    x: place.x + dx * cos - dy * sin,
    y: place.y + dx * sin + dy * cos,
    width: box.width * scale,
    height: box.height * scale,
  };
}

/**
 * The document with the stamp on its first page.
 * @param {Uint8Array} content
 * @param {{expectedPages?: number, side: number, pos: {x: number, y: number},
 *   stamp: {frame: {key: string, width: number, height: number, rgba: Uint8Array},
 *     number: {x: number, y: number, width: number, height: number, rgba: Uint8Array}}}} job
 *   expectedPages: the page count pdf.js read; side: the stamp's side in points;
 *   stamp: the square picture as its frame (the same pixels for one key) and
 *   the box of its pixels the number takes
 * @param {{load: object, save: object}} [pauses]
 * @returns {Promise<Uint8Array>}
 */
export async function stampDocument(content, job, pauses = pausesOff) {
  const { degrees } = globalThis.PDFLib;
  const doc = await loadPdfDocument(content, pauses.load);
  // pdf-lib and pdf.js reading a different page count means one of them
  // guessed at a damaged file: its copy would not be the exhibit shown.
  if (job.expectedPages !== undefined && doc.getPageCount() !== job.expectedPages) {
    throw new StampFailure(failureKinds.pageCountMismatch,
      `pdf-lib reads ${doc.getPageCount()} pages where pdf.js read ${job.expectedPages}`);
  }
  const page = doc.getPages()[0];
  if (!page) throw new StampFailure(failureKinds.noPage, "the document has no page");
  const { frame, number } = job.stamp;
  const place = stampPlacement(page.getCropBox(), page.getRotation().angle, job.pos, job.side);
  // The frame, the same for every document of a run, then the number over it.
  const frameBox = { x: 0, y: 0, width: frame.width, height: frame.height };
  for (const [packing, box] of [[packFrame(frame), frameBox], [packPixels(number), number]]) {
    page.drawImage(embedPacked(doc, await packing), {
      ...partPlacement(place, job.side, frame.width, box), rotate: degrees(place.rotate),
    });
  }
  return doc.save(pauses.save);
}

/**
 * What the page needs of a failure to tell the user why: its kind, name and
 * message (the error itself does not cross to the page).
 * @param {unknown} error
 * @returns {{kind: string | null, name: string, message: string}}
 */
export function failureRecord(error) {
  const isObject = error !== null && typeof error === "object";
  const kind = error instanceof StampFailure ? error.kind : null;
  const name = isObject ? String(error.name ?? "") : "";
  let message;
  if (error instanceof Error) message = error.message;
  else if (isObject && "message" in error) message = String(error.message);
  else message = String(error);
  return { kind, name, message };
}
