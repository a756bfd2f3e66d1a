import { test } from "node:test";
import assert from "node:assert/strict";
import {
  cornerPosition,
  loadPresets,
  maxTextLength,
  mergePreset,
  parsePieceNumber,
  putPreset,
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

test("a stored field in a form no control can show keeps the control's value", () => {
  const current = {
    textTop: "A", textBottom: "B", textCenter: "Pièce n°", color: "#000000", font: "Arial",
    stampType: "circle", fillOuter: true, fillInner: true, fillRect: true, stampSizeMm: 38,
  };
  const cases = [
    // [stored fields, what the merge takes of them]
    [{ textTop: 123 }, {}],
    [{ textTop: ["a"], textBottom: { x: 1 }, textCenter: false }, {}],
    [{ textTop: "x".repeat(5000) }, { textTop: "x".repeat(maxTextLength) }],
    [{ color: "red" }, {}],
    [{ color: "#12345" }, {}],
    [{ color: "#A1b2C3" }, { color: "#A1b2C3" }],
    [{ font: 7 }, {}],
    [{ font: "  " }, {}],
    [{ stampType: "triangle" }, {}],
    [{ stampType: "rect" }, { stampType: "rect" }],
    [{ fillOuter: "false", fillInner: 0, fillRect: false }, { fillRect: false }],
    [{ stampSizeMm: "abc" }, {}],
    [{ stampSizeMm: "45" }, {}],
    [{ stampSizeMm: Infinity }, {}],
    [{ stampSizeMm: 1000 }, { stampSizeMm: 60 }],
    [{ stampSizeMm: 3 }, { stampSizeMm: 20 }],
    [{ stampSizeMm: 41.6 }, { stampSizeMm: 42 }],
  ];
  for (const [stored, taken] of cases) {
    assert.deepEqual(mergePreset(stored, current), { ...current, ...taken }, JSON.stringify(stored).slice(0, 60));
  }
});

test("any name the user can type saves, loads and deletes like any other", () => {
  for (const name of ["__proto__", "constructor", "toString", "hasOwnProperty", "valueOf", "Cabinet"]) {
    const storage = memoryStorage();
    const store = loadPresets(storage);
    putPreset(store, "Autre", { color: "#111111" });
    putPreset(store, name, { color: "#222222" });
    savePresets(store, storage);
    const again = loadPresets(storage);
    assert.deepEqual(Object.keys(again), ["Autre", name], name);
    assert.ok(Object.hasOwn(again, name), name);
    assert.equal(again[name].color, "#222222", name);
    assert.equal(Object.getPrototypeOf(again), Object.prototype, name);
    delete again[name];
    savePresets(again, storage);
    assert.deepEqual(Object.keys(loadPresets(storage)), ["Autre"], name);
  }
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
