import { test } from "node:test";
import assert from "node:assert/strict";
import { graphemes } from "../../page/src/stamp.js";

test("curved texts are drawn one character as a reader counts them at a time", () => {
  const cases = [
    ["Avocate", ["A", "v", "o", "c", "a", "t", "e"]],
    ["Pièce", ["P", "i", "è", "c", "e"]],
    // e and a combining acute accent are one character.
    ["e\u0301t\u00e9", ["e\u0301", "t", "\u00e9"]],
    // Outside the Basic Multilingual Plane: never half a surrogate pair.
    ["𝒜𝒷", ["𝒜", "𝒷"]],
    // A joined sequence with a variation selector stays whole.
    ["Me 👩‍⚖️", ["M", "e", " ", "👩‍⚖️"]],
    ["🇫🇷!", ["🇫🇷", "!"]],
    ["", []],
  ];
  for (const [text, parts] of cases) assert.deepEqual(graphemes(text), parts, text);
});
