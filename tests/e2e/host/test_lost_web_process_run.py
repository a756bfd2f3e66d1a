"""A run whose web process is lost halfway, in the real program: the page comes back and
tells which files were written and which one was under way, takes the run's numbering and
settings back, and a retry of the whole list numbers on after the last file written, so
that no number is on disk twice."""

import pathlib
import re
import shutil
import socket
import subprocess
import sys
import time

import pytest
from selenium import webdriver
from selenium.common.exceptions import WebDriverException

from conftest import find_window, reload_page, wait_for_page
from test_drops import drop_paths
from test_real_documents import prepare
from test_stamping import banner, next_number, rows, set_next_number, wait

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import real_pdfs  # noqa: E402
from pdf_tools import qpdf_check  # noqa: E402

COUNT = 20
START = 5
PATTERN = "Pièce n°{n:03d} - {nom}"
WRITTEN = re.compile(r"^Pièce n°(\d+) - (Pièce \d+)\.pdf$")


def web_processes(pid: int) -> list[int]:
    """The program's WebKitWebProcess children, from /proc."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
            cmdline = (entry / "cmdline").read_bytes()
        except OSError:  # ended meanwhile
            continue
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        if parent == pid and b"WebKitWebProcess" in cmdline.split(b"\0")[0]:
            found.append(int(entry.name))
    return found


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def remote(home, launch):
    """The program started on its own and driven through its inspector port. A driver that
    starts the program ends its session with the web process; this one gives a new session
    on the same program, as it is after the loss."""
    inspector, port = free_port(), free_port()
    app = launch("--automation", env={**home.env, "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}"})
    find_window("Velorin", pid=app.proc.pid)
    driver = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{inspector}",
                               "--replace-on-new-session"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    sessions = []

    def session():
        options = webdriver.WebKitGTKOptions()
        options.set_capability("browserName", "velorin")
        deadline = time.monotonic() + 20
        while True:
            try:
                d = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
                break
            except Exception:  # the driver is not listening yet
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        d.set_script_timeout(20)
        sessions.append(d)
        wait_for_page(d)
        return d

    yield app, session
    for d in sessions:
        try:
            d.quit()
        except WebDriverException:  # gone with its web process
            pass
    driver.terminate()
    driver.wait()


def on_disk(dest: pathlib.Path) -> list[tuple[int, str]]:
    """(number, source) of every stamped file in the destination, by number."""
    found = []
    for p in dest.iterdir():
        m = WRITTEN.match(p.name)
        assert m, f"an unexpected file in the destination: {p.name}"
        found.append((int(m[1]), m[2]))
    return sorted(found)


def settings_shown(driver):
    return driver.execute_script("""
        const $ = id => document.getElementById(id);
        return {pattern: $('pattern-select').value, size: $('stamp-size').value,
                color: $('stamp-color-hex').value,
                corner: document.querySelector('.pos-btn.active')?.dataset.pos ?? null};""")


def test_a_run_cut_short_by_a_lost_web_process_is_told_and_numbered_on(remote, tmp_path):
    app, session = remote
    driver = session()
    dest = prepare(driver, tmp_path)
    # Long enough a document that the run lasts some seconds.
    text = real_pdfs.documents()["text"]
    src = tmp_path / "reçu"
    src.mkdir()
    files = [src / f"Pièce {i:02d}.pdf" for i in range(1, COUNT + 1)]
    for f in files:
        shutil.copyfile(text, f)
    driver.execute_script("""
        const $ = id => document.getElementById(id);
        $('pattern-select').value = arguments[0]; $('pattern-select').dispatchEvent(new Event('change'));
        $('stamp-size').value = '50'; $('stamp-size').dispatchEvent(new Event('input', {bubbles: true}));
        document.querySelector('.pos-btn[data-pos="bottom-left"]').click();""", PATTERN)
    set_next_number(driver, START)
    run_settings = settings_shown(driver)
    assert run_settings == {"pattern": PATTERN, "size": "50", "color": "#c81e1e", "corner": "bottom-left"}

    drop_paths(driver, files)
    wait(lambda: len(rows(driver)) == COUNT, "the listed files", timeout=60)
    pid = app.proc.pid
    lost = web_processes(pid)
    assert lost, "no web process found"
    driver.find_element("id", "btn-stamp").click()
    # Lost in the middle: some files written, most not.
    # (Counted by their final names: a write goes through a temporary file.)
    wait(lambda: sum(bool(WRITTEN.match(p.name)) for p in dest.iterdir()) >= 3, "the first files written",
         timeout=120)
    for p in lost:
        subprocess.run(["kill", "-KILL", str(p)], check=True)

    driver = session()
    told = wait(lambda: driver.execute_script("""
        const b = document.getElementById('error-banner');
        return b && b.textContent.includes('non tamponn') ? b.textContent : null;"""),
        "the account of the run", timeout=60)
    written = on_disk(dest)
    assert 3 <= len(written) < COUNT, written
    numbers = [n for n, _ in written]
    assert numbers == list(range(START, START + len(written))), written
    last = numbers[-1]
    lines = told.split("\n")
    # The account names each file on disk with its number, and the one under way: the file
    # after the last one written, or the last one when its write was done as the page went.
    for n, source in written:
        assert f"n°{n:03d} : {source}.pdf → Pièce n°{n:03d} - {source}.pdf" in lines, (n, told)
    assert sum(line.startswith("n°") for line in lines) == len(written), told
    under_way = re.search(r'pendant le tamponnage de "(Pièce \d+)\.pdf" \(n°(\d+)\)', lines[0])
    assert under_way, told
    assert "probablement trop volumineux pour la mémoire disponible" in lines[0]
    assert (under_way[1], int(under_way[2])) in {(f"Pièce {len(written) + 1:02d}", last + 1),
                                                  (f"Pièce {len(written):02d}", last)}, told
    assert f"{COUNT - len(written)} fichiers sur {COUNT} non tamponnés" in told
    assert f"continue à n°{last + 1:03d}" in told
    # It stays until closed, past the time a banner of its length would be shown, and the
    # run's numbering and settings are back.
    time.sleep(4 + len(lines))
    assert banner(driver) == told
    assert next_number(driver) == str(last + 1)
    assert settings_shown(driver) == run_settings
    assert web_processes(pid) and not set(web_processes(pid)) & set(lost)

    # The user does what the account says: the whole list again, stamped.
    drop_paths(driver, files)
    wait(lambda: len(rows(driver)) == COUNT, "the listed files again", timeout=60)
    assert rows(driver)[0][0] == f"n°{last + 1:03d}"
    driver.find_element("id", "btn-stamp").click()
    wait(lambda: next_number(driver) == str(last + 1 + COUNT), "the end of the retry", timeout=300)
    after = on_disk(dest)
    numbers = [n for n, _ in after]
    assert numbers == list(range(START, last + 1 + COUNT)), "a number twice, or one missing"
    assert after[len(written):] == [(last + 1 + i, f.stem) for i, f in enumerate(files)]
    for p in dest.iterdir():
        qpdf_check(p)
    # A run that ends leaves nothing to tell at the next start.
    assert driver.execute_script("return localStorage.getItem('vlr_run_journal')") is None


def test_a_stored_journal_that_is_damaged_or_huge_never_stops_the_start(driver):
    cases = {
        "cut short": '{"v":1,"count":20,"start":5,"dest":"/d","writtenCount":3,"written":[{"sou',
        "wrong types": '{"v":1,"count":"20","start":5,"dest":null,"writtenCount":0,"written":[],"current":null}',
        "huge": '{"v":1,"pad":"' + "x" * (3 << 20) + '"}',
        "nested deep": "[" * (128 << 10) + "]" * (128 << 10),
    }
    for what, stored in cases.items():
        reload_page(driver, "localStorage.setItem('vlr_run_journal', arguments[0])", stored)
        told = wait(lambda: banner(driver), f"the account of a {what} journal")
        assert "suivi est illisible" in told, (what, told)
        # Nothing of it is taken back, and it is let go.
        assert next_number(driver) == "1"
        assert driver.execute_script("return localStorage.getItem('vlr_run_journal')") is None, what
    # The account is given at start-up, before the page has loaded: the next start has none.
    reload_page(driver)
    assert banner(driver) is None
