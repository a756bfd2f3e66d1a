// What kind of failure the host answered. Every native service names its
// failure with one of these kinds beside a text; the text follows the host's
// wording and may change, so the page decides on the kind alone.

/** The kinds of failure the host's services answer with. */
export const hostErrorKinds = Object.freeze({
  notFound: "not-found",
  exists: "exists",
  denied: "denied",
  forbidden: "forbidden",
  notAFile: "not-a-file",
  notAFolder: "not-a-folder",
  tooLarge: "too-large",
  noSpace: "no-space",
  invalidArgument: "invalid-argument",
  unknownCommand: "unknown-command",
  network: "network",
  signature: "signature",
  cancelled: "cancelled",
  io: "io",
  internal: "internal",
});

const known = new Set(Object.values(hostErrorKinds));

/**
 * The kind a host failure carries; null for anything else (a page error, a
 * value without a kind, a kind of the page's own).
 * @param {unknown} error
 * @returns {string | null}
 */
export function hostErrorKind(error) {
  if (error === null || typeof error !== "object") return null;
  const { kind } = /** @type {{kind?: unknown}} */ (error);
  return typeof kind === "string" && known.has(kind) ? kind : null;
}
