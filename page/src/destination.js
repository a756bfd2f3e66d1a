// The destination folder: the sidebar's label, the folder dialog and the
// folder remembered for the next start.

import { stampSettings } from "./state.js";
import { folderLabel } from "./labels.js";
import { hasNativeBridge, openFileDialog } from "./services.js";
import { refreshStampButton } from "./files.js";

export const lastDestKey = "vlr_last_dest_dir";

/**
 * Takes back the folder chosen in an earlier run, when one is remembered.
 * @param {Storage} [storage]
 */
export function restoreDestination(storage = localStorage) {
  const path = storage.getItem(lastDestKey);
  if (!path) return;
  stampSettings.destFolder = path;
  document.getElementById("dest-label").textContent = folderLabel(path);
}

/** Asks the native folder dialog for the destination; a cancel keeps the old one. */
export async function chooseDestinationFolder() {
  if (!hasNativeBridge) return;
  let answer;
  try {
    answer = await openFileDialog({
      directory: true,
      defaultPath: localStorage.getItem(lastDestKey) || undefined,
    });
  } catch (error) {
    console.error("folder picker error", error);
    return;
  }
  const path = Array.isArray(answer) ? answer[0] : answer;
  if (path === null || path === undefined || path === "") return;
  stampSettings.destFolder = path;
  localStorage.setItem(lastDestKey, path);
  document.getElementById("dest-label").textContent = folderLabel(path);
  // A run or an intake under way keeps the button as it is.
  refreshStampButton();
}

/** Binds btn-choose-folder. */
export function bindDestination() {
  document.getElementById("btn-choose-folder").addEventListener("click", () => {
    chooseDestinationFolder();
  });
}
