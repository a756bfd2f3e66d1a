import { test } from "node:test";
import assert from "node:assert/strict";
import { folderLabel, pathParts, readableName } from "../../page/src/labels.js";

test("folder label: last two parts joined by ' / '", () => {
  const cases = [
    // [path, windows, expected]
    ["/home/me/Dossiers/Client/Pièces", false, "Client / Pièces"],
    ["/home/me/Dossiers/Client/Pièces/", false, "Client / Pièces"],
    ["//srv//Client///Pièces", false, "Client / Pièces"],
    ["C:\\Dossiers\\Client\\Pièces", true, "Client / Pièces"],
    ["C:/Dossiers/Client/Pièces", true, "Client / Pièces"],
    ["C:\\Dossiers/Client\\Pièces", true, "Client / Pièces"],
    ["/Pièces", false, "Pièces"],
    ["D:\\", true, "D:"],
    ["/", false, "/"],
    ["\\\\", true, "\\\\"],
    // A backslash is an ordinary character outside Windows.
    ["/data/a\\b", false, "data / a\\b"],
  ];
  for (const [path, windows, expected] of cases) {
    assert.equal(folderLabel(path, windows), expected, `${path} (windows: ${windows})`);
  }
});

test("path parts drop empty pieces", () => {
  assert.deepEqual(pathParts("/a//b/", false), ["a", "b"]);
  assert.deepEqual(pathParts("a\\b\\\\c", true), ["a", "b", "c"]);
  assert.deepEqual(pathParts("a\\b", false), ["a\\b"]);
});

test("raw bytes of an old name are shown as Latin-1 letters, and only shown", () => {
  const cases = [
    ["Pi\uf7e8ce n\uf7b01.pdf", "Pièce n°1.pdf"],
    ["Déjà UTF-8 ✓.pdf", "Déjà UTF-8 ✓.pdf"],
    // Private-use characters outside the byte range stay as they are.
    ["\uf700\uf77f\uf800", "\uf700\uf77f\uf800"],
    ["\uf780\uf7ff", "\u0080\u00ff"],
  ];
  for (const [name, shown] of cases) assert.equal(readableName(name), shown, name);
  assert.equal(folderLabel("/archives/Dossier \uf7e9t\uf7e9", false), "archives / Dossier été");
});
