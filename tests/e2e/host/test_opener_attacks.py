"""Attacks on the opener and the shell from the page of the real program: a program named in
`with` never runs unless it is one of the fixed list, and reveal_item_in_dir shows only the
folder of an item the user dropped, never the item itself."""

import os
import pathlib
import shutil
import time

import pytest

from conftest import wait_for_page
from test_drops import drop_paths
from test_files import call

# The names a page may give, as the core lists them (host/core/open_programs.cpp).
LISTED = ["firefox", "firefox-esr", "chromium", "google-chrome", "xdg-open",
          "nautilus", "thunar", "dolphin", "nemo", "pcmanfm"]
ONE_OF = "the program must be one of " + ", ".join(LISTED)

# Stands in for the file manager, and for any program a file would open in: it writes what it
# is asked to show into a log of its own.
FAKE_FILES = """[Desktop Entry]
Type=Application
Name=Fake file manager
Exec={script} %u
MimeType=inode/directory;text/plain;application/pdf;
"""


def refused_program(name: str) -> str:
    return f'Not allowed to open with "{name}": {ONE_OF}'


class Stage:
    """The test's PATH folder of fake programs, a marker no attack may create, and a file
    manager that logs what it shows."""

    def __init__(self, home, root: pathlib.Path):
        self.marker = root / "PWNED"
        self.bin = root / "bin"
        self.bin.mkdir()
        touch = f'#!/bin/sh\ntouch "{self.marker}"\n'
        self.evil = self.write(root / "evil.sh", touch)
        # A program by a name that is not listed, found on PATH all the same.
        self.write(self.bin / "evil", touch)
        # A listed browser that logs each of its arguments on a line of its own.
        self.browser_log = root / "firefox.log"
        self.write(self.bin / "firefox",
                   f'#!/bin/sh\nfor a in "$@"; do printf "%s\\n" "$a" >> "{self.browser_log}"; done\n')
        # A listed program that is there but cannot be started.
        self.write(self.bin / "chromium", "#!/nonexistent/interpreter\n")
        self.shown_log = root / "shown.log"
        files = self.write(root / "fake-files", f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.shown_log}"\n')
        (home.data / "applications" / "fake-files.desktop").write_text(FAKE_FILES.format(script=files))
        with (home.config / "mimeapps.list").open("a") as defaults:
            for kind in ("inode/directory", "text/plain", "application/pdf"):
                defaults.write(f"{kind}=fake-files.desktop\n")
        self.path = f"{self.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"

    @staticmethod
    def write(path: pathlib.Path, text: str) -> pathlib.Path:
        path.write_text(text)
        path.chmod(0o755)
        return path

    def missing_program(self) -> str | None:
        """A listed name the program's PATH does not hold."""
        return next((n for n in LISTED if shutil.which(n, path=self.path) is None), None)

    @staticmethod
    def lines(log: pathlib.Path, wait: float = 0.0) -> list[str]:
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and not (log.exists() and log.read_text()):
            time.sleep(0.1)
        time.sleep(0.3 if wait else 0)
        return log.read_text().splitlines() if log.exists() else []


@pytest.fixture
def stage(home, tmp_path, monkeypatch):
    s = Stage(home, tmp_path)
    monkeypatch.setenv("PATH", s.path)  # the program the driver starts gets it
    return s


@pytest.fixture
def page(driver_for, stage):
    d = driver_for()
    wait_for_page(d)
    return d


def test_a_program_the_page_names_runs_only_from_the_fixed_list(page, stage, home):
    target = "https://ab.invalid"
    rows = [
        # The attacks of the report: a shell command line and a script, through shell open.
        ("plugin:shell|open", {"path": target, "with": f"sh -c 'touch {stage.marker}'"},
         refused_program(f"sh -c 'touch {stage.marker}'")),
        ("plugin:shell|open", {"path": target, "with": str(stage.evil)},
         refused_program(str(stage.evil))),
        # An unknown name, even one on PATH; a listed name by its path or with arguments.
        ("plugin:shell|open", {"path": target, "with": "evil"}, refused_program("evil")),
        ("plugin:shell|open", {"path": target, "with": str(stage.bin / "firefox")},
         refused_program(str(stage.bin / "firefox"))),
        ("plugin:shell|open", {"path": target, "with": f"firefox; touch {stage.marker}"},
         refused_program(f"firefox; touch {stage.marker}")),
        ("plugin:shell|open", {"path": target, "with": "firefox --new-window"},
         refused_program("firefox --new-window")),
        ("plugin:shell|open", {"path": target, "with": ["sh", "-c", f"touch {stage.marker}"]},
         "invalid args `with`: expected a program name"),
        # The same through the opener's open_url and open_path.
        ("plugin:opener|open_url", {"url": target, "with": f"sh -c 'touch {stage.marker}'"},
         refused_program(f"sh -c 'touch {stage.marker}'")),
        ("plugin:opener|open_path", {"path": str(stage.bin), "with": str(stage.evil)},
         refused_program(str(stage.evil))),
        # A listed program that is there but cannot be started is an error, not ok.
        ("plugin:shell|open", {"path": target, "with": "chromium"},
         f"failed to open {target} with {stage.bin / 'chromium'}: "),
    ]
    missing = stage.missing_program()
    if missing is not None:
        # A listed program that is not installed is an error, not ok.
        rows.append(("plugin:shell|open", {"path": target, "with": missing},
                     f"cannot open with {missing}: the program is not installed (not found on PATH)"))
    for address, args, refusal in rows:
        got = call(page, address, args)
        assert "error" in got, (address, args, got)
        assert got["error"].startswith(refusal), (address, args, got)
    time.sleep(1)
    assert not stage.marker.exists()
    assert stage.lines(stage.browser_log) == []
    assert home.opened(wait=0.5) == []
    assert stage.lines(stage.shown_log) == []


def test_a_listed_program_gets_the_target_as_one_argument_and_nothing_runs_from_it(page, stage, home):
    # Shell syntax in the address reaches the program as it is, in one argument, through no shell.
    target = f"https://ab.invalid/x?a=$(touch {stage.marker})&b=`id`;c='d e'"
    assert call(page, "plugin:shell|open", {"path": target, "with": "firefox"}) == {"ok": None}
    assert stage.lines(stage.browser_log, wait=5) == [target]
    assert not stage.marker.exists()
    # Without a program, the default handler as before.
    assert call(page, "plugin:shell|open", {"path": "https://ab.invalid/defaut"}) == {"ok": None}
    assert home.opened() == ["https://ab.invalid/defaut"]


def test_reveal_shows_only_the_folder_of_a_dropped_item(page, stage, home, tmp_path):
    outside = tmp_path / "ailleurs"
    outside.mkdir()
    (outside / "secret.txt").write_text("secret")
    dropped = tmp_path / "pièces #1"
    dropped.mkdir()
    (dropped / "acte.pdf").write_bytes(b"%PDF-1.7\n%%EOF\n")
    (dropped / "secret.txt").write_text("not to be opened")
    (dropped / "sous-dossier").mkdir()

    def reveal(path):
        return call(page, "plugin:opener|reveal_item_in_dir", {"paths": [path]})

    def not_granted(path):
        return {"error": f"Not allowed to reveal {path}: not a file or folder the user picked or dropped"}

    before_the_drop = [
        ("/etc/shadow", not_granted("/etc/shadow")),
        ("/", not_granted("/")),
        (f"{outside}/secret.txt", not_granted(f"{outside}/secret.txt")),
        (f"{outside}/secret.txt/x", not_granted(f"{outside}/secret.txt/x")),
        (f"{dropped}/acte.pdf", not_granted(f"{dropped}/acte.pdf")),
        ("secret.txt", {"error": "Not allowed to reveal secret.txt: not an absolute path"}),
        ("./ailleurs/secret.txt", {"error": "Not allowed to reveal ./ailleurs/secret.txt: not an absolute path"}),
    ]
    for path, refusal in before_the_drop:
        assert reveal(path) == refusal, path

    assert any(n["type"] == "drop" for n in drop_paths(page, [dropped]))
    after_the_drop = [
        # The parent of this item is a file: it is never opened in its own program.
        (f"{dropped}/secret.txt/x",
         {"error": f"cannot reveal {dropped}/secret.txt/x: {dropped}/secret.txt is not a folder"}),
        (f"{dropped}/absent.pdf", {"error": f"cannot reveal {dropped}/absent.pdf: no such file or folder"}),
        # What is beside the drop stays out of reach.
        (f"{outside}/secret.txt", not_granted(f"{outside}/secret.txt")),
        (f"{dropped}/../ailleurs/secret.txt", not_granted(f"{dropped}/../ailleurs/secret.txt")),
        ("/etc/shadow", not_granted("/etc/shadow")),
    ]
    for path, refusal in after_the_drop:
        assert reveal(path) == refusal, path
    time.sleep(1)
    assert stage.lines(stage.shown_log) == []

    # A dropped file: its folder is shown in the file manager, and only that.
    assert reveal(f"{dropped}/acte.pdf") == {"ok": None}
    # (GIO hands a local folder to the "%u" of the entry as its path.)
    assert stage.lines(stage.shown_log, wait=5) == [str(dropped)]
    # A dropped folder's own folder is a folder too.
    assert reveal(f"{dropped}/sous-dossier") == {"ok": None}
    time.sleep(1)
    assert stage.lines(stage.shown_log) == [str(dropped), str(dropped)]
    assert home.opened(wait=0.2) == []
    assert not stage.marker.exists()
