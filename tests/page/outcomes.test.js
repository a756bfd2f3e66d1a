import { test } from "node:test";
import assert from "node:assert/strict";
import {
  contentProblem, documentFailureReason, previewFailureText, probeFoundNothing, readFailureReason, reasons,
  refusalText, rowNote, runReport,
} from "../../page/src/outcomes.js";
import { hostErrorKind, hostErrorKinds } from "../../page/src/host-errors.js";

const bytes = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const filler = (n) => "x".repeat(n);

// A failure as the bridge rejects with it.
const hostError = (kind, message) => Object.freeze({ kind, message, toString: () => message });

// Texts of other failures, in English and as the C library words them under
// a French locale: none may change what a kind means.
const texts = [
  "failed to open file at path: /d/a.pdf with error: No such file or directory",
  "failed to open file at path: /d/a.pdf with error: Aucun fichier ou dossier de ce type",
  "Permission denied",
  "Permission non accordée",
  "Is a directory",
  "forbidden path: /d/a.pdf",
  "Command plugin:fs|read_file not allowed by ACL",
  "File exists",
  "",
];

test("a host failure is told by its kind, whatever its text", () => {
  // [kind, reason when a file cannot be read, whether a probe proves the target free]
  const cases = [
    ["not-found", reasons.missing, true],
    // A path the host refuses to read it refuses to write too.
    ["forbidden", reasons.denied, true],
    ["denied", reasons.denied, false],
    ["not-a-file", reasons.notAFile, false],
    ["io", reasons.unreadable, false],
    ["exists", reasons.unreadable, false],
    ["not-a-folder", reasons.unreadable, false],
    ["too-large", reasons.tooLarge, false],
    ["no-space", reasons.unreadable, false],
    ["invalid-argument", reasons.unreadable, false],
    ["unknown-command", reasons.unreadable, false],
    ["network", reasons.unreadable, false],
    ["signature", reasons.unreadable, false],
    ["cancelled", reasons.unreadable, false],
    ["internal", reasons.unreadable, false],
  ];
  assert.deepEqual(cases.map(([kind]) => kind).sort(), Object.values(hostErrorKinds).sort());
  for (const [kind, reason, free] of cases) {
    for (const text of texts) {
      const error = hostError(kind, text);
      assert.equal(hostErrorKind(error), kind, `${kind}: ${text}`);
      assert.equal(readFailureReason(error), reason, `${kind}: ${text}`);
      assert.equal(probeFoundNothing(error), free, `${kind}: ${text}`);
    }
  }
});

test("a failure without a host kind proves nothing and reads as unreadable", () => {
  const cases = [
    ...texts,
    ...texts.map((text) => new Error(text)),
    { message: "No such file or directory" },
    { kind: "ENOENT", message: "No such file or directory" },
    // The stamping worker's kinds are no host's.
    { kind: "noPage", message: "the document has no page" },
    { kind: 2, message: "No such file or directory" },
    new TypeError("the file service answered no bytes for /d/a.pdf"),
    null,
    undefined,
  ];
  for (const error of cases) {
    assert.equal(hostErrorKind(error), null, String(error?.kind ?? error));
    assert.equal(readFailureReason(error), reasons.unreadable, String(error));
    assert.equal(probeFoundNothing(error), false, String(error));
  }
  // An error the page made with a host kind still tells it.
  assert.equal(readFailureReason(Object.assign(new Error("x"), { kind: "not-found" })), reasons.missing);
});

test("bytes that cannot be a whole PDF are named before any library sees them", () => {
  const cases = [
    ["", reasons.empty],
    ["Bonjour, ceci est une note.\n", reasons.notPdf],
    [`${filler(1100)}%PDF-1.7\n%%EOF\n`, reasons.notPdf],
    [`%PDF-1.7\n${filler(5000)}`, reasons.truncated],
    // An end marker of an earlier revision, followed by a cut-off update.
    [`%PDF-1.7\n1 0 obj\n%%EOF\n2 0 obj\n<< /Length 2000 >>\nstream\n${filler(2000)}`, reasons.truncated],
    // A mail gateway's notice after the end marker is no part of the document.
    [`%PDF-1.7\n${filler(10)}%%EOF\n${filler(2000)}`, null],
    [`%PDF-1.7\n${filler(5000)}%%EOF`, null],
    [`%PDF-1.4\n${filler(10)}%%EOF\r\n\0\0  \n`, null],
    // Some producers write a few bytes of their own before the header.
    [`${filler(500)}%PDF-1.4\n${filler(10)}%%EOF\n`, null],
    [`%PDF-1.4\n%%EOF\n${filler(900)}`, null],
  ];
  for (const [text, problem] of cases) {
    assert.equal(contentProblem(bytes(text)), problem, JSON.stringify(text.slice(0, 40)));
  }
});

test("pdf.js's refusals are told by the class of its error", () => {
  const cases = [
    [{ name: "PasswordException", message: "No password given", code: 1 }, reasons.password],
    [{ name: "PasswordException", message: "Incorrect Password", code: 2 }, reasons.password],
    [{ name: "InvalidPDFException", message: "Invalid PDF structure." }, reasons.damaged],
    // Its words count for nothing.
    [{ name: "InvalidPDFException", message: "password required" }, reasons.damaged],
    [{ name: "UnknownErrorException", message: "No PDF header found" }, reasons.damaged],
    [new Error("Input document to `PDFDocument.load` is encrypted."), reasons.damaged],
    ["password", reasons.damaged],
    [null, reasons.damaged],
  ];
  for (const [error, reason] of cases) assert.equal(documentFailureReason(error), reason, String(error?.message ?? error));
});

test("files not added are named with their reasons in one banner", () => {
  assert.equal(refusalText([{ name: "a.pdf", reason: reasons.password }]),
    "Fichier non ajouté : a.pdf (protégé par mot de passe)");
  assert.equal(
    refusalText([
      { name: "a.pdf", reason: reasons.password },
      { name: "Note, v2.pdf", reason: reasons.notPdf },
      { name: "vide.pdf", reason: reasons.empty },
    ]),
    "3 fichiers non ajoutés :\na.pdf : protégé par mot de passe\nNote, v2.pdf : pas un PDF\nvide.pdf : fichier vide",
  );
});

test("a listed file the page view cannot open again is named with its reason", () => {
  const cases = [
    ["Conclusions.pdf", reasons.missing, "Fichier non affiché : Conclusions.pdf (introuvable)"],
    ["Bilan.pdf", reasons.changed, "Fichier non affiché : Bilan.pdf (modifié depuis son ajout)"],
    ["R\uF7E9sum\uF7E9.pdf", reasons.damaged, "Fichier non affiché : Résumé.pdf (fichier endommagé)"],
  ];
  for (const [name, reason, text] of cases) assert.equal(previewFailureText(name, reason), text);
});

const inDest = (source, number) => ({ source, ok: true, name: `Pièce n°00${number}.pdf`, number, where: "dest" });
const downloaded = (source, number, savedAs, path) => ({
  source, ok: true, name: `Pièce n°00${number}.pdf`, number, where: "download", savedAs, path,
});
const failed = (source, reason) => ({ source, ok: false, name: source, reason });

test("the end of a run says where every file went and why the others were not stamped", () => {
  assert.deepEqual(runReport([inDest("a.pdf", 1), inDest("b.pdf", 2)], 2),
    { allInDestination: true, text: "✅ 2 fichier(s) traité(s)" });

  const mixed = runReport([
    inDest("a.pdf", 5),
    failed("b.pdf", reasons.password),
    downloaded("c.pdf", 6, "Pièce n°006 (1).pdf", "/home/me/Téléchargements/Pièce n°006 (1).pdf"),
    downloaded("d.pdf", 7, "Pièce n°007.pdf", "/home/me/Téléchargements/Pièce n°007.pdf"),
    failed("e.pdf", reasons.missing),
  ], 5);
  assert.equal(mixed.allInDestination, false);
  assert.equal(mixed.text, [
    "1 fichier tamponné dans le dossier de destination.",
    "2 fichiers tamponnés mais enregistrés dans \"Téléchargements\", le dossier de destination ayant refusé l'écriture :",
    "Pièce n°006 (1).pdf",
    "Pièce n°007.pdf",
    "2 fichiers non tamponnés :",
    "b.pdf : protégé par mot de passe",
    "e.pdf : introuvable",
  ].join("\n"));

  // Downloads alone are no success either; without the host the folder is unknown.
  const away = runReport([downloaded("a.pdf", 1, "Pièce n°001.pdf", null)], 1);
  assert.equal(away.allInDestination, false);
  assert.equal(away.text,
    "1 fichier tamponné mais enregistré dans le dossier de téléchargement, le dossier de destination ayant refusé l'écriture :\nPièce n°001.pdf");

  assert.equal(runReport([failed("a.pdf", reasons.damaged)], 1).text, "1 fichier non tamponné :\na.pdf : fichier endommagé");
});

test("a row tells what the last run did with its file", () => {
  assert.equal(rowNote(undefined), null);
  assert.equal(rowNote(inDest("a.pdf", 1)), null);
  assert.equal(rowNote(failed("a.pdf", reasons.locked)), "Non tamponné : protégé contre la modification");
  assert.equal(rowNote(downloaded("a.pdf", 1, "Pièce n°001 (2).pdf", "/t/Pièce n°001 (2).pdf")),
    "Enregistré dans les téléchargements : Pièce n°001 (2).pdf");
});
