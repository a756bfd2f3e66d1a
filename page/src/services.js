// The one seam between the page and the host.

/** True when the page runs inside the host, read once at load. */
export const hasNativeBridge = typeof globalThis.hostBridge !== "undefined";

/**
 * Calls one native service operation.
 * @param {string} address  "plugin:<service>|<operation>"
 * @param {object} [args]
 * @param {object} [options]
 * @returns {Promise<any>}
 */
export function callService(address, args = {}, options) {
  if (!hasNativeBridge) {
    return Promise.reject(new Error(`no native bridge for ${address}`));
  }
  return globalThis.hostBridge.core.invoke(address, args, options);
}
