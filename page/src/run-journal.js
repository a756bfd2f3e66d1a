// The account of a run, kept in local storage as the run goes: begun, each
// file started, each file written, cleared when the run ends. A run cut short
// (its web process lost, the program ended) leaves it behind; the next start
// tells the user what was written and takes the run's numbering and settings
// back, so that a retry cannot give a number already on disk a second time.

import { stampSettings, viewState } from "./state.js";
import { readableName } from "./labels.js";
import { pieceLabel } from "./list-rules.js";
import { joinPath, targetName } from "./naming.js";
import { probeFoundNothing } from "./outcomes.js";
import { readFileBytes } from "./services.js";
import { applyPreset, capturePreset, cornerPositions } from "./settings.js";
import { showErrorBanner } from "./notices.js";

export const journalKey = "vlr_run_journal";
const journalVersion = 1;

/** The longest stored text read back; the writer keeps within it. */
export const maxJournalChars = 256 * 1024;
/** The written files the account names; those before them are counted only. */
export const maxListedFiles = 100;
/** The longest text (a name, a path, a pattern) the journal keeps. */
export const maxTextChars = 4096;

/**
 * A file a run has written.
 * @typedef {{source: string, name: string, number: number, where: "dest" | "download"}} WrittenFile
 */

/**
 * What a run's settings were when its last file began: taken back after a loss.
 * @typedef {object} RunSettings
 * @property {{choice: string, text: string} | null} pattern
 * @property {object | null} design  preset fields
 * @property {string | null} position  a corner key
 * @property {{x: number, y: number} | null} stampPos
 */

/**
 * A run's journal.
 * @typedef {object} Journal
 * @property {number} count  files in the run
 * @property {number} start  the run's first number
 * @property {string | null} dest
 * @property {number} writtenCount  every file written, listed or not
 * @property {WrittenFile[]} written  the last ones written, at most maxListedFiles
 * @property {{index: number, source: string, path: string, number: number} | null} current
 *   the file under way, between its start and its write
 * @property {RunSettings} settings
 */

const isText = (v, max = maxTextChars) => typeof v === "string" && v.length <= max;
const isNumber = (v) => Number.isSafeInteger(v) && v >= 1;
const isIndex = (v, count) => Number.isSafeInteger(v) && v >= 0 && v < count;
const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const isFraction = (v) => typeof v === "number" && v >= 0 && v <= 1;

/** A journal that was found but cannot be read: its run's outcome is unknown. */
export const unreadable = Object.freeze({ unreadable: true });

function writtenFile(v) {
  if (!isRecord(v) || !isText(v.source) || !isText(v.name) || !isNumber(v.number)) return null;
  if (v.where !== "dest" && v.where !== "download") return null;
  return { source: v.source, name: v.name, number: v.number, where: v.where };
}

function underWay(v, count) {
  if (v === null) return null;
  if (!isRecord(v) || !isIndex(v.index, count) || !isText(v.source) || !isText(v.path) || !isNumber(v.number)) {
    return undefined;
  }
  return { index: v.index, source: v.source, path: v.path, number: v.number };
}

// The settings are a convenience: a part in a wrong form is left out, the
// rest still serves.
function runSettings(v) {
  const s = isRecord(v) ? v : {};
  const p = s.pattern;
  return {
    pattern: isRecord(p) && isText(p.choice) && isText(p.text) ? { choice: p.choice, text: p.text } : null,
    design: isRecord(s.design) ? s.design : null,
    position: typeof s.position === "string" && Object.hasOwn(cornerPositions, s.position) ? s.position : null,
    stampPos: isRecord(s.stampPos) && isFraction(s.stampPos.x) && isFraction(s.stampPos.y)
      ? { x: s.stampPos.x, y: s.stampPos.y } : null,
  };
}

/**
 * Reads a stored journal back: null when there is none, `unreadable` when
 * it is too long, not JSON, of another version or has a field in a wrong
 * form, else the journal. Never throws.
 * @param {unknown} text  what local storage holds under journalKey
 * @returns {Journal | typeof unreadable | null}
 */
export function parseJournal(text) {
  if (text === null || text === undefined) return null;
  if (typeof text !== "string" || text.length > maxJournalChars) return unreadable;
  let v;
  try {
    v = JSON.parse(text);
  } catch {
    return unreadable;
  }
  if (!isRecord(v) || v.v !== journalVersion) return unreadable;
  const { count, start, writtenCount } = v;
  if (!isNumber(count) || !isNumber(start) || !Number.isSafeInteger(writtenCount)) return unreadable;
  if (writtenCount < 0 || writtenCount > count) return unreadable;
  if (v.dest !== null && !isText(v.dest)) return unreadable;
  if (!Array.isArray(v.written) || v.written.length > Math.min(maxListedFiles, writtenCount)) return unreadable;
  const written = v.written.map(writtenFile);
  if (written.includes(null)) return unreadable;
  const current = underWay(v.current ?? null, count);
  if (current === undefined) return unreadable;
  return { count, start, dest: v.dest, writtenCount, written, current, settings: runSettings(v.settings) };
}

/**
 * The number the next run starts from: right after the last file written.
 * @param {Journal} journal
 * @returns {number}
 */
export function nextNumberAfter(journal) {
  return journal.written.reduce((next, f) => Math.max(next, f.number + 1), journal.start);
}

/**
 * The journal once the file under way is known to have reached the disk: its
 * write was done, only the page did not live to note it.
 * @param {Journal} journal
 * @returns {Journal}
 */
export function withCurrentWritten(journal) {
  const { current } = journal;
  const name = underWayName(journal);
  if (!current || name === null) return journal;
  const written = [...journal.written, { source: current.source, name, number: current.number, where: "dest" }]
    .slice(-maxListedFiles);
  return { ...journal, written, writtenCount: journal.writtenCount + 1, current: { ...current, written: true } };
}

/**
 * The name the file under way was to be written under, from the run's
 * pattern at its start; null when the pattern is not known.
 * @param {Journal} journal
 * @returns {string | null}
 */
export function underWayName(journal) {
  const { current, dest, settings } = journal;
  if (!current || !settings.pattern || !dest) return null;
  return targetName(settings.pattern.text, current.number, current.source, current.path, dest);
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

const quoted = (name) => `"${readableName(name)}"`;

/**
 * What the user reads about a run that did not reach its end.
 * @param {Journal | typeof unreadable} journal
 * @param {boolean} pageLost  the page was loaded again after its web process was lost
 * @returns {string}
 */
export function interruptedRunText(journal, pageLost) {
  if (journal === unreadable) {
    return "Une série de tampons a été interrompue, mais son suivi est illisible : vérifiez le dossier"
      + " de destination et le numéro de la prochaine pièce avant de tamponner de nouveau.";
  }
  const { current } = journal;
  const stopped = pageLost ? "La page de Velorin s'est arrêtée" : "La dernière série de tampons s'est arrêtée";
  const lines = [];
  if (current) {
    const cause = pageLost ? ", probablement trop volumineux pour la mémoire disponible" : "";
    lines.push(`${stopped} pendant le tamponnage de ${quoted(current.source)}`
      + ` (${pieceLabel(current.number)})${cause} : la série a été interrompue.`);
  } else {
    lines.push(`${stopped} avant la fin de la série : la série a été interrompue.`);
  }
  if (journal.writtenCount === 0) {
    lines.push("Aucun fichier n'a été écrit.");
  } else {
    lines.push(`${plural(journal.writtenCount, "fichier tamponné écrit", "fichiers tamponnés écrits")} :`);
    const earlier = journal.writtenCount - journal.written.length;
    if (earlier > 0) lines.push(`(${plural(earlier, "fichier écrit", "fichiers écrits")} avant ceux-ci)`);
    for (const f of journal.written) {
      const where = f.where === "download" ? " (dans les téléchargements)" : "";
      lines.push(`${pieceLabel(f.number)} : ${readableName(f.source)} → ${readableName(f.name)}${where}`);
    }
  }
  const rest = journal.count - journal.writtenCount;
  if (rest > 0) {
    const which = current && !current.written ? `, dont ${quoted(current.source)}` : "";
    lines.push(`${plural(rest, "fichier", "fichiers")} sur ${journal.count} non tamponné${rest === 1 ? "" : "s"}${which}.`);
  }
  lines.push(`Les réglages de la série sont repris ; la numérotation continue à`
    + ` ${pieceLabel(nextNumberAfter(journal))}. Ajoutez de nouveau les pièces à tamponner.`);
  return lines.join("\n");
}

const cap = (text) => (typeof text === "string" ? text.slice(0, maxTextChars) : "");

/** The current run's settings, as the controls hold them. */
function settingsNow(pattern) {
  const choice = globalThis.document?.getElementById("pattern-select")?.value ?? pattern;
  return {
    // A pattern too long to keep is not taken back rather than taken back cut.
    pattern: pattern.length <= maxTextChars ? { choice: cap(choice), text: pattern } : null,
    design: capturePreset(),
    position: viewState.position,
    stampPos: { ...viewState.stampPos },
  };
}

/**
 * The journal of the run under way, written through as the run goes. A
 * storage that refuses (full, or none) costs the account, never the run.
 */
export class RunJournal {
  /**
   * @param {() => Storage | undefined} storage
   * @param {(pattern: string) => RunSettings} [settings]
   */
  constructor(storage, settings = settingsNow) {
    this.storage = storage;
    this.settings = settings;
    /** @type {object | null} */
    this.record = null;
  }

  /**
   * @param {number} count  files in the run
   * @param {number} start  the first file's number
   * @param {string} pattern  the output-name pattern
   */
  begin(count, start, pattern) {
    this.record = {
      v: journalVersion, count, start, dest: stampSettings.destFolder ? cap(stampSettings.destFolder) : null,
      writtenCount: 0, written: [], current: null, settings: this.settings(pattern),
    };
    this.save();
  }

  /**
   * @param {number} index  the file's place in the run
   * @param {{name: string, path: string}} file
   * @param {number} number
   * @param {string} pattern  the pattern in force now: the run reads it anew for each file
   */
  fileStarted(index, file, number, pattern) {
    if (!this.record) return;
    this.record.current = { index, source: cap(file.name), path: cap(file.path), number };
    this.record.settings = this.settings(pattern);
    this.save();
  }

  /** @param {{source: string, name: string, number: number, where: string}} outcome */
  fileWritten(outcome) {
    if (!this.record) return;
    const r = this.record;
    r.written.push({
      source: cap(outcome.source), name: cap(outcome.name), number: outcome.number,
      where: outcome.where === "download" ? "download" : "dest",
    });
    if (r.written.length > maxListedFiles) r.written.shift();
    r.writtenCount += 1;
    r.current = null;
    this.save();
  }

  /** The run has ended, whichever way: nothing is left to tell. */
  end() {
    this.record = null;
    try {
      this.storage()?.removeItem(journalKey);
    } catch (error) {
      console.error("run journal not cleared", error);
    }
  }

  save() {
    const r = this.record;
    let text = JSON.stringify(r);
    // Names that JSON writes long (control characters) could outgrow what is read back:
    // the oldest are then only counted.
    while (text.length > maxJournalChars && r.written.length > 0) {
      r.written.shift();
      text = JSON.stringify(r);
    }
    try {
      this.storage()?.setItem(journalKey, text);
    } catch (error) {
      console.error("run journal not kept", error);
    }
  }
}

/** The journal of the page's runs. */
export const runJournal = new RunJournal(() => globalThis.localStorage);

// The control's own handlers follow the change, as after a user's.
function setControl(id, value, event) {
  const el = document.getElementById(id);
  el.value = value;
  el.dispatchEvent(new Event(event, { bubbles: true }));
}

/**
 * Takes back a run's numbering and settings.
 * @param {Journal} journal
 */
function restoreRun(journal) {
  const { pattern, design, position, stampPos } = journal.settings;
  if (design) applyPreset(design);
  if (position) document.querySelector(`.pos-btn[data-pos="${position}"]`)?.click();
  if (stampPos) viewState.stampPos = stampPos;
  if (pattern) {
    const select = /** @type {HTMLSelectElement} */ (document.getElementById("pattern-select"));
    const offered = Array.from(select.options, (o) => o.value).includes(pattern.choice);
    const choice = offered && pattern.choice !== "custom" && pattern.choice === pattern.text ? pattern.choice : "custom";
    if (choice === "custom") document.getElementById("output-pattern").value = pattern.text;
    setControl("pattern-select", choice, "change");
  }
  setControl("piece-number", String(nextNumberAfter(journal)), "input");
}

/**
 * Whether the target of the file under way is on disk.
 * @param {Journal} journal
 * @returns {Promise<boolean>}
 */
async function underWayWasWritten(journal) {
  const name = underWayName(journal);
  if (name === null || journal.dest === null) return false;
  try {
    await readFileBytes(joinPath(journal.dest, name));
    return true;
  } catch (error) {
    if (!probeFoundNothing(error)) console.error("could not tell whether the last file was written", error);
    return false;
  }
}

/**
 * Tells of a run that a loss or an end of the program cut short, and takes
 * its numbering and settings back; the journal is then let go.
 * @param {boolean} pageLost
 * @param {Storage} [storage]  the page's local storage when left out
 * @returns {boolean} whether there was such a run
 */
export function tellOfInterruptedRun(pageLost, storage) {
  let journal;
  try {
    const store = storage ?? globalThis.localStorage;
    journal = parseJournal(store.getItem(journalKey));
    store.removeItem(journalKey);
  } catch (error) {
    console.error("run journal unreadable", error);
    return false;
  }
  if (journal === null) return false;
  if (journal === unreadable) {
    showErrorBanner(interruptedRunText(journal, pageLost), { untilClosed: true });
    return true;
  }
  try {
    restoreRun(journal);
  } catch (error) {
    // The account matters more than the settings it would have brought back.
    console.error("interrupted run's settings not taken back", error);
  }
  underWayWasWritten(journal).then((written) => {
    const told = written ? withCurrentWritten(journal) : journal;
    if (written) setControl("piece-number", String(nextNumberAfter(told)), "input");
    showErrorBanner(interruptedRunText(told, pageLost), { untilClosed: true });
  }).catch((error) => console.error("interrupted run not told", error));
  return true;
}
