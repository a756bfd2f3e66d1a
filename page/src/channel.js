// Page-side halves of two host objects: the progress channel a long call
// reports through, and the record of an object the host keeps for the page.

import { callService, registerCallback, unregisterCallback } from "./services.js";

/**
 * Receives a sequence of host messages while one call runs, and hands each
 * to `onmessage` exactly once and in index order, whatever order they
 * arrive in. It travels among a call's arguments as "__CHANNEL__:<id>".
 */
export class ProgressChannel {
  /** @type {(message: any) => void} */
  onmessage = () => {};

  #nextIndex = 0;
  /** @type {Map<number, any>} */
  #held = new Map();
  /** @type {number | null} */
  #endIndex = null;
  #released = false;

  /** @param {(message: any) => void} [onmessage] */
  constructor(onmessage) {
    if (typeof onmessage === "function") this.onmessage = onmessage;
    /** The number the host sends this channel's messages to. */
    this.id = registerCallback((data) => this.#receive(data));
  }

  /** @param {{index: number, message?: any, end?: boolean}} data */
  #receive(data) {
    if (this.#released || data === null || typeof data !== "object") return;
    const { index } = data;
    if (!Number.isInteger(index)) return;
    if ("end" in data) {
      // An end at or below the next index has nothing left to wait for.
      if (index <= this.#nextIndex) this.#release();
      else if (this.#endIndex === null || index < this.#endIndex) this.#endIndex = index;
      return;
    }
    // Below the next index it was handed over already; at or past the end
    // it can never be.
    if (index < this.#nextIndex) return;
    if (this.#endIndex !== null && index >= this.#endIndex) return;
    if (index !== this.#nextIndex) {
      this.#held.set(index, data.message);
      return;
    }
    this.#deliver(data.message);
    while (!this.#released && this.#held.has(this.#nextIndex)) {
      const message = this.#held.get(this.#nextIndex);
      this.#held.delete(this.#nextIndex);
      this.#deliver(message);
    }
  }

  #deliver(message) {
    this.#nextIndex += 1;
    // A throwing handler must not stall the messages held behind this one.
    try {
      this.onmessage(message);
    } catch (error) {
      console.error("channel handler error", error);
    }
    if (this.#nextIndex === this.#endIndex) this.#release();
  }

  #release() {
    this.#released = true;
    this.#held.clear();
    unregisterCallback(this.id);
  }

  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

/** The page's record of an object the host keeps for it under `rid`. */
export class HostResource {
  /** @param {number} rid */
  constructor(rid) {
    /** @type {number} */
    this.rid = rid;
  }

  /**
   * Lets the host drop the object.
   * @returns {Promise<void>}
   */
  async close() {
    await callService("plugin:resources|close", { rid: this.rid });
  }
}
