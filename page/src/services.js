// The one seam between the page and the host: every native call goes through
// here, and nothing else in the page touches `hostBridge`.

/**
 * The native open dialog's options.
 * @typedef {object} FileDialogRequest
 * @property {boolean} [multiple]
 * @property {{name: string, extensions: string[]}[]} [filters]
 * @property {string} [defaultPath]  folder to start in; left out when none
 * @property {boolean} [directory]  pick a folder
 */

/**
 * A drag-and-drop notice of the main window. `position` is the pointer in
 * physical pixels.
 * @typedef {{type: "enter", paths: string[], position: {x: number, y: number}}
 *   | {type: "over", position: {x: number, y: number}}
 *   | {type: "drop", paths: string[], position: {x: number, y: number}}
 *   | {type: "leave"}} FileDropEvent
 */

/** True when the page runs inside the host, read once at load. */
export const hasNativeBridge = typeof globalThis.hostBridge !== "undefined";

const mainWindowLabel = "main";

function noBridge(address) {
  return new Error(`no native bridge for ${address}`);
}

/**
 * Calls one native service operation.
 * @param {string} address  "plugin:<service>|<operation>"
 * @param {object | Uint8Array} [args]  named arguments, or the raw body
 * @param {{headers?: Record<string, string>}} [options]
 * @returns {Promise<any>} the operation's answer; rejects with its error
 */
export async function callService(address, args = {}, options) {
  if (!hasNativeBridge) throw noBridge(address);
  return globalThis.hostBridge.core.invoke(address, args, options);
}

/**
 * Registers a receiver the host can call; answers its number.
 * @param {(data: any) => void} receiver
 * @returns {number}
 */
export function registerCallback(receiver) {
  if (!hasNativeBridge) throw noBridge("a callback");
  return globalThis.hostBridge.core.transformCallback(receiver, false);
}

/**
 * Removes a receiver from the bridge's registry.
 * @param {number} id
 */
export function unregisterCallback(id) {
  globalThis.__VELORIN_BRIDGE__.unregisterCallback(id);
}

/**
 * Reads a whole file.
 * @param {string} path  native path
 * @returns {Promise<Uint8Array>}
 */
export async function readFileBytes(path) {
  const answer = await callService("plugin:fs|read_file", { path });
  if (answer instanceof ArrayBuffer) return new Uint8Array(answer);
  if (ArrayBuffer.isView(answer)) {
    return new Uint8Array(answer.buffer, answer.byteOffset, answer.byteLength);
  }
  // Bytes that came back as JSON arrive as a list of numbers.
  if (Array.isArray(answer)) return Uint8Array.from(answer);
  // Taking a missing answer for an empty file would make a probe believe
  // that the file exists.
  throw new TypeError(`the file service answered no bytes for ${path}`);
}

/**
 * Creates or wholly replaces a file; with `createNew`, only creates it and
 * fails when the name is taken.
 * @param {string} path  native path
 * @param {Uint8Array | ArrayBuffer} bytes
 * @param {{createNew?: boolean}} [options]
 * @returns {Promise<void>}
 */
export async function writeFileBytes(path, bytes, options = {}) {
  // Anything else would travel as JSON text and land in the file as such.
  if (!(bytes instanceof ArrayBuffer || ArrayBuffer.isView(bytes))) {
    throw new TypeError("file content must be bytes");
  }
  await callService("plugin:fs|write_file", bytes, {
    // Every UTF-8 byte percent-encoded but the ASCII letters, digits and
    // - _ . ! ~ * ' ( ): exactly what encodeURIComponent leaves alone.
    headers: { path: encodeURIComponent(path), options: JSON.stringify(options) },
  });
}

/**
 * Shows a folder in the system's file manager; never fails.
 * @param {string} path
 * @returns {Promise<void>}
 */
export async function openFolder(path) {
  try {
    await callService("plugin:opener|open_path", { path });
  } catch {
    // Showing the folder is a courtesy after the work is done.
  }
}

/**
 * Asks the native open dialog.
 * @param {FileDialogRequest} request
 * @returns {Promise<string | string[] | null>} null when the user cancels
 */
export async function openFileDialog(request) {
  const options = {};
  for (const [key, value] of Object.entries(request)) {
    if (value !== undefined && value !== null) options[key] = value;
  }
  const answer = await callService("plugin:dialog|open", { options });
  return answer ?? null;
}

const dropEvents = [
  ["velorin://drag-enter", (p) => ({ type: "enter", paths: p.paths, position: toPosition(p) })],
  ["velorin://drag-over", (p) => ({ type: "over", position: toPosition(p) })],
  ["velorin://drag-drop", (p) => ({ type: "drop", paths: p.paths, position: toPosition(p) })],
  ["velorin://drag-leave", () => ({ type: "leave" })],
];

function toPosition(payload) {
  const { x, y } = payload.position;
  return { x, y };
}

/**
 * Subscribes a receiver to one event of the main window.
 * @param {string} event
 * @param {(data: {payload: any}) => void} receiver
 * @returns {Promise<{receiverId: number, eventId: number}>} rejects when no
 *   listener could be made; the receiver is then unregistered
 */
async function listenToWindowEvent(event, receiver) {
  const receiverId = registerCallback(receiver);
  try {
    const eventId = await callService("plugin:event|listen", {
      event,
      target: { kind: "Window", label: mainWindowLabel },
      handler: receiverId,
    });
    return { receiverId, eventId };
  } catch (error) {
    unregisterCallback(receiverId);
    throw error;
  }
}

/**
 * Where a download offered by the page went, as the host tells it.
 * @typedef {{url: string, ok: true, path: string, name: string}
 *   | {url: string, ok: false, error: string}} DownloadNotice
 */

/**
 * Hands the host's notice of every finished or failed download to `handler`.
 * @param {(notice: DownloadNotice) => void} handler
 * @returns {Promise<void>} rejects when the listener could not be made
 */
export async function subscribeToDownloads(handler) {
  if (!hasNativeBridge) throw noBridge("plugin:event|listen");
  await listenToWindowEvent("velorin://download", (data) => {
    if (data?.payload && typeof data.payload.url === "string") handler(data.payload);
  });
}

/**
 * Hands every drag-and-drop of the main window to `handler` for the rest of
 * the page's life.
 * @param {(event: FileDropEvent) => void} handler
 * @returns {Promise<void>} rejects when a listener could not be made
 */
export async function subscribeToWindowDrops(handler) {
  if (!hasNativeBridge) throw noBridge("plugin:event|listen");
  const made = [];
  try {
    for (const [event, toDropEvent] of dropEvents) {
      const ids = await listenToWindowEvent(event, (data) => handler(toDropEvent(data?.payload)));
      made.push({ event, ...ids });
    }
  } catch (error) {
    // Half a subscription would leave the drop zone lit after an enter
    // whose drop or leave never comes.
    for (const { event, receiverId, eventId } of made) {
      unregisterCallback(receiverId);
      await callService("plugin:event|unlisten", { event, eventId }).catch(() => {});
    }
    throw error;
  }
}

/**
 * The updater module, a page file of its own loaded on first use.
 * @returns {Promise<typeof import("./updater.js")>}
 */
export function loadUpdater() {
  return import("./updater.js");
}

/**
 * The process module, a page file of its own loaded on first use.
 * @returns {Promise<typeof import("./process.js")>}
 */
export function loadProcess() {
  return import("./process.js");
}
