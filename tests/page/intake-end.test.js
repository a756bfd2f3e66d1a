import { test } from "node:test";
import assert from "node:assert/strict";
import { contentProblem, reasons } from "../../page/src/outcomes.js";

const bytes = (text) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const body = "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\nxref\n0 1\n0000000000 65535 f \n"
  + "trailer\n<< /Size 1 /Root 1 0 R >>\nstartxref\n9\n%%EOF\n";
const disclaimer = (n) => "\r\n-- \r\nCe message et ses pièces jointes sont confidentiels. ".repeat(n);
const update = "2 0 obj\n<< /Length 900 >>\nstream\n" + "\x8f\x12 ".repeat(300);

test("what follows the last end marker is judged by what it holds, not by its length", () => {
  const cases = [
    ["a mail gateway's notice of 2 KB", `%PDF-1.7\n${body}${disclaimer(40)}`, null],
    ["a notice of 200 KB", `%PDF-1.7\n${body}${disclaimer(4000)}`, null],
    ["binary padding", `%PDF-1.7\n${body}${"\xff\x00\xfe".repeat(800)}`, null],
    ["an update cut off before its end marker", `%PDF-1.7\n${body}${update}`, reasons.truncated],
    ["an update cut off in its cross-reference section", `%PDF-1.7\n${body}xref\n0 3\n0000000000 65535 f`,
      reasons.truncated],
    ["cut off after an embedded file's own end marker",
      `%PDF-1.7\n1 0 obj\n<< /Type /EmbeddedFile >>\nstream\n%PDF-1.4\n%%EOF\nendstream\nendobj\n`,
      reasons.truncated],
    // A linearized file has an end marker after its first page's section.
    ["a linearized file cut after its first page", `%PDF-1.7\n${body}3 0 obj\n<< /Type /Page >>\nendobj\n4 0 obj\n<<`,
      reasons.truncated],
    ["no end marker at all", `%PDF-1.7\n1 0 obj\n<< >>\nendobj\n`, reasons.truncated],
  ];
  for (const [what, text, problem] of cases) assert.equal(contentProblem(bytes(text)), problem, what);
});
