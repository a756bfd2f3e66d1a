import { test } from "node:test";
import assert from "node:assert/strict";
import {
  contentProblem, documentFailureReason, previewFailureText, readFailureReason, reasons, refusalText, rowNote,
  runReport,
} from "../../page/src/outcomes.js";

const bytes = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const filler = (n) => "x".repeat(n);

test("the file service's read errors in the user's words", () => {
  const at = "failed to open file at path: /d/a.pdf with error: ";
  const cases = [
    [`${at}No such file or directory`, reasons.missing],
    [`${at}Not a directory`, reasons.missing],
    [`${at}Is a directory`, reasons.notAFile],
    [`${at}Permission denied`, reasons.denied],
    ["forbidden path: /d/a.pdf", reasons.denied],
    [`failed to read file at path: /d/a.pdf with error: Input/output error`, reasons.unreadable],
  ];
  for (const [text, reason] of cases) {
    assert.equal(readFailureReason(new Error(text)), reason, text);
    // The bridge rejects with plain text as well as with errors.
    assert.equal(readFailureReason(text), reason, text);
  }
});

test("bytes that cannot be a whole PDF are named before any library sees them", () => {
  const cases = [
    ["", reasons.empty],
    ["Bonjour, ceci est une note.\n", reasons.notPdf],
    [`${filler(1100)}%PDF-1.7\n%%EOF\n`, reasons.notPdf],
    [`%PDF-1.7\n${filler(5000)}`, reasons.truncated],
    // An end marker of an earlier revision, followed by a cut-off update.
    [`%PDF-1.7\n1 0 obj\n%%EOF\n${filler(2000)}`, reasons.truncated],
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

test("the PDF libraries' refusals in the user's words", () => {
  const cases = [
    // pdf.js
    [{ name: "PasswordException", message: "No password given", code: 1 }, reasons.password],
    [{ name: "PasswordException", message: "Incorrect Password", code: 2 }, reasons.password],
    [{ name: "InvalidPDFException", message: "Invalid PDF structure." }, reasons.damaged],
    // pdf-lib
    [new Error("Input document to `PDFDocument.load` is encrypted. You can use `PDFDocument.load(..., { ignoreEncryption: true })` if you wish to load the document anyway."), reasons.locked],
    [new Error("Failed to parse PDF document (line:0 col:0 offset=0): No PDF header found"), reasons.notPdf],
    [new Error("Expected instance of PDFDict, but got instance of undefined"), reasons.damaged],
  ];
  for (const [error, reason] of cases) assert.equal(documentFailureReason(error), reason, error.message);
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
