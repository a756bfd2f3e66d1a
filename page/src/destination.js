// The destination folder as the sidebar shows it.

import { stampSettings } from "./state.js";
import { folderLabel } from "./labels.js";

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
