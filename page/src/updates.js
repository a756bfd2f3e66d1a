// Tells the user of a newer version: the version button in the sidebar
// header (on demand) and the banner at the bottom right (once, at start-up).
// The host's updater is asked first; when it offers nothing, the maker's
// version service may still point to a download page.

import { hasNativeBridge, loadProcess, loadUpdater } from "./services.js";
import { showErrorBanner } from "./notices.js";

/** The page's own copy of the application's version. */
export const pageVersion = "2.1.2";

/* global __VELORIN_VERSION_SERVICE_URL__ */
/** Scheme and host of the maker's version service, fixed at build time. */
export const versionServiceUrl = __VELORIN_VERSION_SERVICE_URL__;

export const upToDateMs = 2000;
export const reloadAfterFailureMs = 3000;
export const noticeBannerMs = 10000;
/** The longest the host's check may take, and the version service's answer. */
export const checkTimeoutMs = 30000;
export const versionServiceTimeoutMs = 15000;

/**
 * A signed update the host offers, with the action that installs it.
 * @typedef {{update: import("./updater.js").UpdateHandle,
 *   install: () => Promise<void>}} UpdateOffer
 */

/**
 * The version service's answer, as far as the page reads it.
 * @typedef {{ok: true, version: string, download_url: string}} VersionNotice
 */

export const buttonTexts = {
  idle: () => `v${pageVersion}`,
  checking: () => "⟳ Vérification…",
  offer: (version) => `↑ v${version} — Installer`,
  notice: (version) => `↑ v${version} dispo`,
  upToDate: () => `✓ v${pageVersion}`,
  installing: () => "⬇ Téléchargement…",
  failed: () => "✗ Échec",
  checkFailed: () => "⚠ Vérification impossible",
};

export const bannerTexts = {
  offer: (version) => `Version ${version} disponible — cliquez pour installer`,
  notice: (version) => `Version ${version}`,
  installing: "Téléchargement de la mise à jour…",
  failed: "Échec de la mise à jour. Réessaie depuis le bouton de version en haut.",
  startFailed: (folder) => `La mise à jour n'a pas pu être lancée. Le fichier est dans ${folder}.`,
};

/**
 * The folder the host kept the update file in when its installer could not
 * be started, read from the host's error text: the host's failures carry no
 * path of their own, and this sentence is the host's own, the same in every
 * locale.
 * @param {unknown} error
 * @returns {string | null}
 */
export function keptUpdateFolder(error) {
  const match = /^The installer could not be started \(.*\)\. The update file is kept in (\/.+)$/s.exec(
    String(error),
  );
  return match === null ? null : match[1];
}

/** Tells the user where the file is when the installer could not start. */
function reportStartFailure(error) {
  const folder = keptUpdateFolder(error);
  if (folder !== null) showErrorBanner(bannerTexts.startFailed(folder));
  return folder !== null;
}

function versionPiece(piece) {
  // Only plain decimal digits count: Number() would take "", " 3" or "0x10".
  return piece !== undefined && /^[0-9]+$/.test(piece) ? Number(piece) : NaN;
}

/**
 * Compares the first three dot-separated pieces of two versions as numbers.
 * A missing or non-numeric piece is neither greater nor smaller.
 * @param {string} offered
 * @param {string} current
 * @returns {boolean} true when `offered` is newer than `current`
 */
export function isNewerVersion(offered, current) {
  const a = offered.split(".");
  const b = current.split(".");
  for (let i = 0; i < 3; i += 1) {
    const x = versionPiece(a[i]);
    const y = versionPiece(b[i]);
    if (x > y) return true;
    if (x < y) return false;
  }
  return false;
}

function isWebAddress(text) {
  // The address comes from the network and is opened by the page: a
  // javascript: or data: address would run in the page's own origin.
  try {
    const { protocol } = new URL(text);
    return protocol === "https:" || protocol === "http:";
  } catch {
    return false;
  }
}

/**
 * Reads the version service's parsed JSON answer.
 * @param {any} answer
 * @param {string} [current]
 * @returns {VersionNotice | null} the notice when it offers a newer version
 */
export function readVersionNotice(answer, current = pageVersion) {
  if (answer === null || typeof answer !== "object" || answer.ok !== true) return null;
  const { version, download_url: downloadUrl } = answer;
  if (typeof version !== "string" || typeof downloadUrl !== "string") return null;
  if (!isWebAddress(downloadUrl)) return null;
  if (!isNewerVersion(version, current)) return null;
  return answer;
}

/**
 * Asks the host's updater for a signed update.
 * @returns {Promise<UpdateOffer | null>} rejects when the updater fails
 */
export async function checkNativeUpdate() {
  if (!hasNativeBridge) return null;
  const [updater, process] = await Promise.all([loadUpdater(), loadProcess()]);
  const update = await updater.check({ timeout: checkTimeoutMs });
  if (update === null) return null;
  return {
    update,
    // On success the host usually exits once the installer runs, so the
    // restart may never be reached.
    install: async () => {
      await update.downloadAndInstall();
      await process.restart();
    },
  };
}

/**
 * Asks the maker's version service for a newer version; never fails.
 * @returns {Promise<VersionNotice | null>}
 */
export async function fetchVersionNotice() {
  // A service that never answers must not hold the button in its check.
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), versionServiceTimeoutMs);
  try {
    const response = await fetch(`${versionServiceUrl}/version`, { signal: abort.signal });
    // The body is read whatever the status: the service may answer
    // {"ok": false} with an error status.
    return readVersionNotice(await response.json());
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

function openDownloadPage(notice) {
  // Inside the host a new window goes to the system's browser.
  window.open(notice.download_url, "_blank");
}

let buttonAction = onVersionButtonClick;
let checking = false;
let idleTimer = null;

function versionButton() {
  return /** @type {HTMLButtonElement} */ (document.getElementById("btn-version"));
}

function offerLook(button, text) {
  button.textContent = text;
  button.style.background = "#16a34a";
  button.style.color = "white";
}

async function installFromButton(offer) {
  const button = versionButton();
  button.textContent = buttonTexts.installing();
  button.disabled = true;
  try {
    await offer.install();
  } catch (error) {
    console.error("update install error", error);
    button.textContent = buttonTexts.failed();
    button.title = String(error);
    button.disabled = false;
    // The installer did not start: the page stays, with the banner naming the file's folder;
    // a click tries the install again.
    if (reportStartFailure(error)) return;
    // The fresh page checks anew: this offer is done with, and the host lets it go.
    offer.update.close().catch(() => {});
    // A fresh page is the way back to a clean check.
    setTimeout(() => location.reload(), reloadAfterFailureMs);
  }
}

/** The version button's click action at load: the check. */
export async function onVersionButtonClick() {
  // A second check under way would overwrite the first one's outcome.
  if (checking) return;
  checking = true;
  clearTimeout(idleTimer);
  const button = versionButton();
  button.textContent = buttonTexts.checking();
  button.removeAttribute("title");
  try {
    let offer = null;
    let failure = null;
    try {
      offer = await checkNativeUpdate();
    } catch (error) {
      console.warn("update check error", error);
      // Nothing was checked: never "up to date". The version service may still know more.
      failure = error;
    }
    if (offer !== null) {
      offerLook(button, buttonTexts.offer(offer.update.version));
      buttonAction = () => installFromButton(offer);
      return;
    }
    const notice = await fetchVersionNotice();
    if (notice !== null) {
      offerLook(button, buttonTexts.notice(notice.version));
      buttonAction = () => openDownloadPage(notice);
      return;
    }
    if (failure !== null) {
      button.textContent = buttonTexts.checkFailed();
      button.title = String(failure);
      return;
    }
    showUpToDate(button);
  } finally {
    checking = false;
  }
}

function showUpToDate(button) {
  button.textContent = buttonTexts.upToDate();
  idleTimer = setTimeout(() => {
    button.textContent = buttonTexts.idle();
  }, upToDateMs);
}

/** Writes the version into the version button and binds its click. */
export function bindVersionButton() {
  const button = versionButton();
  button.textContent = buttonTexts.idle();
  button.addEventListener("click", () => {
    buttonAction();
  });
}

function showBanner(banner) {
  banner.style.display = "block";
}

function offerBanner(banner, offer) {
  document.getElementById("update-version").textContent = bannerTexts.offer(offer.update.version);
  showBanner(banner);
  let installing = false;
  banner.addEventListener("click", async () => {
    // One download at a time; a failed one may be tried again.
    if (installing) return;
    installing = true;
    banner.textContent = bannerTexts.installing;
    try {
      await offer.install();
    } catch (error) {
      console.error("update install error", error);
      banner.textContent = bannerTexts.failed;
      reportStartFailure(error);
    } finally {
      installing = false;
    }
  });
}

/** The start-up notice; runs once, while the page is already in use. */
export async function checkUpdatesAtStartup() {
  const banner = document.getElementById("update-banner");
  let offer = null;
  try {
    offer = await checkNativeUpdate();
  } catch (error) {
    console.warn("update check error", error);
  }
  if (offer !== null) {
    offerBanner(banner, offer);
    return;
  }
  const notice = await fetchVersionNotice();
  if (notice === null) return;
  document.getElementById("update-version").textContent = bannerTexts.notice(notice.version);
  showBanner(banner);
  banner.addEventListener("click", () => openDownloadPage(notice));
  setTimeout(() => {
    banner.style.display = "none";
  }, noticeBannerMs);
}
