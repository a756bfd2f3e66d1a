// The updater service as the page uses it; loaded on first use.

import { callService } from "./services.js";
import { HostResource, ProgressChannel } from "./channel.js";

/**
 * A download progress message: "Started" with the total size (null when the
 * server gave none), "Progress" with the size of the piece just received,
 * then "Finished".
 * @typedef {{event: "Started", data: {contentLength: number | null}}
 *   | {event: "Progress", data: {chunkLength: number}}
 *   | {event: "Finished"}} UpdateProgressEvent
 */

/** An update the host offers and keeps under `rid` until it is closed. */
export class UpdateHandle extends HostResource {
  /** @type {HostResource | null} */
  #bytes = null;

  /**
   * @param {{rid: number, currentVersion: string, version: string,
   *   date: string | null, body: string | null, rawJson: any}} answer
   */
  constructor(answer) {
    super(answer.rid);
    this.available = true;
    this.currentVersion = answer.currentVersion;
    this.version = answer.version;
    this.date = answer.date;
    this.body = answer.body;
    this.rawJson = answer.rawJson;
  }

  /**
   * Downloads, verifies and starts the installer. On success the host exits,
   * so the answer may never come.
   * @param {(event: UpdateProgressEvent) => void} [onProgress]
   * @returns {Promise<void>}
   */
  async downloadAndInstall(onProgress) {
    await callService("plugin:updater|download_and_install", {
      onEvent: new ProgressChannel(onProgress),
      rid: this.rid,
    });
  }

  /**
   * Downloads and verifies; the host keeps the bytes for `install`.
   * @param {(event: UpdateProgressEvent) => void} [onProgress]
   * @returns {Promise<void>}
   */
  async download(onProgress) {
    const bytesRid = await callService("plugin:updater|download", {
      onEvent: new ProgressChannel(onProgress),
      rid: this.rid,
    });
    const previous = this.#bytes;
    this.#bytes = new HostResource(bytesRid);
    // An earlier download's bytes would otherwise stay in the host for good.
    if (previous !== null) await previous.close().catch(() => {});
  }

  /**
   * Installs the bytes of the last `download`.
   * @returns {Promise<void>}
   */
  async install() {
    if (this.#bytes === null) throw new Error("the update has not been downloaded");
    await callService("plugin:updater|install", {
      updateRid: this.rid,
      bytesRid: this.#bytes.rid,
    });
  }

  /**
   * Releases the offer and any downloaded bytes in the host.
   * @returns {Promise<void>}
   */
  async close() {
    const bytes = this.#bytes;
    this.#bytes = null;
    // The offer is released even when releasing the bytes fails.
    let failed = false;
    let failure;
    if (bytes !== null) {
      await bytes.close().catch((error) => {
        failed = true;
        failure = error;
      });
    }
    await super.close();
    if (failed) throw failure;
  }
}

/**
 * Asks the host for a newer release.
 * @param {{timeout?: number}} [options] timeout: the whole check's limit in
 *   milliseconds (0: none); without it the host's own limit holds
 * @returns {Promise<UpdateHandle | null>} null when none is offered
 */
export async function check(options) {
  const args = options?.timeout === undefined ? {} : { timeout: options.timeout };
  const answer = await callService("plugin:updater|check", args);
  return answer === null || answer === undefined ? null : new UpdateHandle(answer);
}
