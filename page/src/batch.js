// Batch stamping: the output-name pattern, the stamp on each file's first
// page, and the run over the list into the destination folder.

import { activity, stampBlocker, stampSettings, viewState } from "./state.js";
import { drawSidebarPreview, runStampPictures } from "./stamp.js";
import { openFolder, readFileBytes, writeFileBytes } from "./services.js";
import { showErrorBanner, showSuccessToast } from "./notices.js";
import { saveAsDownload } from "./downloads.js";
import { StampRefused, prepareStamper, renewStamper, stampFailureReason, stampInWorker } from "./stamper.js";
import { failureKinds, failureRecord } from "./stamp-document.js";
import { readableName } from "./labels.js";
import { hostErrorKind, hostErrorKinds } from "./host-errors.js";
import { refreshStampButton, renderFileList } from "./files.js";
import { sameContent } from "./documents.js";
import { runJournal } from "./run-journal.js";
import {
  FileProblem, contentProblem, patternRefusalText, probeFoundNothing, readFailureReason, reasons, runReport,
} from "./outcomes.js";
import {
  firstUnwritableName, joinPath, patternForChoice, stampImageSize, stampSidePt, targetName,
} from "./naming.js";

/** The pattern the next file's name is built from. */
export let outputPattern = "Pièce n°{n:03d}";

const $ = (id) => document.getElementById(id);

/**
 * Follows a change of pattern-select.
 * @param {string} choice
 */
export function onPatternChange(choice) {
  $("custom-pattern-wrap").style.display = choice === "custom" ? "block" : "none";
  outputPattern = patternForChoice(choice, $("output-pattern").value);
}

/**
 * Binds the output-name controls and starts from a pattern.
 * @param {string} initial
 */
export function bindOutputPattern(initial) {
  outputPattern = initial;
  $("pattern-select").addEventListener("change", (event) => onPatternChange(event.target.value));
  $("output-pattern").addEventListener("input", (event) => {
    outputPattern = event.target.value;
  });
}

/**
 * The document with the stamp for `number` on its first page, placed where
 * the preview shows it; the stamp's pictures drawn here, the document stamped
 * in the worker, the page meanwhile free.
 * @param {Uint8Array} content  handed to the worker: a whole buffer is taken
 *   (detached), a view's bytes are copied
 * @param {number} number
 * @param {number} [expectedPages]  the page count the preview read
 * @param {ReturnType<typeof import("./stamp.js").stampImageMaker>} [pictures]  the run's stamp
 * @returns {Promise<Uint8Array>}
 */
export function stampPdf(content, number, expectedPages, pictures = runStampPictures(stampImageSize)) {
  let stamp;
  try {
    stamp = pictures(number);
  } catch (error) {
    return Promise.reject(new StampRefused({ ...failureRecord(error), kind: failureKinds.picture }));
  }
  return stampInWorker(handedOver(content), {
    expectedPages,
    side: stampSidePt(stampSettings.stampSizeMm),
    pos: { ...viewState.stampPos },
    stamp,
  });
}

/**
 * A buffer of the content's bytes the worker may take: its own, else a copy.
 * @param {Uint8Array} content
 * @returns {ArrayBuffer}
 */
function handedOver(content) {
  const whole = content.byteOffset === 0 && content.byteLength === content.buffer.byteLength;
  return whole && content.buffer instanceof ArrayBuffer ? content.buffer : content.slice().buffer;
}

function setProgress(label, fraction) {
  $("progress-label").textContent = label;
  $("progress-fill").style.width = `${fraction * 100}%`;
}

function hideOverlay() {
  $("progress-overlay").style.display = "none";
}

/**
 * How long after a run's end a press starts no run: the second click of a
 * double-click comes after a short run has ended.
 */
export const restAfterRunMs = 1000;

/**
 * Stamps every listed file into the destination folder, as the list and the
 * output-name pattern stand now. No run starts while another runs, while
 * files are still being added (their numbers would be handed out twice), or
 * right after a run.
 */
export async function runBatch() {
  if (stampBlocker(activity, viewState.files.length) !== null) return;
  const files = [...viewState.files];
  const pattern = outputPattern;
  // Every name is checked before the first write: a pattern that reaches out
  // of the destination folder writes nothing.
  const unwritable = firstUnwritableName(pattern, files.map((f) => f.name), stampSettings.pieceNumber);
  if (unwritable) {
    showErrorBanner(patternRefusalText(pattern, unwritable));
    return;
  }
  activity.running = true;
  refreshStampButton();
  try {
    await stampAll(files, pattern);
  } finally {
    runJournal.end();
    activity.running = false;
    activity.resting = true;
    refreshStampButton();
    setTimeout(() => {
      activity.resting = false;
      refreshStampButton();
    }, restAfterRunMs);
    // The worker that stamped gives back the memory its documents took.
    renewStamper();
  }
}

/** The run stops at a name already taken in the destination folder. */
class NameTaken extends Error {
  constructor(name) {
    super(`"${readableName(name)}" existe déjà dans le dossier de destination`);
    this.outputName = name;
  }
}

/**
 * Reads a file's content for the run: the kept bytes of a page file, else the
 * native path read again.
 * @param {import("./state.js").FileEntry} file
 * @returns {Promise<Uint8Array>}
 */
async function contentOf(file) {
  if (file.blob) return file.blob;
  let content;
  try {
    content = await readFileBytes(file.path);
  } catch (error) {
    throw new FileProblem(readFailureReason(error), error);
  }
  // The stamp was placed on the listed content; other content is not stamped.
  if (file.fingerprint && !(await sameContent(file.fingerprint, content))) throw new FileProblem(reasons.changed);
  return content;
}

/** Fails with NameTaken unless the target is proven free. */
async function probeTarget(target, name) {
  try {
    await readFileBytes(target);
  } catch (error) {
    if (probeFoundNothing(error)) return;
    console.error("existence probe failed on a file that is there", target, error);
  }
  throw new NameTaken(name);
}

/**
 * Stamps one file under its number; answers where it went. A name already
 * taken throws NameTaken, any other failure FileProblem.
 * @param {import("./state.js").FileEntry} file
 * @param {number} number
 * @param {ReturnType<typeof import("./stamp.js").stampImageMaker>} pictures
 * @param {string} pattern  the run's output-name pattern
 * @returns {Promise<import("./outcomes.js").FileOutcome>}
 */
async function stampOne(file, number, pictures, pattern) {
  const content = await contentOf(file);
  const name = targetName(pattern, number, file.name, file.path, stampSettings.destFolder);
  const target = joinPath(stampSettings.destFolder, name);
  await probeTarget(target, name);

  // Decided now: the worker takes the bytes away.
  const problem = contentProblem(content);
  let stamped;
  try {
    // The kept bytes of a page file stay with it: the worker gets a copy.
    stamped = await stampPdf(file.blob ? content.slice() : content, number, file.pageCount, pictures);
  } catch (error) {
    throw new FileProblem(stampFailureReason(error, problem), error);
  }
  try {
    // Only ever a new file: one that appeared since the probe is not replaced.
    await writeFileBytes(target, stamped, { createNew: true });
    return { source: file.name, ok: true, name, number, where: "dest" };
  } catch (error) {
    if (hostErrorKind(error) === hostErrorKinds.exists) throw new NameTaken(name);
    console.error("write refused, offered as a download", target, error);
  }
  // The stamped copy, not the source: the download stands for the file.
  const saved = await saveAsDownload(stamped, name);
  if (!saved.ok) {
    throw new FileProblem(reasons.writeRefused, new Error(saved.error));
  }
  return { source: file.name, ok: true, name, number, where: "download", savedAs: saved.savedAs, path: saved.path };
}

// The rows show the run's outcomes; with a single file there is no list on screen.
function showRowOutcomes() {
  if (viewState.files.length >= 2) renderFileList();
}

async function stampAll(files, pattern) {
  $("progress-overlay").style.display = "flex";
  $("progress-fill").style.width = "0%";
  for (const file of files) delete file.outcome;
  const n = files.length;
  let number = stampSettings.pieceNumber;
  prepareStamper();
  const pictures = runStampPictures(stampImageSize);
  /** @type {import("./outcomes.js").FileOutcome[]} */
  const outcomes = [];
  // Kept as the run goes, so that a page lost meanwhile can tell what was written.
  runJournal.begin(n, number, pattern);

  for (const [k, file] of files.entries()) {
    const i = k + 1;
    setProgress(`${readableName(file.name)} (${i}/${n})`, i / n);
    let outcome;
    runJournal.fileStarted(k, file, number, pattern);
    try {
      outcome = await stampOne(file, number, pictures, pattern);
      runJournal.fileWritten(outcome);
      file.pieceNumber = number;
      number += 1;
    } catch (error) {
      if (error instanceof NameTaken) {
        stopAtTakenName(files, k, error, outcomes);
        return;
      }
      console.error("stamp error", file.name, error);
      const reason = error instanceof FileProblem ? error.reason : reasons.unexpected;
      outcome = { source: file.name, ok: false, name: file.name, reason };
    }
    file.outcome = outcome;
    outcomes.push(outcome);
  }

  stampSettings.pieceNumber = number;
  $("piece-number").value = String(number);
  drawSidebarPreview();
  hideOverlay();
  showRowOutcomes();

  const report = runReport(outcomes, n);
  if (report.allInDestination) {
    $("progress-label").textContent = report.text;
    showSuccessToast(report.text);
    if (stampSettings.destFolder) await openFolder(stampSettings.destFolder);
  } else {
    showErrorBanner(report.text);
  }
}

// The run ends at the taken name: the files before it stay written, the
// number is left as it was before the run, the files after it are untouched.
function stopAtTakenName(files, k, error, outcomes) {
  const name = error.outputName;
  files[k].outcome = { source: files[k].name, ok: false, name, reason: error.message };
  for (const later of files.slice(k + 1)) {
    later.outcome = { source: later.name, ok: false, name: later.name, reason: reasons.stopped };
  }
  hideOverlay();
  showRowOutcomes();
  const before = runReport(outcomes, outcomes.length);
  const lines = [`"${readableName(name)}" existe déjà. Renommez le fichier ou changez le numéro de départ.`];
  // Files saved elsewhere or not stamped before the stop are told too.
  if (!before.allInDestination) lines.push(before.text);
  showErrorBanner(lines.join("\n"));
}

/** Binds btn-stamp. */
export function bindStampButton() {
  $("btn-stamp").addEventListener("click", () => {
    runBatch().catch((error) => console.error("stamp error", error));
  });
}
