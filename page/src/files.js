// File intake (native dialog, page file input, window drop, drop zone) and
// the file list beside the page view.

import { activity, stampBlocker, stampSettings, viewState } from "./state.js";
import { readableName } from "./labels.js";
import { hasNativeBridge, openFileDialog, subscribeToWindowDrops } from "./services.js";
import { showErrorBanner } from "./notices.js";
import { prepareStamper } from "./stamper.js";
import { fingerprintOf, parseDocument, readForParse } from "./documents.js";
import {
  forgetShownDocument, keepShownDocument, redrawStampOverlay, renderCurrentPage, showDropZone, showViewer,
} from "./viewer.js";
import {
  fileNameOf, folderOf, isPdfFileName, isPdfPath, moveEntry, pieceLabel, renumber, rowAt,
} from "./list-rules.js";
import { FileProblem, reasons, refusalText, rowNote } from "./outcomes.js";

export const lastSourceKey = "vlr_last_source_dir";

const noDestinationText = "Choisissez d'abord un dossier de destination avant d'ajouter des pièces.";

const $ = (id) => document.getElementById(id);

// The entry the view shows once the list is laid out again.
function fileToShow() {
  const files = viewState.files;
  return files.includes(viewState.activeFile) ? viewState.activeFile : files[0] ?? null;
}

/**
 * Appends an entry with the next free number, or refuses it while no
 * destination folder is chosen. The intake's parse of it serves the page
 * view if the entry is the one shown next; otherwise it is let go at once,
 * so a listed file holds no parsed document.
 * @param {import("./state.js").FileEntry} entry
 * @param {import("./documents.js").LoadingTask | null} [task]  the intake's parse
 */
export function appendFileEntry(entry, task = null) {
  if (!stampSettings.destFolder) {
    task?.destroy();
    showErrorBanner(noDestinationText);
    return;
  }
  entry.pieceNumber = stampSettings.pieceNumber + viewState.files.length;
  viewState.files.push(entry);
  prepareStamper();
  if (task && fileToShow() === entry) keepShownDocument(entry, task);
  else task?.destroy();
  refreshFileView({ appended: true });
}

/**
 * A file that was not added, and why.
 * @typedef {{name: string, reason: string}} Refusal
 */

/**
 * Parses bytes that may be a PDF; fails with the reason the user reads.
 * pdf.js takes the bytes over (its worker gets them): callers that still
 * need them keep a copy first.
 * @param {Uint8Array} bytes
 * @returns {Promise<{task: import("./documents.js").LoadingTask, pageCount: number}>}
 */
async function parseForList(bytes) {
  const { task, done } = parseDocument(bytes);
  const pdfDoc = await done;
  return { task, pageCount: pdfDoc.numPages };
}

function refusalOf(name, error) {
  console.error("loadFile error", name, error?.cause ?? error);
  return { name, reason: error instanceof FileProblem ? error.reason : reasons.unexpected };
}

/**
 * Reads, parses and appends a native path.
 * @param {string} path
 * @returns {Promise<Refusal | null>} why the file was not taken, or null
 */
export async function addFileFromPath(path) {
  const name = fileNameOf(path);
  let entry, task;
  try {
    const bytes = await readForParse(path);
    // Taken before pdf.js takes the bytes: the run stamps the file only while it holds them.
    const fingerprint = fingerprintOf(bytes);
    let pageCount;
    ({ task, pageCount } = await parseForList(bytes));
    entry = { name, path, pageCount, fingerprint: await fingerprint };
  } catch (error) {
    return refusalOf(name, error);
  }
  appendFileEntry(entry, task);
  return null;
}

/**
 * Reads, parses and appends a page file; its bytes are kept for the batch.
 * @param {File} file
 * @returns {Promise<Refusal | null>} why the file was not taken, or null
 */
export async function addPickedFile(file) {
  let entry, task;
  try {
    let bytes;
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
    } catch (error) {
      throw new FileProblem(reasons.unreadable, error);
    }
    // pdf.js hands the bytes it gets over to its worker: keep a copy first.
    // They cannot be read again, so the entry keeps them for the run.
    const blob = bytes.slice();
    let pageCount;
    ({ task, pageCount } = await parseForList(bytes));
    entry = { name: file.name, path: file.name, pageCount, blob };
  } catch (error) {
    return refusalOf(file.name, error);
  }
  appendFileEntry(entry, task);
  return null;
}

// The files of every pick and drop under way, counted together, and whether
// an append left the page on view to be drawn again at their end.
const intake = { total: 0, done: 0, redrawLeft: false };

function showIntake(name) {
  const line = $("intake-progress");
  line.textContent = name === null ? "" : `Ajout des fichiers : ${intake.done + 1} / ${intake.total} — ${readableName(name)}`;
}

// One after another, in the given order; the files not taken are named in
// one banner at the end. No run starts until every pick and drop is done.
async function addEach(items, add, nameOf) {
  if (items.length === 0) return;
  activity.intakes += 1;
  intake.total += items.length;
  refreshStampButton();
  const refused = [];
  try {
    for (const item of items) {
      showIntake(nameOf(item));
      const refusal = await add(item);
      intake.done += 1;
      if (refusal) refused.push(refusal);
    }
  } finally {
    activity.intakes -= 1;
    if (activity.intakes === 0) {
      intake.total = 0;
      intake.done = 0;
      showIntake(null);
      if (intake.redrawLeft) {
        intake.redrawLeft = false;
        refreshFileView();
      }
    }
    refreshStampButton();
  }
  if (refused.length > 0) showErrorBanner(refusalText(refused));
}

const addPaths = (paths) => addEach(paths, addFileFromPath, fileNameOf);
const addFiles = (files) => addEach(files, addPickedFile, (file) => file.name);

// Why btn-stamp cannot be pressed, as its tooltip says.
const stampBlockedTexts = {
  running: "Une série est en cours de tamponnage.",
  intake: "Ajout des fichiers en cours : tamponnez une fois tous les fichiers ajoutés.",
  resting: "La série vient de se terminer.",
};

/** Enables btn-stamp when a press would start a run, and says why not otherwise. */
export function refreshStampButton() {
  const stamp = $("btn-stamp");
  const blocker = stampBlocker(activity, viewState.files.length);
  stamp.disabled = blocker !== null;
  const why = stampBlockedTexts[blocker];
  if (why) stamp.title = why;
  else stamp.removeAttribute("title");
}

function openPageFileInput() {
  const input = document.createElement("input");
  input.type = "file";
  input.accept = ".pdf";
  input.multiple = true;
  input.addEventListener("change", () => {
    addFiles(Array.from(input.files ?? [])).catch((error) => console.error("loadFile error", error));
  });
  input.click();
}

/** Asks for PDFs: the native dialog, else the page's own file input. */
export async function pickPdfFiles() {
  if (hasNativeBridge) {
    let answer;
    try {
      answer = await openFileDialog({
        multiple: true,
        filters: [{ name: "PDF", extensions: ["pdf"] }],
        defaultPath: localStorage.getItem(lastSourceKey) || undefined,
      });
    } catch (error) {
      console.error("dialog error", error);
      openPageFileInput();
      return;
    }
    if (answer === null) return;
    const paths = Array.isArray(answer) ? answer : [answer];
    if (paths.length === 0) return;
    localStorage.setItem(lastSourceKey, folderOf(paths[0]));
    await addPaths(paths);
    return;
  }
  openPageFileInput();
}

/** Page drop on the drop zone: ".pdf" files, in exactly that case. */
export async function onDropZoneDrop(event) {
  event.preventDefault();
  $("drop-zone").classList.remove("dragover");
  const files = Array.from(event.dataTransfer?.files ?? []).filter((f) => isPdfFileName(f.name));
  await addFiles(files);
}

/** Subscribes to the main window's drops; without the bridge, nothing. */
export async function listenNativeFileDrop() {
  if (!hasNativeBridge) return;
  const zone = $("drop-zone");
  try {
    await subscribeToWindowDrops((event) => {
      if (event.type === "over") zone.classList.add("dragover");
      else if (event.type === "leave") zone.classList.remove("dragover");
      else if (event.type === "drop") {
        zone.classList.remove("dragover");
        addPaths((event.paths ?? []).filter(isPdfPath));
      }
    });
  } catch {
    // Drops on the window then add nothing; the dialog still works.
  }
}

/**
 * Lays out the main area after a change of the list. After an append while
 * files are being added, the page on view is not drawn again (it is once the
 * last pick or drop ends) and only the new row is made.
 * @param {{appended?: boolean}} [change]
 */
export function refreshFileView({ appended = false } = {}) {
  const files = viewState.files;
  if (files.length === 0) {
    viewState.activeFile = null;
    forgetShownDocument();
    showDropZone();
    refreshStampButton();
    return;
  }
  $("toolbar").style.display = "flex";
  const several = files.length >= 2;
  $("pieces-bar").style.display = several ? "flex" : "none";
  $("resize-handle").style.display = several ? "block" : "none";
  if (several && !(appended && appendLastRow())) renderFileList();
  const shown = fileToShow();
  if (shown !== viewState.activeFile) {
    selectFile(files.indexOf(shown));
  } else if (appended && activity.intakes > 0) {
    intake.redrawLeft = true;
  } else {
    renderCurrentPage();
  }
  showViewer();
  refreshStampButton();
}

/**
 * Makes entry i the active file, shown from page 1.
 * @param {number} i
 */
export function selectFile(i) {
  viewState.activeFile = viewState.files[i] ?? null;
  viewState.currentPage = 1;
  renderCurrentPage();
}

/** @type {{srcIdx: number, ghost: HTMLElement | null} | null} */
let listDrag = null;

function rowBoxes() {
  return Array.from($("file-list-items").children, (row) => row.getBoundingClientRect());
}

function clearDropMarks() {
  for (const row of $("file-list-items").children) row.classList.remove("drop-above", "drop-below");
}

function onListMove(event) {
  if (!listDrag) return;
  if (!listDrag.ghost) {
    const ghost = document.createElement("div");
    ghost.className = "drag-ghost";
    ghost.textContent = readableName(viewState.files[listDrag.srcIdx]?.name ?? "");
    document.body.appendChild(ghost);
    listDrag.ghost = ghost;
  }
  listDrag.ghost.style.left = `${event.clientX + 12}px`;
  listDrag.ghost.style.top = `${event.clientY - 10}px`;
  clearDropMarks();
  const hit = rowAt(rowBoxes(), event.clientY);
  if (hit) {
    $("file-list-items").children[hit.index].classList.add(hit.below ? "drop-below" : "drop-above");
  }
}

function onListRelease(event) {
  document.removeEventListener("mousemove", onListMove);
  document.removeEventListener("mouseup", onListRelease);
  if (!listDrag) return;
  const { srcIdx, ghost } = listDrag;
  listDrag = null;
  const rows = $("file-list-items").children;
  rows[srcIdx]?.classList.remove("dragging-item");
  ghost?.remove();
  clearDropMarks();
  const hit = rowAt(rowBoxes(), event.clientY);
  if (!moveEntry(viewState.files, srcIdx, hit ? hit.index : null, hit ? hit.below : false)) return;
  renumber(viewState.files, stampSettings.pieceNumber);
  renderFileList();
  redrawStampOverlay();
}

function startReorder(event, srcIdx, row) {
  event.preventDefault();
  // A press while another reorder waits for its release starts afresh.
  if (listDrag) onListRelease(event);
  listDrag = { srcIdx, ghost: null };
  row.classList.add("dragging-item");
  document.addEventListener("mousemove", onListMove);
  document.addEventListener("mouseup", onListRelease);
}

function removeFile(i) {
  const [gone] = viewState.files.splice(i, 1);
  if (gone === viewState.activeFile) {
    viewState.activeFile = viewState.files[0] ?? null;
    viewState.currentPage = 1;
  }
  renumber(viewState.files, stampSettings.pieceNumber);
  refreshFileView();
}

// The entry each row shows, so an append can tell that the rows on screen
// are the list's but its last entry.
/** @type {WeakMap<Element, import("./state.js").FileEntry>} */
const rowEntries = new WeakMap();

/**
 * Adds the row of the list's last entry when the rows are the others'.
 * @returns {boolean} false when the list must be drawn whole
 */
function appendLastRow() {
  const files = viewState.files;
  const rows = $("file-list-items").children;
  if (rows.length !== files.length - 1) return false;
  for (let i = 0; i < rows.length; i += 1) {
    if (rowEntries.get(rows[i]) !== files[i]) return false;
  }
  $("file-list-items").appendChild(makeRow(files[files.length - 1], files.length - 1));
  return true;
}

/** Redraws the rows of the list. */
export function renderFileList() {
  $("file-list-items").replaceChildren(...viewState.files.map(makeRow));
}

function makeRow(file, i) {
  const row = document.createElement("div");
  rowEntries.set(row, file);
  row.className = "file-list-item";
  if (file === viewState.activeFile) row.classList.add("active");
  row.dataset.idx = String(i);

  const handle = document.createElement("span");
  handle.className = "drag-handle";
  handle.dataset.idx = String(i);
  handle.textContent = "⠿";
  handle.addEventListener("mousedown", (event) => startReorder(event, i, row));

  const num = document.createElement("span");
  num.className = "file-item-num";
  // A file the last run did not stamp holds no number.
  const notStamped = file.outcome?.ok === false;
  num.textContent = notStamped ? "—" : pieceLabel(file.pieceNumber);

  // File names are text, never markup.
  const text = document.createElement("span");
  text.className = "file-item-text";
  const name = document.createElement("span");
  name.className = "file-item-name";
  name.textContent = readableName(file.name);
  name.title = readableName(file.name);
  text.append(name);
  const note = rowNote(file.outcome);
  if (note) {
    row.classList.add(notStamped ? "not-stamped" : "saved-elsewhere");
    const status = document.createElement("span");
    status.className = "file-item-status";
    status.textContent = note;
    status.title = note;
    text.append(status);
  }

  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "file-item-remove";
  remove.dataset.idx = String(i);
  remove.textContent = "×";
  remove.addEventListener("click", (event) => {
    event.stopPropagation();
    removeFile(i);
  });

  row.append(handle, num, text, remove);
  row.addEventListener("click", () => {
    selectFile(i);
    renderFileList();
  });
  return row;
}

/** Binds the two add buttons, the drop zone and the list's renumbering. */
export function bindFileIntake() {
  $("btn-open-files").addEventListener("click", () => pickPdfFiles());
  $("btn-add-files").addEventListener("click", () => pickPdfFiles());
  const zone = $("drop-zone");
  zone.addEventListener("dragover", (event) => {
    event.preventDefault();
    zone.classList.add("dragover");
  });
  zone.addEventListener("dragleave", () => zone.classList.remove("dragover"));
  zone.addEventListener("drop", (event) => {
    onDropZoneDrop(event).catch((error) => console.error("loadFile error", error));
  });
  // The design controls renumber the entries; the rows follow them. These
  // listeners are added after the controls' own, so they see the new numbers.
  const showNumbers = () => {
    if (viewState.files.length >= 2) renderFileList();
  };
  $("piece-number").addEventListener("input", showNumbers);
  $("btn-reset").addEventListener("click", showNumbers);
}
