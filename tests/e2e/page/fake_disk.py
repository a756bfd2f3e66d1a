"""The whole page with a fake host whose file service keeps files in memory,
whose dialogs answer from a queue and whose window drops a test sends."""

import base64
import sys
from pathlib import Path

from conftest import wait_for

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

FIXTURES = Path(__file__).resolve().parents[2] / "fixtures" / "pdf"

INSTALL = r"""
const disk = window.fakeDisk = new Map();
window.fakeDialogAnswers = [];
window.fakeOpened = [];
// The failure ({kind, message}) every write meets, and each path's read failure.
window.fakeWriteFailure = null;
window.fakeReadErrors = new Map();
window.fakeDownloads = [];
window.fakeLabels = [];
// The texts are the French C library's, as a host under a French locale once
// sent them: the page decides on the kind and must not read them.
const at = (path, text) => `failed to open file at path: ${path} with error: ${text}`;
const h = window.fakeHostHandlers;
h['plugin:fs|read_file'] = ({path}) => {
  if (window.fakeReadErrors.has(path)) throw window.fakeReadErrors.get(path);
  if (!disk.has(path)) throw {kind: 'not-found', message: at(path, 'Aucun fichier ou dossier de ce type')};
  return disk.get(path).slice().buffer;
};
h['plugin:fs|write_file'] = (body, options) => {
  const path = decodeURIComponent(options.headers.path);
  if (window.fakeWriteFailure) throw window.fakeWriteFailure;
  if (JSON.parse(options.headers.options).createNew && disk.has(path)) {
    throw {kind: 'exists', message: at(path, 'Le fichier existe')};
  }
  disk.set(path, new Uint8Array(body));
  return null;
};
h['plugin:dialog|open'] = () => window.fakeDialogAnswers.shift() ?? null;
h['plugin:opener|open_path'] = ({path}) => { window.fakeOpened.push(path); return null; };
// Downloads are recorded, bytes and all, and saved in the download folder
// the way the host saves them: under a free name, then a notice to the page.
window.fakeDownloadFolder = '/Téléchargements';
window.fakeDownloadError = null;
HTMLAnchorElement.prototype.click = function () {
  const url = this.href, entry = {name: this.download, bytes: null};
  window.fakeDownloads.push(entry);
  fetch(url).then((r) => r.arrayBuffer()).then((b) => {
    entry.bytes = Array.from(new Uint8Array(b));
    let payload = {url, ok: false, error: window.fakeDownloadError};
    if (window.fakeDownloadError === null) {
      let name = entry.name;
      for (let k = 1; disk.has(`${window.fakeDownloadFolder}/${name}`); k++) name = entry.name.replace(/\.pdf$/, ` (${k}).pdf`);
      const path = `${window.fakeDownloadFolder}/${name}`;
      disk.set(path, new Uint8Array(b));
      payload = {url, ok: true, path, name};
    }
    for (const c of window.fakeHostCalls) {
      if (c.address === 'plugin:event|listen' && c.args.event === 'velorin://download') {
        window.fakeHostCallbacks.get(c.args.handler)?.({event: c.args.event, id: 1, payload});
      }
    }
  });
};
new MutationObserver(() => {
  window.fakeLabels.push([document.getElementById('progress-label').textContent,
                          document.getElementById('progress-fill').style.width]);
}).observe(document.getElementById('progress-overlay'), {subtree: true, childList: true, characterData: true, attributes: true});
"""


def fixture_bytes(name: str) -> bytes:
    return (FIXTURES / name).read_bytes()


class FakeDesk:
    def __init__(self, page):
        self.page = page
        page.js(INSTALL)

    def js(self, script, *args):
        return self.page.js(script, *args)

    def put(self, path: str, content: bytes) -> None:
        self.js("window.fakeDisk.set(arguments[0], Uint8Array.from(atob(arguments[1]), c => c.charCodeAt(0)));",
                path, base64.b64encode(content).decode())

    def get(self, path: str) -> bytes | None:
        data = self.js("const b = window.fakeDisk.get(arguments[0]);"
                       "return b ? btoa(Array.from(b, c => String.fromCharCode(c)).join('')) : null;", path)
        return None if data is None else base64.b64decode(data)

    def paths(self) -> list[str]:
        return sorted(self.js("return Array.from(window.fakeDisk.keys());"))

    def fail_read(self, path: str, kind: str, message: str) -> None:
        """Reads of `path` fail with the host's failure of that kind."""
        self.js("window.fakeReadErrors.set(arguments[0], {kind: arguments[1], message: arguments[2]});",
                path, kind, message)

    def fail_writes(self, kind: str | None, message: str = "") -> None:
        """Every write fails with the host's failure of that kind; None: writes succeed again."""
        self.js("window.fakeWriteFailure = arguments[0] === null ? null : {kind: arguments[0], message: arguments[1]};",
                kind, message)

    def answer_dialog(self, value) -> None:
        self.js("window.fakeDialogAnswers.push(arguments[0]);", value)

    def click(self, element_id: str) -> None:
        self.page.driver.find_element("id", element_id).click()

    def choose_folder(self, folder: str) -> None:
        self.answer_dialog(folder)
        self.click("btn-choose-folder")
        wait_for(lambda: self.js("return window.fakeDialogAnswers.length === 0"), what="folder dialog")

    def rows(self) -> list[tuple[str, str]]:
        return [tuple(r) for r in self.js(
            "return Array.from(document.querySelectorAll('#file-list-items .file-list-item'),"
            " r => [r.querySelector('.file-item-num').textContent, r.querySelector('.file-item-name').textContent]);")]

    def row_notes(self) -> list[str | None]:
        """What each row says of the last run (None: nothing to say)."""
        return self.js(
            "return Array.from(document.querySelectorAll('#file-list-items .file-list-item'),"
            " r => r.querySelector('.file-item-status')?.textContent ?? null);")

    def pick(self, paths, expect_rows: int | None = None) -> None:
        """Picks files in the (fake) open dialog from the drop zone or the toolbar."""
        self.answer_dialog(paths)
        button = "btn-open-files" if self.shown("drop-zone") else "btn-add-files"
        self.click(button)
        if expect_rows is not None:
            wait_for(lambda: len(self.rows()) == expect_rows, what=f"{expect_rows} rows")

    def shown(self, element_id: str) -> bool:
        return self.js("return getComputedStyle(document.getElementById(arguments[0])).display !== 'none'", element_id)

    def set_field(self, element_id: str, value: str) -> None:
        self.js("const el = document.getElementById(arguments[0]); el.value = arguments[1];"
                "el.dispatchEvent(new Event('input', {bubbles: true}));", element_id, value)

    def calls(self, address: str) -> list:
        return self.js("return window.fakeHostCalls.filter(c => c.address === arguments[0]).map(c => c.args);", address)

    def count(self, address: str) -> int:
        return self.js("return window.fakeHostCalls.filter(c => c.address === arguments[0]).length;", address)

    def banner(self) -> str | None:
        return self.js("const b = document.getElementById('error-banner'); return b ? b.textContent : null;")


def open_desk(page, storage=None) -> FakeDesk:
    page.open(storage=storage, fake_host=True)
    wait_for(lambda: page.js("return typeof hostBridge !== 'undefined' && typeof PDFLib !== 'undefined'"),
             what="fake host and pdf-lib")
    return FakeDesk(page)
