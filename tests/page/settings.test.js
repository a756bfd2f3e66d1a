import { test } from "node:test";
import assert from "node:assert/strict";
import {
  cornerPosition,
  loadPresets,
  mergePreset,
  parsePieceNumber,
  savePresets,
} from "../../page/src/settings.js";

function memoryStorage(initial = {}) {
  const data = new Map(Object.entries(initial));
  return {
    getItem: (k) => (data.has(k) ? data.get(k) : null),
    setItem: (k, v) => data.set(k, String(v)),
    raw: data,
  };
}

test("unreadable preset text counts as an empty store", () => {
  const cases = [undefined, "", "{", "not json", "[1,2]", "null", "42", '"text"'];
  for (const text of cases) {
    const storage = memoryStorage(text === undefined ? {} : { vlr_presets: text });
    assert.deepEqual(loadPresets(storage), {}, JSON.stringify(text));
  }
});

test("preset store keeps numeric names first, then first-save order", () => {
  const storage = memoryStorage();
  savePresets({ Litiges: { color: "#111111" }, 2024: { color: "#222222" }, "007": {} }, storage);
  assert.equal(storage.raw.get("vlr_presets"), '{"2024":{"color":"#222222"},"Litiges":{"color":"#111111"},"007":{}}');
  const store = loadPresets(storage);
  assert.deepEqual(Object.keys(store), ["2024", "Litiges", "007"]);
  store.Litiges = { color: "#333333" };
  assert.deepEqual(Object.keys(store), ["2024", "Litiges", "007"]);
});

test("a preset replaces only the fields it holds", () => {
  const current = { textTop: "A", color: "#000000", stampType: "circle", stampSizeMm: 38, fillRect: true };
  assert.deepEqual(
    mergePreset({ color: "#ABCDEF", stampSizeMm: null, stampType: "rect", extra: 1 }, current),
    { ...current, color: "#ABCDEF", stampType: "rect" },
  );
  assert.deepEqual(mergePreset("not an object", current), current);
  assert.deepEqual(mergePreset([1], current), current);
  assert.deepEqual(mergePreset({ fillRect: false }, current).fillRect, false);
});

test("corner positions", () => {
  const cases = [
    ["top-left", 0.1, 0.08],
    ["top-right", 0.78, 0.08],
    ["bottom-left", 0.1, 0.82],
    ["bottom-right", 0.78, 0.82],
    ["centre", 0.78, 0.08],
    ["__proto__", 0.78, 0.08],
  ];
  for (const [key, x, y] of cases) assert.deepEqual(cornerPosition(key), { x, y }, key);
});

test("next number from the field's text", () => {
  const cases = [["", 1], ["0", 1], ["-3", 1], ["12", 12], ["12.7", 12], ["abc", 1], ["1e2", 100]];
  for (const [text, n] of cases) assert.equal(parsePieceNumber(text), n, text);
});
