import { test } from "node:test";
import assert from "node:assert/strict";
import { bannerDurationMs, bannerTime } from "../../page/src/notices.js";
import { runReport } from "../../page/src/outcomes.js";

test("a banner stays 4 seconds, and a second more for each further line", () => {
  const cases = [
    ["Choisissez d'abord un dossier de destination avant d'ajouter des pièces.", 4000],
    ["2 fichiers non ajoutés :\na.pdf : pas un PDF\nb.pdf : fichier vide", 6000],
    // Blank lines take no reading.
    ["un\n\n\ndeux\n", 5000],
  ];
  for (const [message, ms] of cases) assert.equal(bannerTime(message), ms, JSON.stringify(message));
  assert.equal(bannerDurationMs, 4000);
});

test("a report that names failures and downloads stays long enough for each of its lines", () => {
  const outcomes = [
    { source: "a.pdf", ok: true, name: "Pièce n°001.pdf", number: 1, where: "dest" },
    { source: "b.pdf", ok: false, name: "b.pdf", reason: "introuvable" },
    ...Array.from({ length: 20 }, (_, i) => ({
      source: `c${i}.pdf`, ok: true, name: `Pièce n°${i + 2}.pdf`, number: i + 2, where: "download",
      savedAs: `Pièce n°${i + 2}.pdf`, path: null,
    })),
  ];
  const { text } = runReport(outcomes, outcomes.length);
  const lines = text.split("\n");
  assert.equal(lines.length, 1 + 1 + 20 + 1 + 1);
  assert.ok(bannerTime(text) >= 4000 + 1000 * (lines.length - 1), bannerTime(text));
});
