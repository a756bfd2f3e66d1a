"""The list keeps no parsed document: the page view parses the shown file again when it
comes on view. In the real program: quick clicks end on the last file clicked, a file gone
or changed on disk since it was added is told, removing the shown file leaves nothing of it
on view, a run still stamps every entry, files taken in by the page included, and a drop of a
case's hundred exhibits is listed in order through one pdf.js worker."""

import base64
import pathlib
import shutil
import subprocess
import sys
import time

import pytest

from test_real_documents import errors, prepare, wait_page
from test_stamping import banner, drop_files, rows, run_ended

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import real_pdfs  # noqa: E402
from pdf_tools import is_stamp_red, page_count, qpdf_check, render  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "fixtures" / "pdf"

# Files cut from the five-page fixture, whose page k carries a bar at 90k px of the page view:
# name -> the fixture's pages it holds. Their page counts differ, and so do their first pages.
CUTS = {"A.pdf": "1-5", "B.pdf": "2-5", "C.pdf": "3-4", "D.pdf": "5"}

# Which fixture page's bar the page view shows (none: a blank or another document).
BARS = """
    const c = document.getElementById('pdf-canvas');
    const ctx = c.getContext('2d');
    return [1, 2, 3, 4, 5].filter(k => {
        if (90 * k + 30 >= c.width || 300 >= c.height) return false;
        const p = ctx.getImageData(90 * k + 30, 300, 1, 1).data;
        return p[0] + p[1] + p[2] < 100;
    });"""

WHITE_PAGE = """
    const c = document.getElementById('pdf-canvas');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] < 750) return false;
    const o = document.getElementById('stamp-canvas');
    const s = o.getContext('2d').getImageData(0, 0, o.width, o.height).data;
    for (let i = 3; i < s.length; i += 4) if (s[i] !== 0) return false;
    return true;"""


def cut(folder: pathlib.Path, name: str) -> pathlib.Path:
    out = folder / name
    subprocess.run(["qpdf", str(FIXTURES / "a4-five-pages.pdf"), "--pages", ".", CUTS[name], "--", str(out)],
                   check=True)
    return out


def first_bar(name: str) -> list[int]:
    return [int(CUTS[name].split("-")[0])]


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def page_info(driver) -> str:
    return js(driver, "return document.getElementById('page-info').textContent")


def active_row(driver):
    return js(driver, "return document.querySelector('.file-list-item.active .file-item-name')?.textContent ?? null")


# Every drawn page writes the page number; cleared first, it tells a page drawn after the
# clicks from the one on view before them.
CLEAR_PAGE_INFO = "document.getElementById('page-info').textContent = '';"


def click_rows(driver, indices) -> None:
    """Clicks rows one right after the other, as fast as a script can: every click but the
    last comes while the file before is still being read or drawn."""
    js(driver, CLEAR_PAGE_INFO + "for (const i of arguments[0])"
       " document.querySelectorAll('#file-list-items .file-list-item')[i].click();", indices)


def shows(driver, pages: int, bars) -> bool:
    return page_info(driver) == f"1 / {pages}" and js(driver, BARS) == bars


def settled(driver, pages: int, bars, what: str) -> None:
    """The view shows this file's first page, and still does once any late answer has come."""
    wait_page(driver, lambda: shows(driver, pages, bars), what, timeout=30)
    time.sleep(1.5)
    assert (page_info(driver), js(driver, BARS)) == (f"1 / {pages}", bars), errors(driver)


@pytest.fixture
def listed(driver, tmp_path):
    """The four cut files and the three-page scan of many megabytes, dropped in that order
    (A, B, C, D, scan) with a destination picked first; answers their paths."""
    prepare(driver, tmp_path)
    src = tmp_path / "recu"
    src.mkdir()
    paths = [cut(src, name) for name in CUTS]
    scan = src / "Scan.pdf"
    shutil.copyfile(real_pdfs.documents()["scan"], scan)
    paths.append(scan)
    drop_files(paths)
    names = [p.name for p in paths]
    wait_page(driver, lambda: [name for _, name in rows(driver)] == names, "the five files in the list")
    settled(driver, 5, [1], "A, the first file, on view")
    return paths


# Clicks on rows (0-3: A-D, 4: the scan) and the file they must end on.
CLICKS = {
    "through every file": ([1, 2, 3, 4, 0, 2], "C.pdf"),
    "the large scan, then a small file at once": ([4, 1], "B.pdf"),
    "away from the first file and back": ([3, 0], "A.pdf"),
    "the same file twice": ([2, 2], "C.pdf"),
}


@pytest.mark.parametrize("case", CLICKS)
def test_quick_clicks_end_on_the_last_file_clicked(driver, listed, case):
    clicks, last = CLICKS[case]
    click_rows(driver, clicks)
    path = next(p for p in listed if p.name == last)
    settled(driver, page_count(path), first_bar(last), f"{last} on view")
    assert active_row(driver) == last
    assert banner(driver) is None, banner(driver)


def replace_with_other_pages(path: pathlib.Path) -> None:
    subprocess.run(["qpdf", str(FIXTURES / "a4-five-pages.pdf"), "--pages", ".", "1-2", "--", str(path)],
                   check=True)


# What happens to B.pdf on disk after it was added, and the reason the user reads.
CHANGES = {
    "deleted": (pathlib.Path.unlink, "introuvable"),
    "replaced by a note": (lambda p: p.write_text("Ceci n'est plus un PDF.\n"), "pas un PDF"),
    "cut short": (lambda p: p.write_bytes(p.read_bytes()[: p.stat().st_size // 2]), "fichier endommagé (incomplet)"),
    "replaced by other pages": (replace_with_other_pages, "modifié depuis son ajout"),
}


@pytest.mark.parametrize("change", CHANGES)
def test_a_file_gone_or_changed_since_it_was_added_is_told_when_shown(driver, listed, change):
    alter, reason = CHANGES[change]
    alter(listed[1])
    click_rows(driver, [1])
    wait_page(driver, lambda: banner(driver), "the banner", timeout=30)
    assert banner(driver) == f"Fichier non affiché : B.pdf ({reason})"
    assert active_row(driver) == "B.pdf"
    # Nothing of the file shown before stays on view.
    assert js(driver, WHITE_PAGE), js(driver, BARS)
    # The list is as it was, and the other files still show.
    assert [name for _, name in rows(driver)] == [p.name for p in listed]
    click_rows(driver, [2])
    settled(driver, 2, first_bar("C.pdf"), "C on view")


# The row clicked before its remove button is pressed (None: the first file, shown since the
# intake), the row removed right after, and the file then on view.
REMOVALS = {
    "the shown file among others": (2, 2, "A.pdf"),
    "the first file, shown since it was added": (None, 0, "B.pdf"),
    "the large scan while it is being read": (4, 4, "A.pdf"),
    "another file than the shown one": (3, 1, "D.pdf"),
}


@pytest.mark.parametrize("case", REMOVALS)
def test_removing_a_file_leaves_the_right_one_on_view(driver, listed, case):
    shown, removed, after = REMOVALS[case]
    js(driver, CLEAR_PAGE_INFO + """
        const [shown, removed] = arguments;
        const rows = () => document.querySelectorAll('#file-list-items .file-list-item');
        if (shown !== null) rows()[shown].click();
        rows()[removed].querySelector('.file-item-remove').click();""", shown, removed)
    left = [p.name for i, p in enumerate(listed) if i != removed]
    assert [name for _, name in rows(driver)] == left
    path = next(p for p in listed if p.name == after)
    settled(driver, page_count(path), first_bar(after), f"{after} on view")
    assert active_row(driver) == after
    assert banner(driver) is None, banner(driver)


# Files taken in by the page itself (no native path): their bytes are all the run has.
TAKE_IN = """
    const [files] = arguments;
    const dropped = files.map(([name, data]) =>
        new File([Uint8Array.from(atob(data), c => c.charCodeAt(0))], name, {type: 'application/pdf'}));
    const drop = new Event('drop', {cancelable: true});
    Object.defineProperty(drop, 'dataTransfer', {value: {files: dropped}});
    document.getElementById('drop-zone').dispatchEvent(drop);"""

# Rows clicked before the run: page-taken P and Q come first, then the dropped A and B.
SHOWN_BEFORE_THE_RUN = {
    "the page-taken file shown since it was added": [],
    "a page-taken file shown, then another file": [1, 2],
    "every file shown in turn": [1, 2, 3, 0],
}


@pytest.mark.parametrize("case", SHOWN_BEFORE_THE_RUN)
def test_a_run_stamps_every_entry_including_files_taken_in_by_the_page(driver, tmp_path, case):
    clicks = SHOWN_BEFORE_THE_RUN[case]
    dest = prepare(driver, tmp_path)
    src = tmp_path / "recu"
    src.mkdir()
    # P and Q hold C's and D's pages.
    page_taken = [cut(src, "C.pdf").rename(src / "P.pdf"), cut(src, "D.pdf").rename(src / "Q.pdf")]
    js(driver, TAKE_IN, [[p.name, base64.b64encode(p.read_bytes()).decode()] for p in page_taken])
    wait_page(driver, lambda: [name for _, name in rows(driver)] == ["P.pdf", "Q.pdf"], "P and Q in the list")
    dropped = [cut(src, "A.pdf"), cut(src, "B.pdf")]
    drop_files(dropped)
    sources = [*page_taken, *dropped]
    wait_page(driver, lambda: [name for _, name in rows(driver)] == [p.name for p in sources], "four files listed")
    if clicks:
        click_rows(driver, clicks)
    last = sources[clicks[-1] if clicks else 0]
    bar = first_bar({"P.pdf": "C.pdf", "Q.pdf": "D.pdf"}.get(last.name, last.name))
    settled(driver, page_count(last), bar, f"{last.name} on view")
    # The page-taken files leave the disk: only the bytes the list kept can be stamped.
    originals = tmp_path / "originaux"
    originals.mkdir()
    for p in sources:
        shutil.copyfile(p, originals / p.name)
    for p in page_taken:
        p.unlink()

    driver.find_element("id", "btn-stamp").click()
    run_ended(driver, 5, timeout=120)
    outputs = [dest / f"Pièce n°{i:03d}.pdf" for i in range(1, 5)]
    assert sorted(p.name for p in dest.iterdir()) == [p.name for p in outputs], errors(driver)
    for out, source in zip(outputs, sources):
        original = originals / source.name
        qpdf_check(out)
        pages = page_count(original)
        assert page_count(out) == pages, source.name
        assert render(out, 1).where(is_stamp_red)["n"] > 150, source.name
        for k in range(2, pages + 1):
            assert render(out, k).data == render(original, k).data, (source.name, k)


# Every worker the page starts from now on, by the name it is given: the stamping worker is
# named, pdf.js's is not.
COUNT_WORKERS = """
    const Real = window.Worker;
    window.__workers = [];
    window.Worker = function (url, options) {
        window.__workers.push(options?.name ?? null);
        return new Real(url, options);
    };"""

PDFJS_WORKERS = "return window.__workers.filter(name => name !== 'stamping').length"

# Clicks each row in turn and answers what the page view then says of the file, once it has
# drawn it (every drawn page writes its number and the file's page count).
EACH_ROW_SHOWN = """
    const done = arguments[arguments.length - 1];
    const info = document.getElementById('page-info');
    const rows = () => document.querySelectorAll('#file-list-items .file-list-item');
    const count = rows().length;
    const seen = [];
    const next = (i) => {
        if (i === count) { done(seen); return; }
        info.textContent = '';
        rows()[i].click();
        const wait = () => {
            if (info.textContent) { seen.push(info.textContent); next(i + 1); }
            else setTimeout(wait, 5);
        };
        wait();
    };
    next(0);"""


def test_a_hundred_files_in_one_drop_are_listed_in_order_through_one_pdfjs_worker(driver, tmp_path):
    prepare(driver, tmp_path)
    src = tmp_path / "recu"
    src.mkdir()
    # File i holds the fixture's pages from 1 + i % 5 on; their names are not in drop order, so
    # a list sorted by name would show.
    cuts = {k: src / f"cut-{k}.pdf" for k in range(1, 6)}
    for k, path in cuts.items():
        subprocess.run(["qpdf", str(FIXTURES / "a4-five-pages.pdf"), "--pages", ".", f"{k}-5", "--", str(path)],
                       check=True)
    paths = []
    for i in range(100):
        path = src / f"Pièce {(i * 37) % 100 + 1:03d}.pdf"
        shutil.copyfile(cuts[1 + i % 5], path)
        paths.append(path)
    for path in cuts.values():
        path.unlink()
    # pdf.js's worker is made at the first document: none has been parsed yet.
    js(driver, COUNT_WORKERS)

    drop_files(paths)
    wait_page(driver, lambda: len(rows(driver)) == len(paths), "the hundred files in the list", timeout=120)
    assert rows(driver) == [[f"n°{i:03d}", p.name] for i, p in enumerate(paths, 1)], errors(driver)
    assert banner(driver) is None, banner(driver)
    assert active_row(driver) == paths[0].name
    settled(driver, 5, [1], "the first file on view")
    assert js(driver, PDFJS_WORKERS) == 1, js(driver, "return window.__workers")

    # Each file shows with the page count read when it was added; shown again, it is parsed in
    # the same worker.
    driver.set_script_timeout(120)
    assert driver.execute_async_script(EACH_ROW_SHOWN) == [f"1 / {5 - i % 5}" for i in range(100)], errors(driver)
    assert banner(driver) is None, banner(driver)
    assert js(driver, PDFJS_WORKERS) == 1, js(driver, "return window.__workers")
