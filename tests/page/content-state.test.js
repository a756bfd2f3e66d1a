import { test } from "node:test";
import assert from "node:assert/strict";
import { contentState, enclosingContent } from "../../page/src/content-state.js";

const bytes = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const open = (over) => ({ deficit: 0, depth: 0, inText: false, marked: 0, inPath: false, ...over });

test("what a page's content leaves open is counted over its operators alone", () => {
  const cases = [
    ["balanced", "q 1 0 0 1 5 5 cm 0 0 10 10 re f Q", open()],
    ["a y-flip never closed", "q 1 0 0 -1 0 842 cm BT /F1 12 Tf (x) Tj ET", open({ depth: 1 })],
    ["one Q too many, then a scale", "Q 0.5 0 0 0.5 0 0 cm 0 0 m 10 10 l S", open({ deficit: 1, depth: -1 })],
    ["deepest deficit, then saved again", "Q Q Q q q", open({ deficit: 3, depth: -1 })],
    // Operator letters inside strings, names, comments and dictionaries are no operators.
    ["a string with q, Q and escaped parentheses", "BT (q\\) Q (q) \\(Q) Tj ET", open()],
    ["nested parentheses", "BT (a (q (q)) Q) Tj ET", open()],
    ["hex strings", "BT <7151> Tj ET", open()],
    ["names", "/q gs /Q gs /BT gs", open()],
    ["a comment to the end of the line", "q % Q Q Q\rQ", open()],
    ["a property list", "/Span << /ActualText (Q) /Q 1 /E <5151> >> BDC EMC", open()],
    // Raw samples of an inline image may hold any byte, "Q" and "EI" among them.
    ["an inline image", "q BI /W 4 /H 1 /BPC 8 /CS /G ID Q\x00QEIq\xff EI Q", open()],
    ["an inline image with a string in its dictionary", "BI /D (ID) /W 1 /H 1 ID \x80Q EI q", open({ depth: 1 })],
    ["a text object left open", "BT /F1 9 Tf (x) Tj", open({ inText: true })],
    ["marked content left open", "/P << /MCID 0 >> BDC /Span BMC EMC", open({ marked: 1 })],
    ["a path never painted", "0 0 m 5 5 l", open({ inPath: true })],
    ["a clip ends its path with n", "0 0 10 10 re W n", open()],
    ["streams joined", "q\n1 0 0 -1 0 800 cm\nQ\nq", open({ depth: 1 })],
    ["qq is not two operators", "qq QQ", open()],
  ];
  for (const [what, content, state] of cases) assert.deepEqual(contentState(bytes(content)), state, what);
});

test("what encloses the page's content brings the stamp back to the outermost, default state", () => {
  // Plays the content with a stack of graphics states as a renderer does: a
  // "Q" with nothing saved is ignored.
  function play(content) {
    const stack = [];
    let state = "default";
    for (const word of content.split(/\s+/).filter(Boolean)) {
      if (word === "q") stack.push(state);
      else if (word === "Q") state = stack.length ? stack.pop() : state;
      else if (word === "cm") state = "changed";
    }
    return { state, level: stack.length };
  }
  const pages = [
    "q 1 0 0 -1 0 842 cm 0 0 m 1 1 l S",
    "Q 0.5 0 0 0.5 0 0 cm",
    "Q Q 2 0 0 2 0 0 cm q q 3 0 0 3 0 0 cm",
    "1 0 0 1 9 9 cm",
    "q Q",
    "",
  ];
  for (const page of pages) {
    const { before, after } = enclosingContent(contentState(bytes(page)));
    assert.deepEqual(play(`${before} ${page} ${after}`), { state: "default", level: 0 }, page);
  }
  // What else the content left open is closed first, inner to outer.
  const { after } = enclosingContent(open({ depth: 1, inText: true, marked: 2, inPath: true }));
  assert.deepEqual(after.trim().split("\n"), ["n", "ET", "EMC", "EMC", "Q", "Q"]);
});
