"""The stamping worker in the real program: the page keeps answering while a large document
is stamped, the stamp made ready when the files are listed follows the settings changed
after, the worker that held a large document or a run is replaced by a fresh one, and a
worker that does not start or stops costs its file, told with a reason, never the run."""

import pathlib
import subprocess
import sys

import pytest

from test_batch_report import banner, notes
from test_real_documents import add_through_drop, errors, prepare, wait_page
from test_stamping import press_stamp, rows

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import real_pdfs  # noqa: E402
from pdf_tools import is_stamp_red, page_count, qpdf_check, render  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "fixtures" / "pdf"
PDF = FIXTURES / "a4-five-pages.pdf"

# Each stamping worker the page starts (pdf.js's own is let be), with when a document went
# to it and when its answer came (the frame sent ahead is no document); and the page's 4 ms
# timer, with the longest gap between two of its turns and how many turns it made while a
# document was in the worker.
WATCH_WORKER = """
    const Real = window.Worker;
    window.__jobs = [];
    window.__ticks = [];
    class Watched extends Real {
        constructor(...args) {
            super(...args);
            this.addEventListener('message', () => { window.__jobs.at(-1).answered = performance.now(); });
        }
        postMessage(...args) {
            if (args[0]?.content) window.__jobs.push({posted: performance.now()});
            super.postMessage(...args);
        }
    }
    window.Worker = function (url, options) {
        return options?.name === 'stamping' ? new Watched(url, options) : new Real(url, options);
    };
    setInterval(() => window.__ticks.push(performance.now()), 4);"""

# While a document is in the worker: the longest gap between timer turns that touches that
# time, and the turns within it.
TIMER_DURING_JOB = """
    const job = window.__jobs[0], ticks = window.__ticks;
    let longest = 0, turns = 0;
    for (let i = 1; i < ticks.length; i++) {
        if (ticks[i] < job.posted || ticks[i - 1] > job.answered) continue;
        longest = Math.max(longest, ticks[i] - ticks[i - 1]);
        if (ticks[i] <= job.answered) turns += 1;
    }
    return {stamping: job.answered - job.posted, longest, turns, jobs: window.__jobs.length};"""


def run_to_the_end(driver, expected_number: int, timeout: float = 120) -> None:
    press_stamp(driver)
    wait_page(driver, lambda: driver.execute_script(
        "return document.getElementById('progress-overlay').style.display === 'none'"
        " && document.getElementById('piece-number').value") == str(expected_number),
        "the end of the run", timeout=timeout)


def test_the_page_keeps_answering_while_a_long_document_is_stamped(driver, tmp_path):
    # Ten copies of the real-size text document in one: thousands of objects for pdf-lib.
    text = real_pdfs.documents()["text"]
    long = tmp_path / "Dossier complet.pdf"
    subprocess.run(["qpdf", "--empty", "--pages", *[str(text)] * 10, "--", str(long)], check=True)
    pages = page_count(long)
    dest = prepare(driver, tmp_path)
    driver.execute_script(WATCH_WORKER)
    add_through_drop(driver, [long], pages)

    run_to_the_end(driver, 2)
    timer = driver.execute_script(TIMER_DURING_JOB)
    assert timer["jobs"] == 1, timer
    # A page that waits on pdf-lib makes no turn at all until the answer; this one turns
    # all along, its longest gap far below the document's stamping time.
    assert timer["longest"] < timer["stamping"] / 4, timer
    assert timer["turns"] >= timer["stamping"] / 4 / 4, timer
    out = dest / "Pièce n°001.pdf"
    qpdf_check(out)
    assert page_count(out) == pages
    assert render(out, 1).where(is_stamp_red)["n"] > 150
    assert render(out, pages).data == render(long, pages).data


def is_blue(r: int, g: int, b: int) -> bool:
    """#1e40af as the renderer anti-aliases it."""
    return b > 120 and r < 90 and g < 110 and b - r > 60


def test_a_stamp_changed_after_the_files_are_listed_is_the_one_stamped(driver, tmp_path):
    dest = prepare(driver, tmp_path)
    add_through_drop(driver, [PDF], 5)
    # The worker got the red frame with the listing; the run is to use the blue one.
    driver.execute_script("""
        const hex = document.getElementById('stamp-color-hex');
        hex.value = '#1e40af'; hex.dispatchEvent(new Event('input', {bubbles: true}));""")
    run_to_the_end(driver, 2)
    # Again with the same stamp: the fresh worker readied at the end of the run has the frame.
    run_to_the_end(driver, 3)
    for name in ("Pièce n°001.pdf", "Pièce n°002.pdf"):
        qpdf_check(dest / name)
        page = render(dest / name, 1, dpi=100)
        assert page.where(is_stamp_red)["n"] == 0, name
        assert page.where(is_blue)["n"] > 600, name


# Each stamping worker the page starts: the sizes of the documents given to it, and whether
# the page let it go.
WATCH_WORKERS = """
    const Real = window.Worker;
    window.__workers = [];
    window.Worker = function (url, options) {
        if (options?.name !== 'stamping') return new Real(url, options);
        const real = new Real(url, options), seen = {documents: [], ended: false};
        window.__workers.push(seen);
        const post = real.postMessage.bind(real), end = real.terminate.bind(real);
        real.postMessage = (message, transfer) => {
            if (message?.content) seen.documents.push(message.content.byteLength);
            post(message, transfer);
        };
        real.terminate = () => { seen.ended = true; end(); };
        return real;
    };"""


# Orders of the same three files, and the documents each worker of a run gets, by their
# place in the list: the 19 MB scan is followed by a fresh worker, the smaller files share
# one, and the run leaves one fresh worker, ready (not a second one after a scan at the end).
WORKERS_OF_A_RUN = {
    "scan first": (("scan", "text", "small"), [[0], [1, 2]]),
    "scan last": (("text", "small", "scan"), [[0, 1, 2]]),
}


@pytest.mark.parametrize("order", WORKERS_OF_A_RUN)
def test_a_fresh_worker_follows_a_large_document_and_each_run(driver, tmp_path, order):
    # A worker keeps what its largest document took, for as long as it lives.
    docs = {**real_pdfs.documents(), "small": PDF}
    names, groups = WORKERS_OF_A_RUN[order]
    files = [docs[name] for name in names]
    sizes = [p.stat().st_size for p in files]
    expected = [{"documents": [sizes[k] for k in group], "ended": True} for group in groups]
    expected.append({"documents": [], "ended": False})
    dest = prepare(driver, tmp_path)
    driver.execute_script(WATCH_WORKERS)
    add_through_drop(driver, files, page_count(files[0]))

    run_to_the_end(driver, 4)
    assert driver.execute_script("return window.__workers") == expected, errors(driver)
    # The next run starts in the worker readied at the end of this one.
    run_to_the_end(driver, 7)
    assert driver.execute_script("return window.__workers")[len(groups):] == expected, errors(driver)
    for k, source in enumerate(files * 2):
        out = dest / f"Pièce n°{k + 1:03d}.pdf"
        qpdf_check(out)
        assert page_count(out) == page_count(source)
        assert render(out, 1).where(is_stamp_red)["n"] > 150, out.name


# How the first stamping worker the page starts fails: by the source of its script, or
# None for a script that is not among the page's files. The page starts its worker when the
# first file is listed and sends it the stamp's frame; the broken one is only made when a
# document is given to it (the frame sent ahead is dropped), so that it always fails with a
# document in it (one that failed before would cost nothing).
BROKEN = {
    "does not start": "throw new Error('panne au démarrage');",
    "stops on its first document": "self.onmessage = () => { throw new Error('panne en cours'); };",
    "its script is missing": None,
}

BREAK_FIRST_WORKER = """
    const Real = window.Worker, source = arguments[0];
    let broken = false;
    class MadeOnFirstMessage {
        postMessage(...args) {
            if (!this.real && !args[0]?.content) return;
            if (!this.real) {
                this.real = new Real(source === null ? '/assets/introuvable.js'
                    : URL.createObjectURL(new Blob([source], {type: 'text/javascript'})), {name: 'stamping'});
                for (const handler of ['onmessage', 'onerror', 'onmessageerror']) this.real[handler] = this[handler];
            }
            this.real.postMessage(...args);
        }
        terminate() { this.real?.terminate(); }
    }
    window.Worker = function (url, options) {
        if (options?.name !== 'stamping' || broken) return new Real(url, options);
        broken = true;
        return new MadeOnFirstMessage();
    };"""


@pytest.mark.parametrize("how", BROKEN)
def test_a_failing_worker_fails_its_file_with_a_reason_and_the_run_goes_on(driver, tmp_path, how):
    src = tmp_path / "reçu"
    src.mkdir()
    first, second = src / "Conclusions.pdf", src / "Bordereau.pdf"
    for path in (first, second):
        path.write_bytes(PDF.read_bytes())
    dest = prepare(driver, tmp_path)
    driver.execute_script(BREAK_FIRST_WORKER, BROKEN[how])
    add_through_drop(driver, [first, second], 5)

    run_to_the_end(driver, 2)
    assert banner(driver) == "\n".join([
        "1 fichier tamponné dans le dossier de destination.",
        "1 fichier non tamponné :",
        "Conclusions.pdf : erreur inattendue"]), errors(driver)
    assert rows(driver) == [["—", "Conclusions.pdf"], ["n°001", "Bordereau.pdf"]]
    assert notes(driver) == ["Non tamponné : erreur inattendue", None]
    # The next file had a worker of its own.
    assert sorted(p.name for p in dest.iterdir()) == ["Pièce n°001.pdf"]
    qpdf_check(dest / "Pièce n°001.pdf")
    assert render(dest / "Pièce n°001.pdf", 1).where(is_stamp_red)["n"] > 150
