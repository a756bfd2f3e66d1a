import { test } from "node:test";
import assert from "node:assert/strict";
import { folderLabel, pathParts } from "../../page/src/labels.js";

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
