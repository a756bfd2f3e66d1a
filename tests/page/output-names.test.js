import { test } from "node:test";
import assert from "node:assert/strict";
import { firstUnwritableName, formatOutputName, outputNameProblem } from "../../page/src/naming.js";
import { patternRefusalText } from "../../page/src/outcomes.js";

const day = new Date(Date.UTC(2024, 2, 9, 12, 0, 0));

test("an output name is refused when it would not be a file of the destination folder", () => {
  const cases = [
    // [pattern, source name, on Windows, expected problem]
    ["Pièce n°{n:03d} - {nom}", "Conclusions.pdf", false, null],
    ["../{n} - {nom}", "Conclusions.pdf", false, "separator"],
    ["sous-dossier/{nom}", "Conclusions.pdf", false, "separator"],
    ["/tmp/{nom}", "Conclusions.pdf", false, "separator"],
    ["{nom}/", "a.pdf", false, "separator"],
    ["..", "a.pdf", false, "dots"],
    [".", "a.pdf", false, "dots"],
    // The pattern makes "." of a file's own name: the name counts as much as the pattern.
    ["{nom}", "..pdf", false, "dots"],
    ["{nom}", "...pdf", false, "dots"],
    // Dots among other characters name an ordinary file.
    ["...", "a.pdf", false, null],
    ["{nom}", ".. Notes.pdf", false, null],
    // A backslash is an ordinary character on Linux, a separator on Windows.
    ["..\\{nom}", "a.pdf", false, null],
    ["..\\{nom}", "a.pdf", true, "separator"],
    ["../{nom}", "a.pdf", true, "separator"],
    // On Windows a colon names a drive, or a stream of another file.
    ["C:{nom}", "a.pdf", true, "separator"],
    ["Pièce n°{n:03d} : {nom}", "a.pdf", false, null],
    ["{nom}", "a.pdf", true, null],
  ];
  for (const [pattern, source, windows, expected] of cases) {
    const name = formatOutputName(pattern, 3, source, day);
    assert.equal(outputNameProblem(name, windows), expected, `${pattern} / ${source} / windows ${windows}`);
  }
});

test("every file's name is checked before a run, with the number it would take", () => {
  const sources = ["Conclusions.pdf", "..pdf", "Bordereau.pdf"];
  assert.equal(firstUnwritableName("Pièce n°{n:03d} - {nom}", sources, 1, false, day), null);
  assert.deepEqual(firstUnwritableName("{nom}", sources, 1, false, day),
    { problem: "dots", name: "..pdf", source: "..pdf" });
  assert.deepEqual(firstUnwritableName("../{n} - {nom}", sources, 7, false, day),
    { problem: "separator", name: "../7 - Conclusions.pdf", source: "Conclusions.pdf" });
  assert.equal(firstUnwritableName("../{nom}", [], 1, false, day), null);
});

test("the refusal names the pattern and says that nothing was stamped", () => {
  assert.equal(patternRefusalText("../{n} - {nom}", { problem: "separator", name: "../1 - a.pdf" }),
    "Le modèle de nom « ../{n} - {nom} » sortirait du dossier de destination : aucun fichier n'a été tamponné.");
  assert.equal(patternRefusalText("..", { problem: "dots", name: "...pdf" }),
    "Le modèle de nom « .. » donne « ...pdf », qui n'est pas un nom de fichier utilisable :"
    + " aucun fichier n'a été tamponné.");
});
