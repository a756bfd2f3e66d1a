// Browser downloads, the way out when the destination folder refuses a
// write. Inside the host, the host picks the file's place (never over an
// existing file) and says where each download landed; the page waits for
// that word before it reports the file as saved.

import { hasNativeBridge, subscribeToDownloads } from "./services.js";

/** How long the page waits for the host's word on one download. */
export const downloadAnswerTimeoutMs = 60_000;

// Without the host, the browser reads the blob after the click returns:
// releasing its address at once could lose the file.
const pageDownloadUrlLifetimeMs = 60_000;

/** @type {Map<string, (notice: import("./services.js").DownloadNotice) => void>} */
const waiting = new Map();
/** @type {Promise<void> | null} */
let listening = null;

function listenOnce() {
  listening ??= subscribeToDownloads((notice) => {
    const settle = waiting.get(notice.url);
    if (settle) settle(notice);
  }).catch((error) => {
    listening = null;
    throw error;
  });
  return listening;
}

function clickDownload(url, name) {
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.click();
}

/**
 * Where a download went: its file name and path, or why it failed.
 * @typedef {{ok: true, savedAs: string, path: string | null} | {ok: false, error: string}} DownloadResult
 */

/**
 * Offers bytes as a PDF download under a name, and answers where it landed.
 * @param {Uint8Array} bytes
 * @param {string} name
 * @returns {Promise<DownloadResult>}
 */
export async function saveAsDownload(bytes, name) {
  const url = URL.createObjectURL(new Blob([bytes], { type: "application/pdf" }));
  if (!hasNativeBridge) {
    clickDownload(url, name);
    setTimeout(() => URL.revokeObjectURL(url), pageDownloadUrlLifetimeMs);
    return { ok: true, savedAs: name, path: null };
  }
  try {
    // A download whose fate the page cannot learn is not offered: it could
    // not be reported truthfully.
    await listenOnce();
    const notice = await new Promise((resolve) => {
      const timer = setTimeout(
        () => resolve({ url, ok: false, error: "the host said nothing of the download" }),
        downloadAnswerTimeoutMs,
      );
      waiting.set(url, (answer) => {
        clearTimeout(timer);
        resolve(answer);
      });
      clickDownload(url, name);
    });
    if (!notice.ok) return { ok: false, error: String(notice.error) };
    return { ok: true, savedAs: String(notice.name), path: String(notice.path) };
  } catch (error) {
    return { ok: false, error: String(error?.message ?? error) };
  } finally {
    waiting.delete(url);
    URL.revokeObjectURL(url);
  }
}
