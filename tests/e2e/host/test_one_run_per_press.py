"""One press, one run, in the real program on a French desktop: a double-click, a press while
dropped files are still being read and a press right after a run's end stamp each exhibit
once, under the number its row shows; the end-of-run report shows over a standing banner; an
output-name pattern that would leave the destination folder writes nothing; and a source
changed since it was listed is not stamped."""

import pathlib
import shutil
import subprocess
import sys
import time

import pytest
from selenium.webdriver.common.action_chains import ActionChains

from test_stamping import banner, choose_destination, drop_files, next_number, rows, wait

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import real_pdfs  # noqa: E402
from pdf_tools import page_count, qpdf_check  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "fixtures" / "pdf"
FIVE = FIXTURES / "a4-five-pages.pdf"
PATTERN = "Pièce n°{n:03d} - {nom}"

# The page's own record of when a run's overlay shows and hides, in the page's clock.
WATCH_RUNS = """
    window.__runStarts = []; window.__runEnds = [];
    const overlay = document.getElementById('progress-overlay');
    let shown = false;
    new MutationObserver(() => {
        const now = overlay.style.display !== 'none';
        if (now !== shown) (now ? window.__runStarts : window.__runEnds).push(performance.now());
        shown = now;
    }).observe(overlay, {attributes: true, attributeFilter: ['style']});"""


def pages_of(src: pathlib.Path, pages: str, out: pathlib.Path) -> pathlib.Path:
    subprocess.run(["qpdf", str(src), "--pages", ".", pages, "--", str(out)], check=True)
    return out


def small_sources(folder: pathlib.Path, count: int) -> list[pathlib.Path]:
    """Small PDFs of 1 to 5 pages in turn, so that a copy's page count tells which source it
    came from."""
    folder.mkdir(parents=True, exist_ok=True)
    return [pages_of(FIVE, f"1-{i % 5 + 1}", folder / f"Pièce {i + 1:02d} reçue.pdf") for i in range(count)]


def press(driver) -> None:
    """A real click on the stamp button: WebDriver's pointer actions arrive as trusted events,
    and a disabled button takes them as a user's press, that is not at all."""
    ActionChains(driver).move_to_element(driver.find_element("id", "btn-stamp")).click().perform()


def set_pattern(driver, pattern: str) -> None:
    driver.execute_script("""
        const s = document.getElementById('pattern-select');
        s.value = 'custom'; s.dispatchEvent(new Event('change'));
        const f = document.getElementById('output-pattern');
        f.value = arguments[0]; f.dispatchEvent(new Event('input', {bubbles: true}));""", pattern)


def ready(driver, tmp_path: pathlib.Path, pattern: str = PATTERN) -> pathlib.Path:
    dest = tmp_path / "Pièces tamponnées"
    dest.mkdir()
    set_pattern(driver, pattern)
    driver.execute_script(WATCH_RUNS)
    choose_destination(driver, dest)
    wait(lambda: driver.execute_script("return document.getElementById('dest-label').textContent")
         .endswith("Pièces tamponnées"), "the folder label")
    return dest


def button(driver) -> dict:
    return driver.execute_script(
        "const b = document.getElementById('btn-stamp'); return {disabled: b.disabled, title: b.title};")


def intake_line(driver) -> str:
    return driver.execute_script("return document.getElementById('intake-progress').textContent")


def settled(driver, timeout: float = 90) -> None:
    """Waits until no run, no intake and no rest after a run holds the button."""
    wait(lambda: not button(driver)["disabled"], "the stamp button free again", timeout)


def runs(driver) -> int:
    """How many runs have started, once every one has ended. A run shows its overlay as soon
    as its press is taken, so a second one started by the last press shows within the pause."""
    time.sleep(1.5)
    wait(lambda: driver.execute_script("return window.__runStarts.length === window.__runEnds.length"),
         "the runs' ends", 90)
    return len(driver.execute_script("return window.__runStarts"))


def exhibits_once(driver, dest: pathlib.Path, sources: list[pathlib.Path]) -> None:
    """Each source stamped once, numbered from 1 in list order; rows and disk agree."""
    n = len(sources)
    assert next_number(driver) == str(n + 1), banner(driver)
    expected = [[f"n°{i:03d}", s.name] for i, s in enumerate(sources, 1)]
    assert rows(driver) == expected
    on_disk = sorted(p.name for p in dest.iterdir())
    assert on_disk == sorted(f"Pièce n°{i:03d} - {s.stem}.pdf" for i, s in enumerate(sources, 1))
    for i, source in enumerate(sources, 1):
        out = dest / f"Pièce n°{i:03d} - {source.stem}.pdf"
        assert page_count(out) == page_count(source), out.name
    qpdf_check(dest / on_disk[0])


def six_listed(driver, tmp_path):
    """Six small files dropped and listed, the button free: a run of them is short."""
    sources = small_sources(tmp_path / "reçu", 6)
    dest = ready(driver, tmp_path)
    drop_files(sources)
    wait(lambda: len(rows(driver)) == 6, "six listed files")
    settled(driver)
    return dest, sources


def double_press(gap: float):
    def scenario(driver, tmp_path, docs):
        dest, sources = six_listed(driver, tmp_path)
        start = time.monotonic()
        press(driver)
        time.sleep(max(0.0, gap - (time.monotonic() - start)))
        press(driver)
        assert runs(driver) == 1
        return dest, sources
    return scenario


def press_during_intake(driver, tmp_path, docs):
    """Thirty copies of a long export: reading and parsing them takes a while, and the button
    waits for the last one."""
    folder = tmp_path / "reçu"
    folder.mkdir()
    sources = [folder / f"Pièce {i + 1:02d} reçue.pdf" for i in range(30)]
    for s in sources:
        shutil.copyfile(docs["text"], s)
    dest = ready(driver, tmp_path)
    drop_files(sources)
    wait(lambda: len(rows(driver)) >= 2, "the first files listed", 60)
    line = intake_line(driver)
    state = button(driver)
    assert line.startswith("Ajout des fichiers : ") and " / 30 — " in line, line
    assert state["disabled"] and state["title"], state
    press(driver)
    # Still reading after the press, so the press came during the intake.
    assert intake_line(driver), "the intake ended before the press; the case shows nothing"
    wait(lambda: len(rows(driver)) == 30, "thirty listed files", 120)
    wait(lambda: intake_line(driver) == "", "the end of the intake")
    assert list(dest.iterdir()) == [], "a run started during the intake"
    assert driver.execute_script("return window.__runStarts") == []
    settled(driver)
    press(driver)
    wait(lambda: next_number(driver) == "31", "the end of the run", 180)
    assert runs(driver) == 1
    return dest, sources


def press_right_after_the_end(driver, tmp_path, docs):
    dest, sources = six_listed(driver, tmp_path)
    press(driver)
    wait(lambda: driver.execute_script("return window.__runEnds.length") == 1, "the end of the run", 60)
    press(driver)
    after = driver.execute_script("return performance.now() - window.__runEnds[0]")
    if after >= 1000:
        pytest.skip(f"the press came {after:.0f} ms after the run's end on this busy machine, too late to show")
    assert runs(driver) == 1
    return dest, sources


SCENARIOS = {
    "double press 0.1 s apart": double_press(0.1),
    "double press 0.3 s apart": double_press(0.3),
    "double press 0.8 s apart": double_press(0.8),
    "press during a 30-file intake": press_during_intake,
    "press right after a run's end": press_right_after_the_end,
}


@pytest.fixture(scope="module")
def docs():
    return real_pdfs.documents()


@pytest.mark.parametrize("scenario", SCENARIOS)
def test_each_exhibit_is_stamped_once_under_the_number_it_shows(driver, tmp_path, docs, scenario):
    dest, sources = SCENARIOS[scenario](driver, tmp_path, docs)
    exhibits_once(driver, dest, sources)


def test_the_end_of_run_report_takes_the_place_of_a_standing_banner(driver, tmp_path):
    sources = small_sources(tmp_path / "reçu", 2)
    note = tmp_path / "reçu" / "Note.pdf"
    note.write_text("Ceci n'est pas un PDF.\n")
    ready(driver, tmp_path, "Pièce n°{n:03d}")
    drop_files([*sources, note])
    wait(lambda: len(rows(driver)) == 2, "two listed files")
    wait(lambda: banner(driver), "the intake banner")
    assert banner(driver) == "Fichier non ajouté : Note.pdf (pas un PDF)"
    sources[1].unlink()
    settled(driver)
    assert banner(driver), "the intake banner went before the run; the case shows nothing"
    press(driver)
    report = "\n".join(["1 fichier tamponné dans le dossier de destination.", "1 fichier non tamponné :",
                        f"{sources[1].name} : introuvable"])
    wait(lambda: banner(driver) == report, "the end-of-run report", 60)
    shown_at = time.monotonic()
    assert driver.execute_script("return document.querySelectorAll('.error-banner').length") == 1
    # Three lines: longer on screen than a one-line banner's 4 seconds.
    wait(lambda: time.monotonic() - shown_at > 4.5, "4.5 s", 10)
    assert banner(driver) == report
    close = driver.find_element("css selector", "#error-banner .banner-close")
    assert close.get_attribute("title") == "Fermer"
    close.click()
    assert banner(driver) is None


def tree(folder: pathlib.Path) -> list[str]:
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


# Patterns that would leave the destination folder, or name no file, and what the banner says.
LEAVES = "sortirait du dossier de destination"
PATTERNS = {
    "../{nom}": LEAVES,
    "a/{nom}": LEAVES,
    "/tmp/{nom}": LEAVES,
    "..": "donne « ...pdf », qui n'est pas un nom de fichier utilisable",
    ".": "donne « ..pdf », qui n'est pas un nom de fichier utilisable",
}


def test_a_pattern_that_leaves_the_destination_writes_nothing(driver, home, tmp_path):
    # The destination lies inside a dropped folder: the host lets the page write anywhere in
    # it, so only the page's check keeps the copies in the destination.
    case = tmp_path / "Dossier client"
    dest = case / "Pièces tamponnées"
    dest.mkdir(parents=True)
    sources = small_sources(case / "reçu", 2)
    unique = [pathlib.Path("/tmp") / f"{s.stem}.pdf" for s in sources]
    assert not any(p.exists() for p in unique)
    driver.execute_script(WATCH_RUNS)
    choose_destination(driver, dest)
    wait(lambda: driver.execute_script("return document.getElementById('dest-label').textContent")
         == "Dossier client / Pièces tamponnées", "the folder label")
    drop_files([case, *sources])
    wait(lambda: len(rows(driver)) == 2, "two listed files")
    before = tree(case)
    for pattern, why in PATTERNS.items():
        set_pattern(driver, pattern)
        settled(driver)
        press(driver)
        expected = f"Le modèle de nom « {pattern} » {why} : aucun fichier n'a été tamponné."
        wait(lambda: banner(driver) == expected, f"the refusal of {pattern!r}", 20)
        assert tree(case) == before, pattern
        assert not home.downloads.exists() or list(home.downloads.iterdir()) == [], pattern
        assert not any(p.exists() for p in unique), pattern
        assert next_number(driver) == "1", pattern
    assert driver.execute_script("return window.__runStarts") == []
    # The same files go where they belong with a pattern that stays in the folder.
    set_pattern(driver, PATTERN)
    press(driver)
    wait(lambda: next_number(driver) == "3", "the end of the run", 60)
    assert sorted(p.name for p in dest.iterdir()) == sorted(
        f"Pièce n°{i:03d} - {s.stem}.pdf" for i, s in enumerate(sources, 1))


def test_a_source_changed_since_it_was_listed_is_not_stamped(driver, tmp_path):
    folder = tmp_path / "reçu"
    folder.mkdir()
    kept = pages_of(FIVE, "1-5", folder / "Conclusions.pdf")
    same_count = pages_of(FIVE, "1-5", folder / "Bordereau.pdf")
    other_count = pages_of(FIVE, "1-5", folder / "Attestation.pdf")
    last = pages_of(FIVE, "1-2", folder / "Annexe.pdf")
    sources = [kept, same_count, other_count, last]
    dest = ready(driver, tmp_path)
    drop_files(sources)
    wait(lambda: len(rows(driver)) == 4, "four listed files")
    settled(driver)
    # New versions saved over them, as a program does: five pages again but in another order,
    # and three pages in place of five.
    pages_of(FIVE, "5-1", tmp_path / "new-same.pdf").replace(same_count)
    pages_of(FIVE, "1-3", tmp_path / "new-other.pdf").replace(other_count)
    assert page_count(same_count) == 5 and page_count(other_count) == 3
    press(driver)
    report = "\n".join(["2 fichiers tamponnés dans le dossier de destination.", "2 fichiers non tamponnés :",
                        "Bordereau.pdf : modifié depuis son ajout", "Attestation.pdf : modifié depuis son ajout"])
    wait(lambda: banner(driver) == report, "the end-of-run report", 60)
    assert rows(driver) == [["n°001", "Conclusions.pdf"], ["—", "Bordereau.pdf"], ["—", "Attestation.pdf"],
                            ["n°002", "Annexe.pdf"]]
    notes = driver.execute_script(
        "return Array.from(document.querySelectorAll('#file-list-items .file-list-item'),"
        " r => r.querySelector('.file-item-status')?.textContent ?? null);")
    assert notes == [None, "Non tamponné : modifié depuis son ajout", "Non tamponné : modifié depuis son ajout", None]
    assert sorted(p.name for p in dest.iterdir()) == ["Pièce n°001 - Conclusions.pdf", "Pièce n°002 - Annexe.pdf"]
    assert page_count(dest / "Pièce n°001 - Conclusions.pdf") == 5
    assert page_count(dest / "Pièce n°002 - Annexe.pdf") == 2
    assert next_number(driver) == "3"
