// Start-up of the page.

import { initPdfWorker } from "./pdf.js";
import { hasNativeBridge } from "./services.js";
import { showErrorBanner } from "./notices.js";
import { resetState, stampSettings } from "./state.js";
import { drawSidebarPreview } from "./stamp.js";
import { bindViewer } from "./viewer.js";
import { bindVersionButton, checkUpdatesAtStartup } from "./updates.js";
import { bindDestination, restoreDestination } from "./destination.js";
import { bindFileIntake, listenNativeFileDrop } from "./files.js";
import { bindOutputPattern, bindStampButton } from "./batch.js";
import { tellOfInterruptedRun } from "./run-journal.js";
import {
  applyCornerPosition,
  applyPreset,
  bindDesignControls,
  bindPresetControls,
  loadPresets,
  refreshPresetSelect,
} from "./settings.js";

function bindAccordions() {
  for (const btn of document.querySelectorAll(".accordion-btn")) {
    btn.addEventListener("click", () => btn.closest(".accordion").classList.toggle("open"));
  }
}

// The first preset is applied after the select is refilled and before the
// text fields are written; the preview is drawn last, with the final values.
export function initPage() {
  initPdfWorker();
  console.log("hasNativeBridge", hasNativeBridge);
  resetState();
  bindAccordions();
  bindPresetControls();
  bindVersionButton();
  refreshPresetSelect();
  restoreDestination();

  const store = loadPresets();
  const names = Object.keys(store);
  if (names.length > 0) {
    document.getElementById("preset-select").value = names[0];
    applyPreset(store[names[0]]);
  }

  bindDesignControls();
  bindFileIntake();
  listenNativeFileDrop();
  bindViewer();
  bindDestination();
  bindOutputPattern("Pièce n°{n:03d}");
  bindStampButton();

  document.getElementById("text-top").value = stampSettings.textTop;
  document.getElementById("text-bottom").value = stampSettings.textBottom;
  document.getElementById("text-center").value = stampSettings.textCenter;
  applyCornerPosition();
  drawSidebarPreview();
  // Runs while the page is in use; nothing waits for the network.
  checkUpdatesAtStartup();
  tellOfRecovery();
}

// The host loads the page again, marked so, when its web process was lost: the list went
// with it. A run cut short, by that or by the program's end, is told in full instead.
function tellOfRecovery() {
  const pageLost = location.hash === "#apres-incident";
  if (pageLost) history.replaceState(null, "", location.pathname + location.search);
  if (tellOfInterruptedRun(pageLost) || !pageLost) return;
  showErrorBanner("Velorin a dû recharger sa page après un incident : ajoutez de nouveau vos pièces avant de tamponner.");
}

initPage();
