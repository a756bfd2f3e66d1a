"""Downloads the page offers: where they land, that nothing is replaced, what the page hears."""

import base64
import os
import pathlib
import subprocess
import sys
import time

import pytest

from conftest import fetch_async, wait_for_page

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from pdf_tools import page_count, qpdf_check  # noqa: E402

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "fixtures" / "pdf"
NAME = "Pièce n°001.pdf"

# Every download notice the page hears, in order.
LISTEN = """
    window.__downloads = [];
    await hostBridge.core.invoke('plugin:event|listen', {
        event: 'velorin://download', target: {kind: 'Window', label: 'main'},
        handler: hostBridge.core.transformCallback(e => window.__downloads.push(e))});
    return true;
"""

# As the page offers a stamped PDF it could not write: a blob address and a link click.
OFFER = """
    const [data, name] = arguments;
    const bytes = Uint8Array.from(atob(data), c => c.charCodeAt(0));
    const url = URL.createObjectURL(new Blob([bytes], {type: 'application/pdf'}));
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.click();
    return url;
"""


@pytest.fixture(scope="module")
def big_pdf(tmp_path_factory) -> bytes:
    """A real PDF of a few MB: the five-page fixture carrying an incompressible attachment."""
    folder = tmp_path_factory.mktemp("pdf")
    noise = folder / "annexe.bin"
    noise.write_bytes(os.urandom(3 * 1024 * 1024))
    out = folder / "big.pdf"
    subprocess.run(["qpdf", str(FIXTURES / "a4-five-pages.pdf"), "--add-attachment", str(noise),
                    "--", str(out)], check=True)
    qpdf_check(out)
    return out.read_bytes()


def start(driver_for, home):
    d = driver_for(home)
    wait_for_page(d)
    assert fetch_async(d, LISTEN) is True
    return d


def offer(d, content: bytes, name: str) -> str:
    return d.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        f"(async () => {{ {OFFER} }})(...arguments).then(done, e => done('error: ' + e));",
        base64.b64encode(content).decode(), name)


def notices(d, url: str) -> list:
    return [e for e in d.execute_script("return window.__downloads") if e["payload"]["url"] == url]


def landed(d, url: str, timeout: float = 30) -> dict:
    """The one notice of the download at this blob address."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        heard = notices(d, url)
        if heard:
            time.sleep(0.5)  # a second notice would come right after the first
            heard = notices(d, url)
            assert len(heard) == 1, heard
            assert heard[0]["event"] == "velorin://download"
            return heard[0]["payload"]
        time.sleep(0.1)
    raise AssertionError(f"no download notice for {url}")


def point_download_folder(home, folder) -> None:
    """Rewrites GLib's user-dirs file; no line at all leaves GLib without a download folder."""
    line = f'XDG_DOWNLOAD_DIR="{folder}"\n' if folder is not None else ""
    (home.config / "user-dirs.dirs").write_text(line, encoding="utf-8")


def test_same_named_files_are_kept_and_new_ones_numbered(driver_for, home, big_pdf):
    home.downloads.mkdir()
    unrelated = (FIXTURES / "a4-five-pages.pdf").read_bytes()
    (home.downloads / NAME).write_bytes(unrelated)
    d = start(driver_for, home)

    for expected in ("Pièce n°001 (1).pdf", "Pièce n°001 (2).pdf"):
        url = offer(d, big_pdf, NAME)
        assert url.startswith("blob:velorin://localhost/"), url
        target = home.downloads / expected
        assert landed(d, url) == {"url": url, "ok": True, "path": str(target), "name": expected}
        assert target.read_bytes() == big_pdf
        qpdf_check(target)
        assert page_count(target) == 5

    assert (home.downloads / NAME).read_bytes() == unrelated
    assert {p.name for p in home.downloads.iterdir()} == {
        NAME, "Pièce n°001 (1).pdf", "Pièce n°001 (2).pdf"}


def test_a_link_to_nothing_is_a_taken_name(driver_for, home, big_pdf):
    home.downloads.mkdir()
    (home.downloads / NAME).symlink_to(home.root / "ailleurs.pdf")
    d = start(driver_for, home)
    url = offer(d, big_pdf, NAME)
    assert landed(d, url)["name"] == "Pièce n°001 (1).pdf"
    assert (home.downloads / NAME).is_symlink()
    assert not (home.root / "ailleurs.pdf").exists()
    assert (home.downloads / "Pièce n°001 (1).pdf").read_bytes() == big_pdf


@pytest.mark.parametrize("where", ["configured, missing with its parent", "not configured"])
def test_the_download_folder_is_made_when_missing(driver_for, home, monkeypatch, big_pdf, where):
    if where == "not configured":
        fake_home = home.root / "maison"
        fake_home.mkdir()
        monkeypatch.setenv("HOME", str(fake_home))
        point_download_folder(home, None)
        folder = fake_home / "Downloads"
    else:
        folder = home.root / "Mes documents" / "Téléchargements"
        point_download_folder(home, folder)
    d = start(driver_for, home)
    url = offer(d, big_pdf, NAME)
    assert landed(d, url) == {"url": url, "ok": True, "path": str(folder / NAME), "name": NAME}
    assert (folder / NAME).read_bytes() == big_pdf


@pytest.mark.parametrize("suggested, expected", [
    ("../Dossier/Pièce n°002.pdf", "Pièce n°002.pdf"),
    ("\\..\\x.pdf", "x.pdf"),
    ("..", "document"),
    (".", "document"),
    ("", "document"),
    ("a\u0007b\u0085c.pdf", "a_b_c.pdf"),
    ("é" * 200 + ".pdf", "é" * 125 + ".pdf"),  # 254 bytes: 255 would split a character
    ("  Pièce.pdf  ", "Pièce.pdf"),
])
def test_the_suggested_name_is_made_safe(driver_for, home, suggested, expected):
    d = start(driver_for, home)
    content = (FIXTURES / "a4-rotate-90.pdf").read_bytes()
    url = offer(d, content, suggested)
    target = home.downloads / expected
    assert landed(d, url) == {"url": url, "ok": True, "path": str(target), "name": expected}
    assert [p.name for p in home.downloads.iterdir()] == [expected]
    assert target.read_bytes() == content
    assert {p.name for p in home.root.iterdir()} == {
        "cache", "config", "data", "fake-open", "Téléchargements"}


def test_a_folder_that_cannot_be_made_gives_a_failure(driver_for, home, big_pdf):
    blocker = home.root / "un fichier"
    blocker.write_bytes(b"not a folder")
    point_download_folder(home, blocker / "Téléchargements")
    d = start(driver_for, home)
    url = offer(d, big_pdf, NAME)
    notice = landed(d, url)
    assert notice["url"] == url and notice["ok"] is False, notice
    # The system's reason after it is in the user's language.
    assert notice["error"].startswith(f"could not create the download folder {blocker / 'Téléchargements'}: "), notice
    assert set(notice) == {"url", "ok", "error"}
    assert blocker.read_bytes() == b"not a folder"
