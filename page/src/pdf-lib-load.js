// Loading a document with pdf-lib for stamping, without losing stream bytes.
//
// pdf-lib trusts a stream's /Length only when it is written as a number. With
// an indirect length ("/Length 12 0 R", as Ghostscript and others write) it
// looks for "endstream" and takes the end-of-line before it for the
// separator, but that separator is optional: when the data itself ends in a
// line feed, the copy loses that byte and the saved stream is damaged. Here
// each such stream's place in the file is noted while pdf-lib parses, and once
// the length objects are known, the stream is cut again to its stated length
// wherever that length ends right before "endstream".

/** @type {WeakMap<Uint8Array, {stream: any, start: number, end: number}[]>} */
const pendingByFile = new WeakMap();
let installed = false;

function install(PDFLib) {
  if (installed) return;
  installed = true;
  const proto = PDFLib.PDFObjectParser.prototype;
  const parseDictOrStream = proto.parseDictOrStream;
  let lastSlice = null;
  let patchedSlice = false;
  proto.parseDictOrStream = function parseDictOrStreamNotingSpans() {
    const bytes = this.bytes;
    if (!patchedSlice) {
      // The parser's byte reader is internal to pdf-lib: reached through the instance.
      const reader = Object.getPrototypeOf(bytes);
      const slice = reader.slice;
      reader.slice = function sliceNoted(start, end) {
        lastSlice = { reader: this, start, end };
        return slice.call(this, start, end);
      };
      patchedSlice = true;
    }
    lastSlice = null;
    const result = parseDictOrStream.call(this);
    if (result instanceof PDFLib.PDFRawStream && lastSlice?.reader === bytes
        && !(result.dict.get(PDFLib.PDFName.of("Length")) instanceof PDFLib.PDFNumber)) {
      const file = bytes.bytes;
      if (!pendingByFile.has(file)) pendingByFile.set(file, []);
      pendingByFile.get(file).push({ stream: result, start: lastSlice.start, end: lastSlice.end });
    }
    return result;
  };
}

const endstream = Array.from("endstream", (c) => c.charCodeAt(0));
const isWhite = (b) => b === 0x20 || b === 0x0a || b === 0x0d || b === 0x09 || b === 0x0c || b === 0x00;

function endsBeforeEndstream(file, at) {
  let i = at;
  while (i < file.length && isWhite(file[i])) i += 1;
  return endstream.every((c, k) => file[i + k] === c);
}

function repairLengths(doc, file) {
  const pending = pendingByFile.get(file) ?? [];
  pendingByFile.delete(file);
  const { PDFNumber, PDFName } = globalThis.PDFLib;
  for (const { stream, start, end } of pending) {
    const stated = doc.context.lookup(stream.dict.get(PDFName.of("Length")));
    if (!(stated instanceof PDFNumber)) continue;
    const length = stated.asNumber();
    if (!Number.isInteger(length) || length < 0 || length === end - start) continue;
    if (start + length > file.length || !endsBeforeEndstream(file, start + length)) continue;
    stream.contents = file.slice(start, start + length);
  }
}

/**
 * pdf-lib's document from a file's bytes, every stream whole.
 * @param {Uint8Array} content
 * @param {object} [options]  pdf-lib's load options
 * @returns {Promise<any>} the PDFDocument
 */
export async function loadPdfDocument(content, options) {
  const PDFLib = globalThis.PDFLib;
  install(PDFLib);
  try {
    const doc = await PDFLib.PDFDocument.load(content, options);
    repairLengths(doc, content);
    return doc;
  } finally {
    pendingByFile.delete(content);
  }
}
