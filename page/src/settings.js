// The sidebar's stamp design controls and the named presets kept in local
// storage.

import { stampSettings, viewState } from "./state.js";
import { drawSidebarPreview } from "./stamp.js";
import { redrawStampOverlay } from "./viewer.js";
import { showSuccessToast } from "./notices.js";

export const presetsKey = "vlr_presets";

/** Preset fields in the order in which they are written. */
export const presetFields = [
  "textTop", "textBottom", "textCenter", "color", "font",
  "stampType", "fillOuter", "fillInner", "fillRect", "stampSizeMm",
];

/** @type {Record<string, {x: number, y: number}>} */
export const cornerPositions = {
  "top-left": { x: 0.1, y: 0.08 },
  "top-right": { x: 0.78, y: 0.08 },
  "bottom-left": { x: 0.1, y: 0.82 },
  "bottom-right": { x: 0.78, y: 0.82 },
};

const hexColor = /^#[0-9a-fA-F]{6}$/;
const $ = (id) => document.getElementById(id);

/**
 * The stamp's centre for a corner key; any other key gives the top right.
 * @param {string} position
 * @returns {{x: number, y: number}}
 */
export function cornerPosition(position) {
  const p = Object.hasOwn(cornerPositions, position) ? cornerPositions[position] : cornerPositions["top-right"];
  return { x: p.x, y: p.y };
}

/** Sets stampPos from the chosen corner. */
export function applyCornerPosition() {
  viewState.stampPos = cornerPosition(viewState.position);
}

/**
 * Reads the preset store; absent or unreadable text gives an empty store.
 * @param {Storage} [storage]
 * @returns {Record<string, object>}
 */
export function loadPresets(storage = localStorage) {
  const text = storage.getItem(presetsKey);
  if (text === null) return {};
  try {
    const store = JSON.parse(text);
    return store !== null && typeof store === "object" && !Array.isArray(store) ? store : {};
  } catch {
    return {};
  }
}

/**
 * Writes the whole preset store as compact JSON.
 * @param {Record<string, object>} store
 * @param {Storage} [storage]
 */
export function savePresets(store, storage = localStorage) {
  storage.setItem(presetsKey, JSON.stringify(store));
}

/**
 * A preset of the current design.
 * @returns {object}
 */
export function capturePreset() {
  const preset = {};
  for (const field of presetFields) {
    preset[field] = field === "stampType" ? viewState.stampType : stampSettings[field];
  }
  return preset;
}

/** The longest text a stamp field takes: more could never be read on a stamp. */
export const maxTextLength = 200;
export const minStampSizeMm = 20;
export const maxStampSizeMm = 60;

const isText = (v) => typeof v === "string";
// Stored data outlives versions and hands: each field is taken only in the
// form the controls can show; anything else keeps the control's value.
const presetRules = {
  textTop: (v) => (isText(v) ? v.slice(0, maxTextLength) : undefined),
  textBottom: (v) => (isText(v) ? v.slice(0, maxTextLength) : undefined),
  textCenter: (v) => (isText(v) ? v.slice(0, maxTextLength) : undefined),
  color: (v) => (isText(v) && hexColor.test(v) ? v : undefined),
  font: (v) => (isText(v) && v.trim() !== "" && v.length <= maxTextLength ? v : undefined),
  stampType: (v) => (v === "circle" || v === "rect" ? v : undefined),
  fillOuter: (v) => (typeof v === "boolean" ? v : undefined),
  fillInner: (v) => (typeof v === "boolean" ? v : undefined),
  fillRect: (v) => (typeof v === "boolean" ? v : undefined),
  stampSizeMm: (v) => (typeof v === "number" && Number.isFinite(v)
    ? Math.min(maxStampSizeMm, Math.max(minStampSizeMm, Math.round(v))) : undefined),
};

/**
 * The design fields a preset holds, taken over the current ones; fields it
 * lacks, holds as null or holds in a form no control can show stay as they
 * are; a size out of range is brought into it.
 * @param {object} preset
 * @param {object} current  design fields in force, stampType included
 * @returns {object}
 */
export function mergePreset(preset, current) {
  const result = { ...current };
  const entry = preset !== null && typeof preset === "object" && !Array.isArray(preset) ? preset : {};
  for (const field of presetFields) {
    if (!Object.hasOwn(entry, field)) continue;
    const value = presetRules[field](entry[field]);
    if (value !== undefined) result[field] = value;
  }
  return result;
}

/**
 * Puts a preset under a name, any name: "__proto__" or "constructor" are
 * names like the others, not the store's own machinery.
 * @param {Record<string, object>} store
 * @param {string} name
 * @param {object} preset
 */
export function putPreset(store, name, preset) {
  Object.defineProperty(store, name, { value: preset, enumerable: true, writable: true, configurable: true });
}

function setActive(selector, attr, value) {
  for (const el of document.querySelectorAll(selector)) {
    el.classList.toggle("active", el.getAttribute(attr) === value);
  }
}

function showFormGroups() {
  $("circle-options").style.display = viewState.stampType === "circle" ? "block" : "none";
  $("rect-options").style.display = viewState.stampType === "rect" ? "block" : "none";
}

function redrawAll() {
  drawSidebarPreview();
  redrawStampOverlay();
}

/**
 * Makes a preset's design the current one and shows it in every control.
 * @param {object} preset
 */
export function applyPreset(preset) {
  const merged = mergePreset(preset, capturePreset());
  for (const field of presetFields) {
    if (field === "stampType") viewState.stampType = merged.stampType;
    else stampSettings[field] = merged[field];
  }
  const s = stampSettings;
  $("text-top").value = s.textTop;
  $("text-bottom").value = s.textBottom;
  $("text-center").value = s.textCenter;
  $("stamp-color").value = s.color;
  $("stamp-color-hex").value = s.color;
  $("stamp-size").value = String(s.stampSizeMm);
  $("stamp-size-label").textContent = `${s.stampSizeMm} mm`;
  setActive(".seg-btn", "data-value", viewState.stampType);
  setActive(".font-btn", "data-font", s.font);
  showFormGroups();
  showSwitch($("toggle-outer"), s.fillOuter);
  showSwitch($("toggle-inner"), s.fillInner);
  showSwitch($("toggle-rect"), s.fillRect);
  redrawAll();
}

/** Refills preset-select from the store, keeping the choice when it still exists. */
export function refreshPresetSelect() {
  const select = /** @type {HTMLSelectElement} */ ($("preset-select"));
  const previous = select.value;
  const names = Object.keys(loadPresets());
  select.replaceChildren();
  for (const name of names) {
    select.appendChild(new Option(name, name));
  }
  if (names.length === 0) select.appendChild(new Option("Mon tampon", ""));
  select.value = names.includes(previous) ? previous : select.options[0].value;
}

/**
 * Binds one switch to one boolean field of the settings.
 * @param {string} id
 * @param {"fillOuter"|"fillInner"|"fillRect"} field
 */
export function bindFillToggle(id, field) {
  const el = $(id);
  const flip = () => {
    const on = el.dataset.checked !== "true";
    showSwitch(el, on);
    stampSettings[field] = on;
    redrawAll();
  };
  el.addEventListener("click", flip);
  // A switch is a control like the others: reached with Tab, flipped with Space or Enter.
  el.addEventListener("keydown", (event) => {
    if (event.key !== " " && event.key !== "Enter") return;
    event.preventDefault();
    flip();
  });
}

function showSwitch(el, on) {
  el.dataset.checked = String(Boolean(on));
  el.setAttribute("aria-checked", String(Boolean(on)));
}

export function onPresetChange() {
  const name = $("preset-select").value;
  const store = loadPresets();
  if (name !== "" && Object.hasOwn(store, name)) applyPreset(store[name]);
}

export function showPresetNameRow() {
  const input = $("preset-name-input");
  input.value = "";
  $("preset-view-row").style.display = "none";
  $("preset-create-row").style.display = "flex";
  input.focus();
}

export function showPresetSelectRow() {
  $("preset-view-row").style.display = "flex";
  $("preset-create-row").style.display = "none";
}

export function onPresetSave() {
  const input = $("preset-name-input");
  const name = input.value.trim();
  if (name === "") {
    input.focus();
    return;
  }
  const store = loadPresets();
  putPreset(store, name, capturePreset());
  savePresets(store);
  refreshPresetSelect();
  $("preset-select").value = name;
  showPresetSelectRow();
  showSuccessToast("Tampon enregistré !");
}

export function onPresetDelete() {
  const name = $("preset-select").value;
  if (name === "") return;
  const store = loadPresets();
  delete store[name];
  savePresets(store);
  refreshPresetSelect();
  showSuccessToast(`"${name}" supprimé`);
}

/**
 * The next number from the field's text: its whole-number part, or 1 when
 * it is empty, not a number or below 1.
 * @param {string} text
 * @returns {number}
 */
export function parsePieceNumber(text) {
  const n = Math.trunc(Number.parseFloat(text));
  return Number.isFinite(n) && n >= 1 ? n : 1;
}

function renumberFiles() {
  viewState.files.forEach((file, i) => {
    file.pieceNumber = stampSettings.pieceNumber + i;
  });
}

export function onPieceNumberInput() {
  stampSettings.pieceNumber = parsePieceNumber($("piece-number").value);
  renumberFiles();
  redrawAll();
}

export function onResetNumber() {
  stampSettings.pieceNumber = 1;
  $("piece-number").value = "1";
  renumberFiles();
  redrawAll();
}

/** Form buttons, corner buttons and the preset controls. */
export function bindPresetControls() {
  for (const btn of document.querySelectorAll(".seg-btn")) {
    btn.addEventListener("click", () => {
      viewState.stampType = btn.dataset.value === "rect" ? "rect" : "circle";
      setActive(".seg-btn", "data-value", btn.dataset.value);
      showFormGroups();
      redrawAll();
    });
  }
  for (const btn of document.querySelectorAll(".pos-btn")) {
    btn.addEventListener("click", () => {
      setActive(".pos-btn", "data-pos", btn.dataset.pos);
      viewState.position = btn.dataset.pos;
      applyCornerPosition();
      redrawStampOverlay();
    });
  }
  $("preset-select").addEventListener("change", onPresetChange);
  $("btn-add-preset").addEventListener("click", showPresetNameRow);
  $("btn-cancel-save").addEventListener("click", showPresetSelectRow);
  $("btn-confirm-save").addEventListener("click", onPresetSave);
  $("preset-name-input").addEventListener("keydown", (event) => {
    if (event.key === "Enter") onPresetSave();
    else if (event.key === "Escape") showPresetSelectRow();
  });
  $("btn-delete-preset").addEventListener("click", onPresetDelete);
}

/** Size, font, colour, texts, fill switches and the next number. */
export function bindDesignControls() {
  $("stamp-size").addEventListener("input", (event) => {
    stampSettings.stampSizeMm = Math.round(Number(event.target.value));
    $("stamp-size-label").textContent = `${stampSettings.stampSizeMm} mm`;
    redrawAll();
  });
  for (const btn of document.querySelectorAll(".font-btn")) {
    btn.addEventListener("click", () => {
      setActive(".font-btn", "data-font", btn.dataset.font);
      stampSettings.font = btn.dataset.font;
      redrawAll();
    });
  }
  // A colour change redraws the live preview too: a preview that keeps the
  // old colour until some other change is not live.
  $("stamp-color").addEventListener("input", (event) => {
    stampSettings.color = event.target.value;
    $("stamp-color-hex").value = event.target.value;
    redrawAll();
  });
  $("stamp-color-hex").addEventListener("input", (event) => {
    const text = event.target.value;
    if (!hexColor.test(text)) return;
    stampSettings.color = text;
    $("stamp-color").value = text;
    redrawAll();
  });
  for (const [id, field] of [["text-top", "textTop"], ["text-bottom", "textBottom"], ["text-center", "textCenter"]]) {
    $(id).addEventListener("input", (event) => {
      stampSettings[field] = event.target.value.slice(0, maxTextLength);
      redrawAll();
    });
  }
  bindFillToggle("toggle-outer", "fillOuter");
  bindFillToggle("toggle-inner", "fillInner");
  bindFillToggle("toggle-rect", "fillRect");
  $("piece-number").addEventListener("input", onPieceNumberInput);
  $("btn-reset").addEventListener("click", onResetNumber);
}
