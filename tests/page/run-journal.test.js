import { test } from "node:test";
import assert from "node:assert/strict";
import {
  RunJournal, interruptedRunText, journalKey, maxJournalChars, maxListedFiles, nextNumberAfter, parseJournal,
  underWayName, unreadable, withCurrentWritten,
} from "../../page/src/run-journal.js";
import { stampSettings } from "../../page/src/state.js";

function memoryStorage() {
  const data = new Map();
  return {
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
    removeItem: (k) => data.delete(k),
    raw: data,
  };
}

const settings = (pattern) => ({
  pattern: { choice: "custom", text: pattern },
  design: { textTop: "Me Durand", stampSizeMm: 44 },
  position: "bottom-left",
  stampPos: { x: 0.25, y: 0.5 },
});

const file = (i) => ({ name: `Pièce ${i}.pdf`, path: `/src/Pièce ${i}.pdf` });
const pattern = "P{n:03d} - {nom}";

/**
 * A run of `count` files into /dest from `start`, whose first `written` files
 * were written and the next one started when the page was lost.
 */
function runCutShort(count, start, written, storage = memoryStorage()) {
  stampSettings.destFolder = "/dest";
  const journal = new RunJournal(() => storage, settings);
  journal.begin(count, start, pattern);
  let number = start;
  for (let k = 0; k < written; k++) {
    journal.fileStarted(k, file(k + 1), number, pattern);
    journal.fileWritten({ source: file(k + 1).name, name: `P${number} - Pièce ${k + 1}.pdf`, number, where: "dest" });
    number += 1;
  }
  if (written < count) journal.fileStarted(written, file(written + 1), number, pattern);
  return storage;
}

const stored = (storage) => storage.getItem(journalKey);

test("a run's journal is read back as it was kept, file by file", () => {
  const journal = parseJournal(stored(runCutShort(20, 1, 3)));
  assert.deepEqual(journal, {
    count: 20, start: 1, dest: "/dest", writtenCount: 3,
    written: [1, 2, 3].map((n) => ({ source: `Pièce ${n}.pdf`, name: `P${n} - Pièce ${n}.pdf`, number: n, where: "dest" })),
    current: { index: 3, source: "Pièce 4.pdf", path: "/src/Pièce 4.pdf", number: 4 },
    settings: settings(pattern),
  });
  assert.equal(nextNumberAfter(journal), 4);
  // Nothing written yet: the run's own first number comes next.
  assert.equal(nextNumberAfter(parseJournal(stored(runCutShort(5, 12, 0)))), 12);
});

test("a run that ends leaves no journal, and a storage that refuses never stops a run", () => {
  const storage = runCutShort(2, 1, 1);
  new RunJournal(() => storage, settings).end();
  assert.equal(stored(storage), null);

  const refusing = { setItem() { throw new Error("QuotaExceededError"); }, removeItem() { throw new Error("no"); } };
  const journal = new RunJournal(() => refusing, settings);
  const errors = console.error;
  console.error = () => {};
  try {
    journal.begin(1, 1, pattern);
    journal.fileStarted(0, file(1), 1, pattern);
    journal.fileWritten({ source: "a.pdf", name: "b.pdf", number: 1, where: "dest" });
    journal.end();
  } finally {
    console.error = errors;
  }
  new RunJournal(() => undefined, settings).begin(1, 1, pattern);
});

test("a long run keeps the last files it wrote by name and counts the others", () => {
  const count = maxListedFiles + 50;
  const journal = parseJournal(stored(runCutShort(count, 7, count - 1)));
  assert.equal(journal.writtenCount, count - 1);
  assert.equal(journal.written.length, maxListedFiles);
  assert.equal(journal.written.at(-1).number, 7 + count - 2);
  assert.equal(nextNumberAfter(journal), 7 + count - 1);
  assert.ok(stored(runCutShort(count, 7, count - 1)).length < maxJournalChars);
  const text = interruptedRunText(journal, true);
  assert.match(text, /^\(49 fichiers écrits avant ceux-ci\)$/m);

  // Names that JSON writes six times as long still leave a journal that reads back.
  const storage = memoryStorage();
  const long = new RunJournal(() => storage, settings);
  long.begin(count, 1, pattern);
  const odd = "\u0001".repeat(250);
  for (let number = 1; number < count; number++) {
    long.fileStarted(number - 1, { name: odd, path: `/src/${odd}` }, number, pattern);
    long.fileWritten({ source: odd, name: `${number}${odd}`, number, where: "dest" });
  }
  assert.ok(stored(storage).length <= maxJournalChars);
  const back = parseJournal(stored(storage));
  assert.equal(back.writtenCount, count - 1);
  assert.ok(back.written.length > 0 && back.written.length < maxListedFiles, String(back.written.length));
  assert.equal(nextNumberAfter(back), count);
});

test("a stored journal that is damaged, of another form or huge is unreadable, never a crash", () => {
  const good = JSON.parse(stored(runCutShort(4, 1, 2)));
  const changed = (change) => JSON.stringify(change(structuredClone(good)));
  const cases = [
    ["cut short", stored(runCutShort(4, 1, 2)).slice(0, 60)],
    ["not JSON", "{v:1}"],
    ["a number", "42"],
    ["null", "null"],
    ["a list", "[]"],
    ["another version", changed((j) => ({ ...j, v: 2 }))],
    ["a count in text", changed((j) => ({ ...j, count: "4" }))],
    ["no first number", changed((j) => ({ ...j, start: undefined }))],
    ["a first number of zero", changed((j) => ({ ...j, start: 0 }))],
    ["a fractional number", changed((j) => { j.written[0].number = 1.5; return j; })],
    ["a number too large to count on", changed((j) => { j.written[0].number = 2 ** 60; return j; })],
    ["a name that is not text", changed((j) => { j.written[1].name = { toString: "x" }; return j; })],
    ["a place other than the two", changed((j) => { j.written[1].where = "elsewhere"; return j; })],
    ["more written than listed", changed((j) => ({ ...j, writtenCount: 1 }))],
    ["more written than the run", changed((j) => ({ ...j, writtenCount: 9 }))],
    ["a file under way beyond the run", changed((j) => { j.current.index = 4; return j; })],
    ["a file under way without a path", changed((j) => { delete j.current.path; return j; })],
    ["a destination that is not text", changed((j) => ({ ...j, dest: 3 }))],
    ["a name too long to be one", changed((j) => { j.written[0].source = "x".repeat(5000); return j; })],
    ["huge", JSON.stringify({ ...good, pad: "x".repeat(maxJournalChars) })],
    ["nested as deep as its length allows", `${"[".repeat(maxJournalChars / 2)}${"]".repeat(maxJournalChars / 2)}`],
    ["not text at all", 12],
  ];
  for (const [what, text] of cases) {
    assert.equal(parseJournal(text), unreadable, what);
  }
  assert.equal(parseJournal(null), null);

  // Nested past what a parser's stack takes: turned down by its length.
  assert.equal(parseJournal("[".repeat(50 * maxJournalChars)), unreadable);
});

test("settings in a wrong form are left out; the journal still tells the run", () => {
  const good = JSON.parse(stored(runCutShort(4, 1, 2)));
  const cases = [
    [{ pattern: { choice: "custom", text: 3 } }, "pattern"],
    [{ pattern: "P{n}" }, "pattern"],
    [{ design: "rouge" }, "design"],
    [{ position: "middle" }, "position"],
    [{ position: "__proto__" }, "position"],
    [{ stampPos: { x: 2, y: 0.5 } }, "stampPos"],
    [{ stampPos: { x: "0.5", y: 0.5 } }, "stampPos"],
  ];
  for (const [change, part] of cases) {
    const journal = parseJournal(JSON.stringify({ ...good, settings: { ...good.settings, ...change } }));
    assert.equal(journal.settings[part], null, JSON.stringify(change));
    assert.equal(journal.writtenCount, 2);
    for (const other of Object.keys(journal.settings).filter((k) => k !== part)) {
      assert.deepEqual(journal.settings[other], good.settings[other], `${part} took ${other} with it`);
    }
  }
  assert.deepEqual(parseJournal(JSON.stringify({ ...good, settings: null })).settings,
    { pattern: null, design: null, position: null, stampPos: null });
});

test("the account names the files written, the one under way and what was not stamped", () => {
  const journal = parseJournal(stored(runCutShort(20, 1, 3)));
  assert.equal(interruptedRunText(journal, true), [
    "La page de Velorin s'est arrêtée pendant le tamponnage de \"Pièce 4.pdf\" (n°004),"
      + " probablement trop volumineux pour la mémoire disponible : la série a été interrompue.",
    "3 fichiers tamponnés écrits :",
    "n°001 : Pièce 1.pdf → P1 - Pièce 1.pdf",
    "n°002 : Pièce 2.pdf → P2 - Pièce 2.pdf",
    "n°003 : Pièce 3.pdf → P3 - Pièce 3.pdf",
    "17 fichiers sur 20 non tamponnés, dont \"Pièce 4.pdf\".",
    "Les réglages de la série sont repris ; la numérotation continue à n°004. Ajoutez de nouveau les pièces à tamponner.",
  ].join("\n"));

  // The program ended during the run: no cause is guessed.
  const ended = interruptedRunText(parseJournal(stored(runCutShort(1, 5, 0))), false);
  assert.equal(ended, [
    "La dernière série de tampons s'est arrêtée pendant le tamponnage de \"Pièce 1.pdf\" (n°005) : la série a été interrompue.",
    "Aucun fichier n'a été écrit.",
    "1 fichier sur 1 non tamponné, dont \"Pièce 1.pdf\".",
    "Les réglages de la série sont repris ; la numérotation continue à n°005. Ajoutez de nouveau les pièces à tamponner.",
  ].join("\n"));

  assert.match(interruptedRunText(unreadable, true), /suivi est illisible/);
});

test("a download and an old name's raw bytes are told as the user knows them", () => {
  const storage = memoryStorage();
  stampSettings.destFolder = "/dest";
  const journal = new RunJournal(() => storage, settings);
  journal.begin(2, 9, pattern);
  journal.fileStarted(0, { name: "Re\uF7E7u.pdf", path: "/src/Re\uF7E7u.pdf" }, 9, pattern);
  journal.fileWritten({ source: "Re\uF7E7u.pdf", name: "P009 - Re\uF7E7u.pdf", number: 9, where: "download" });
  const text = interruptedRunText(parseJournal(stored(storage)), true);
  assert.match(text, /^La page de Velorin s'est arrêtée avant la fin de la série/);
  assert.match(text, /^n°009 : Reçu\.pdf → P009 - Reçu\.pdf \(dans les téléchargements\)$/m);
  assert.match(text, /^1 fichier sur 2 non tamponné\.$/m);
  assert.match(text, /continue à n°010\./);
});

test("the file under way, found on disk, counts as written and moves the numbering on", () => {
  const journal = parseJournal(stored(runCutShort(3, 1, 1)));
  assert.equal(underWayName(journal), "P002 - Pièce 2.pdf");
  const found = withCurrentWritten(journal);
  assert.equal(found.writtenCount, 2);
  assert.deepEqual(found.written.at(-1), { source: "Pièce 2.pdf", name: "P002 - Pièce 2.pdf", number: 2, where: "dest" });
  assert.equal(nextNumberAfter(found), 3);
  const text = interruptedRunText(found, true);
  assert.match(text, /^n°002 : Pièce 2\.pdf → P002 - Pièce 2\.pdf$/m);
  assert.match(text, /^1 fichier sur 3 non tamponné\.$/m);

  // A source lying in the destination under the very name was written beside itself.
  const twin = { ...journal, settings: { ...journal.settings, pattern: { choice: "{nom}", text: "{nom}" } },
    current: { ...journal.current, path: "/dest/Pièce 2.pdf" } };
  assert.equal(underWayName(twin), "Pièce 2 (tamponné).pdf");
  // Without the run's pattern its name is not known, and nothing is assumed.
  const unknown = { ...journal, settings: { ...journal.settings, pattern: null } };
  assert.equal(underWayName(unknown), null);
  assert.equal(withCurrentWritten(unknown), unknown);
});
