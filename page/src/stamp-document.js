// The stamping of one document with pdf-lib (the global PDFLib), for the
// stamping worker. Free of the DOM, so node runs it too.

import { contentState, enclosingContent } from "./content-state.js";
import { loadPdfDocument } from "./pdf-lib-load.js";
import { stampPlacement } from "./naming.js";

/** Why a document was not stamped, as the page tells it apart. */
export const failureKinds = Object.freeze({
  pageCountMismatch: "pageCountMismatch",
  noPage: "noPage",
  picture: "picture",
  encrypted: "encrypted",
  covered: "covered",
});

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
 * Pixels made ready to embed: RGB samples and their alpha apart, each packed;
 * and the alpha as a one-bit stencil (1 where the pixel is less than half
 * covered), for documents that may hold no soft mask.
 * @param {{width: number, height: number, rgba: Uint8Array}} pixels  not premultiplied
 */
async function packPixels({ width, height, rgba }) {
  const count = width * height;
  const rgb = new Uint8Array(count * 3);
  const alpha = new Uint8Array(count);
  const rowBytes = Math.ceil(width / 8);
  const bits = new Uint8Array(rowBytes * height);
  // The pixels that show: where the picture can be hidden.
  let ink = null;
  for (let i = 0, j = 0; i < count; i += 1, j += 3) {
    const k = i * 4;
    rgb[j] = rgba[k];
    rgb[j + 1] = rgba[k + 1];
    rgb[j + 2] = rgba[k + 2];
    alpha[i] = rgba[k + 3];
    const x = i % width;
    const y = (i - x) / width;
    if (rgba[k + 3] < 128) bits[y * rowBytes + (x >> 3)] |= 0x80 >> (x & 7);
    if (rgba[k + 3] > 0) ink = ink ? grow(ink, x, y) : { x0: x, y0: y, x1: x, y1: y };
  }
  const [color, mask, stencil] = await Promise.all([packedSamples(rgb), packedSamples(alpha), packedSamples(bits)]);
  return { width, height, color, mask, stencil, ink, rgba };
}

// Rows come top down: the first showing pixel has the box's top already.
function grow(box, x, y) {
  if (x < box.x0) box.x0 = x;
  if (x > box.x1) box.x1 = x;
  if (y > box.y1) box.y1 = y;
  return box;
}

function imageStream(context, packed, dict) {
  if (!packed.deflated) return context.flateStream(packed.bytes, dict);
  return context.stream(packed.bytes, { ...dict, Filter: "FlateDecode" });
}

/**
 * How the pictures of a document are to be embedded where its conformance
 * asks: cut out by a stencil in place of a soft mask, in the colour space of
 * its output intent.
 * @type {WeakMap<object, {stencil: boolean, space: string}>}
 */
const pictureRules = new WeakMap();

/**
 * RGB pixels in another device space, for a document whose output intent
 * admits no other: the plain device conversion, which a filing mark's flat
 * colours survive.
 * @param {Uint8Array} rgba
 * @param {"DeviceRGB" | "DeviceCMYK" | "DeviceGray"} space
 * @returns {Uint8Array}
 */
export function deviceSamples(rgba, space) {
  const count = rgba.length / 4;
  const channels = { DeviceRGB: 3, DeviceCMYK: 4, DeviceGray: 1 }[space];
  const out = new Uint8Array(count * channels);
  for (let i = 0; i < count; i += 1) {
    const [r, g, b] = rgba.subarray(i * 4, i * 4 + 3);
    if (space === "DeviceRGB") {
      out.set([r, g, b], i * 3);
    } else if (space === "DeviceGray") {
      out[i] = Math.round(0.299 * r + 0.587 * g + 0.114 * b);
    } else {
      const k = 255 - Math.max(r, g, b);
      const ink = (v) => (k === 255 ? 0 : Math.round((255 * (255 - v - k)) / (255 - k)));
      out.set([ink(r), ink(g), ink(b), k], i * 4);
    }
  }
  return out;
}

/**
 * Packed pixels as an image XObject of the document: RGB samples with the
 * alpha as a soft mask, as pdf-lib embeds a PNG; or, in a document that may
 * hold no soft mask, with the stencil as an explicit mask.
 * @param {any} doc  the PDFDocument
 * @param {Awaited<ReturnType<typeof packPixels>>} packed
 * @returns {any} a PDFImage for page.drawImage
 */
function embedPacked(doc, { width, height, color, mask, stencil, ink, rgba }) {
  const { PDFImage, PDFName, PngEmbedder } = globalThis.PDFLib;
  const { context } = doc;
  const rules = pictureRules.get(doc) ?? { stencil: false, space: "DeviceRGB" };
  // Converted here, for the rare document that needs it; RGB is packed once for all.
  const samples = rules.space === "DeviceRGB" ? color : { bytes: deviceSamples(rgba, rules.space), deflated: false };
  const picture = imageStream(context, samples, {
    Type: "XObject", Subtype: "Image", BitsPerComponent: 8, Width: width, Height: height,
    ColorSpace: rules.space,
  });
  if (rules.stencil) {
    const cut = imageStream(context, stencil, {
      Type: "XObject", Subtype: "Image", Height: height, Width: width, ImageMask: true, BitsPerComponent: 1,
    });
    picture.dict.set(PDFName.of("Mask"), context.register(cut));
  } else {
    const alpha = imageStream(context, mask, {
      Type: "XObject", Subtype: "Image", Height: height, Width: width, BitsPerComponent: 8,
      ColorSpace: "DeviceGray", Decode: [0, 1],
    });
    picture.dict.set(PDFName.of("SMask"), context.register(alpha));
  }
  const ref = context.register(picture);
  // page.drawImage takes only a PDFImage, and a PDFImage only a PNG or JPEG
  // embedder: one that stands for the streams already in the document.
  const embedder = Object.assign(Object.create(PngEmbedder.prototype), {
    width, height, embedIntoContext: async () => ref,
  });
  const image = PDFImage.of(ref, doc, embedder);
  if (ink) inkOf.set(image, { ink, width, height });
  return image;
}

/** @type {WeakMap<object, {ink: {x0: number, y0: number, x1: number, y1: number}, width: number, height: number}>} */
const inkOf = new WeakMap();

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
 * The page as the page view shows it: its visible box, its turn and its user
 * unit, which pdf.js takes as a number above 0 in the page's own dictionary.
 * @param {any} page  a PDFPage
 * @returns {import("./naming.js").PageGeometry}
 */
function pageGeometry(page) {
  const { PDFName, PDFNumber } = globalThis.PDFLib;
  const unit = page.node.lookup(PDFName.of("UserUnit"));
  const userUnit = unit instanceof PDFNumber && unit.asNumber() > 0 ? unit.asNumber() : 1;
  return { box: page.getCropBox(), rotation: page.getRotation().angle, userUnit };
}

/**
 * Where a part of the stamp picture lands on the page: the picture anchored at
 * `place`, of its size and turned about it, the part a box of its pixels.
 * @param {{x: number, y: number, width: number, rotate: number}} place  user-space units, degrees
 * @param {{width: number, height: number}} picture  the whole picture, pixels
 * @param {{x: number, y: number, width: number, height: number}} box  pixels, y down
 */
function partPlacement(place, picture, box) {
  const scale = place.width / picture.width;
  const dx = box.x * scale;
  const dy = (picture.height - box.y - box.height) * scale;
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
 * The PDF/A part an XMP packet claims (its pdfaid:part), or null.
 * @param {string} xmp
 * @returns {number | null}
 */
export function pdfaPart(xmp) {
  const found = /pdfaid:part\s*=\s*["']\s*(\d+)|<pdfaid:part>\s*(\d+)\s*</.exec(xmp);
  return found ? Number(found[1] ?? found[2]) : null;
}

/**
 * The header version the copy keeps: pdf-lib writes 1.7 whatever it read, so
 * a higher one is put back; a lower one stays 1.7, which the copy's cross-
 * reference streams need.
 * @param {{major: string, minor: string}} read  the source's header
 * @returns {string | null}  the version to write over "1.7", or null
 */
export function keptVersion({ major, minor }) {
  const higher = Number(major) > 1 || (Number(major) === 1 && Number(minor) > 7);
  const version = `${major}.${minor}`;
  return higher && /^\d\.\d$/.test(version) ? version : null;
}

// A stream's decoded bytes; null for an object that is none.
function decodedStream(doc, object) {
  const { PDFRawStream, PDFStream, decodePDFRawStream } = globalThis.PDFLib;
  const stream = doc.context.lookup(object);
  if (stream instanceof PDFRawStream) return decodePDFRawStream(stream).decode();
  if (stream instanceof PDFStream) return stream.getContents();
  return null;
}

function claimedPdfaPart(doc) {
  try {
    const xmp = decodedStream(doc, doc.catalog.get(globalThis.PDFLib.PDFName.of("Metadata")));
    return xmp ? pdfaPart(new TextDecoder("latin1").decode(xmp)) : null;
  } catch {
    // Metadata that cannot be read claims nothing we could keep.
    return null;
  }
}

/**
 * The device space a PDF/A document's output intent admits for the stamp's
 * colours: that of its destination profile (RGB when it has none to tell).
 */
function intentSpace(doc) {
  const { PDFArray, PDFDict, PDFName, PDFNumber, PDFStream } = globalThis.PDFLib;
  const intents = doc.catalog.lookup(PDFName.of("OutputIntents"));
  if (!(intents instanceof PDFArray)) return "DeviceRGB";
  for (let i = 0; i < intents.size(); i += 1) {
    const intent = intents.lookup(i);
    if (!(intent instanceof PDFDict) || intent.lookup(PDFName.of("S")) !== PDFName.of("GTS_PDFA1")) continue;
    const profile = intent.lookup(PDFName.of("DestOutputProfile"));
    const n = profile instanceof PDFStream ? profile.dict.lookup(PDFName.of("N")) : undefined;
    if (n instanceof PDFNumber && n.asNumber() === 4) return "DeviceCMYK";
    if (n instanceof PDFNumber && n.asNumber() === 1) return "DeviceGray";
  }
  return "DeviceRGB";
}

function isTagged(doc) {
  const { PDFBool, PDFDict, PDFName } = globalThis.PDFLib;
  const markInfo = doc.catalog.lookup(PDFName.of("MarkInfo"));
  const marked = markInfo instanceof PDFDict ? markInfo.lookup(PDFName.of("Marked")) : undefined;
  return (marked instanceof PDFBool && marked.asBoolean()) || doc.catalog.has(PDFName.of("StructTreeRoot"));
}

const balanced = Object.freeze({ deficit: 0, depth: 0, inText: false, marked: 0, inPath: false });

/**
 * The first page's content streams as the source lists them, and what their
 * operators leave open; content that cannot be decoded counts as balanced.
 */
function pageContent(doc, page) {
  const { PDFArray, PDFName } = globalThis.PDFLib;
  const entry = page.node.get(PDFName.of("Contents"));
  const listed = doc.context.lookup(entry);
  const parts = listed instanceof PDFArray ? listed.asArray() : entry ? [entry] : [];
  try {
    const decoded = parts.map((part) => decodedStream(doc, part));
    if (decoded.some((bytes) => !bytes)) return { parts, state: balanced };
    // Streams of one page divide at token boundaries: joined with a line feed.
    const joined = new Uint8Array(decoded.reduce((n, bytes) => n + bytes.length + 1, 0)).fill(0x0a);
    decoded.reduce((at, bytes) => (joined.set(bytes, at), at + bytes.length + 1), 0);
    return { parts, state: contentState(joined) };
  } catch (error) {
    console.warn("the first page's content could not be read", error);
    return { parts, state: balanced };
  }
}

/**
 * Notes where page.drawImage puts the showing pixels of each picture, as a
 * box in the page's default space.
 */
function recordDrawing(page) {
  const { toRadians } = globalThis.PDFLib;
  const areas = [];
  const draw = page.drawImage;
  page.drawImage = (image, options) => {
    const known = inkOf.get(image);
    if (known) {
      const { ink, width: w, height: h } = known;
      const turn = toRadians(options.rotate);
      const cos = Math.cos(turn);
      const sin = Math.sin(turn);
      // The image is drawn on a unit square, its last row of pixels at the bottom.
      const [u0, v0, u1, v1] = [ink.x0 / w, 1 - (ink.y1 + 1) / h, (ink.x1 + 1) / w, 1 - ink.y0 / h];
      const corners = [[u0, v0], [u1, v0], [u0, v1], [u1, v1]].map(([u, v]) => {
        const [dx, dy] = [u * options.width, v * options.height];
        return [options.x + dx * cos - dy * sin, options.y + dx * sin + dy * cos];
      });
      const xs = corners.map(([x]) => x);
      const ys = corners.map(([, y]) => y);
      areas.push({ x0: Math.min(...xs), y0: Math.min(...ys), x1: Math.max(...xs), y1: Math.max(...ys) });
    }
    return draw.call(page, image, options);
  };
  return areas;
}

/**
 * The subtype of an annotation of the page that viewers paint over where the
 * stamp shows, or null. Hidden ones, closed pop-ups and links without an
 * appearance paint nothing.
 */
function annotationOver(doc, page, areas) {
  const { PDFArray, PDFDict, PDFName, PDFNumber } = globalThis.PDFLib;
  const annots = doc.context.lookup(page.node.get(PDFName.of("Annots")));
  if (!(annots instanceof PDFArray)) return null;
  for (let i = 0; i < annots.size(); i += 1) {
    const annot = annots.lookup(i);
    if (!(annot instanceof PDFDict)) continue;
    const subtype = annot.lookup(PDFName.of("Subtype"));
    const flags = annot.lookup(PDFName.of("F"));
    // Hidden (2) or not shown on screen (32).
    if (flags instanceof PDFNumber && (flags.asNumber() & 34) !== 0) continue;
    if (subtype === PDFName.of("Popup")) continue;
    if (subtype === PDFName.of("Link") && !annot.has(PDFName.of("AP"))) continue;
    const rect = annot.lookup(PDFName.of("Rect"));
    if (!(rect instanceof PDFArray) || rect.size() !== 4) continue;
    const [a, b, c, d] = rect.asArray().map((n) => doc.context.lookup(n)?.asNumber?.() ?? NaN);
    const box = { x0: Math.min(a, c), y0: Math.min(b, d), x1: Math.max(a, c), y1: Math.max(b, d) };
    const meets = (area) => box.x0 < area.x1 && area.x0 < box.x1 && box.y0 < area.y1 && area.y0 < box.y1;
    if (areas.some(meets)) return subtype instanceof PDFName ? subtype.decodeText() : "unknown";
  }
  return null;
}

/**
 * Puts the page's own content between what opens and closes its graphics
 * state, so that the stamp after it is drawn at the outermost level in the
 * default state; in a tagged document the stamp is marked as an artifact.
 * The page's own streams stay as they are.
 */
function encloseContent(doc, page, { parts, state }, tagged) {
  const { PDFArray, PDFName } = globalThis.PDFLib;
  const { context } = doc;
  const drawnNow = context.lookup(page.node.get(PDFName.of("Contents")));
  const stamp = drawnNow instanceof PDFArray ? drawnNow.asArray().slice(parts.length) : [];
  // pdf-lib added the stamp to the source's own array, which other pages may share.
  if (drawnNow instanceof PDFArray) stamp.forEach(() => drawnNow.remove(parts.length));
  const { before, after } = enclosingContent(state);
  const text = (operators) => context.register(context.stream(operators));
  const contents = [text(before), ...parts, text(tagged ? `${after}/Artifact BMC\n` : after), ...stamp];
  if (tagged) contents.push(text("EMC\n"));
  page.node.set(PDFName.of("Contents"), context.obj(contents));
}

/**
 * The document with the stamp on its first page.
 * @param {Uint8Array} content
 * @param {{expectedPages?: number, size: {width: number, height: number}, pos: {x: number, y: number},
 *   stamp: {frame: {key: string, width: number, height: number, rgba: Uint8Array},
 *     number: {x: number, y: number, width: number, height: number, rgba: Uint8Array}}}} job
 *   expectedPages: the page count pdf.js read; size: the picture's on paper, in
 *   points; stamp: the picture as its frame (the same pixels for one key) and
 *   the box of its pixels the number takes
 * @param {{load: object, save: object}} [pauses]
 * @returns {Promise<Uint8Array>}
 */
export async function stampDocument(content, job, pauses = pausesOff) {
  const { degrees } = globalThis.PDFLib;
  // The Info dictionary is left as the source has it: pdf-lib would give it
  // its own Producer and dates, which the XMP packet would then contradict.
  // pdf-lib refuses an encrypted document with a bare Error, told from others
  // by its words alone (its error classes do not survive its build): the
  // document is asked instead.
  const doc = await loadPdfDocument(content, { ...pauses.load, ignoreEncryption: true, updateMetadata: false });
  // It cannot write into one without breaking it, even one that opens without a password.
  if (doc.isEncrypted) throw new StampFailure(failureKinds.encrypted, "the document is encrypted");
  // pdf-lib and pdf.js reading a different page count means one of them
  // guessed at a damaged file: its copy would not be the exhibit shown.
  if (job.expectedPages !== undefined && doc.getPageCount() !== job.expectedPages) {
    throw new StampFailure(failureKinds.pageCountMismatch,
      `pdf-lib reads ${doc.getPageCount()} pages where pdf.js read ${job.expectedPages}`);
  }
  const page = doc.getPages()[0];
  if (!page) throw new StampFailure(failureKinds.noPage, "the document has no page");
  const part = claimedPdfaPart(doc);
  // PDF/A-1 forbids soft masks; every part, device colours other than the output intent's.
  if (part !== null) pictureRules.set(doc, { stencil: part === 1, space: intentSpace(doc) });
  const own = pageContent(doc, page);
  // The page's content is enclosed once the stamp is drawn, not by pdf-lib.
  page.node.autoNormalizeCTM = false;
  const areas = recordDrawing(page);
  const { frame, number } = job.stamp;
  const place = stampPlacement(pageGeometry(page), job.pos, job.size);
  // The frame, the same for every document of a run, then the number over it.
  const frameBox = { x: 0, y: 0, width: frame.width, height: frame.height };
  for (const [packing, box] of [[packFrame(frame), frameBox], [packPixels(number), number]]) {
    page.drawImage(embedPacked(doc, await packing), {
      ...partPlacement(place, frame, box), rotate: degrees(place.rotate),
    });
  }
  const over = annotationOver(doc, page, areas);
  if (over) throw new StampFailure(failureKinds.covered, `a ${over} annotation lies over the stamp`);
  encloseContent(doc, page, own, isTagged(doc));
  // PDF/A-1 allows neither object streams nor cross-reference streams.
  const saved = await doc.save({ ...pauses.save, useObjectStreams: part !== 1 });
  const version = keptVersion(doc.context.header);
  if (version) saved.set(Array.from(version, (c) => c.charCodeAt(0)), 5);
  return saved;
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
