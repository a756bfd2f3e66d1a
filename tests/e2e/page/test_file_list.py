"""File intake and the file list, on the whole page with a fake host."""

import subprocess

import pytest
from selenium.webdriver.common.action_chains import ActionChains

from conftest import wait_for
from fake_disk import fixture_bytes, open_desk

PDF = fixture_bytes("a4-five-pages.pdf")
NO_FOLDER = "Choisissez d'abord un dossier de destination avant d'ajouter des pièces."


@pytest.fixture
def desk(page):
    d = open_desk(page)
    for name in ("A.pdf", "B.pdf", "C.pdf", "D.pdf"):
        d.put(f"/src/{name}", PDF)
    return d


def test_without_a_destination_no_file_is_added_and_one_banner_shows(desk):
    desk.pick(["/src/A.pdf", "/src/B.pdf"])
    wait_for(lambda: len(desk.calls("plugin:fs|read_file")) == 2, what="both files read")
    wait_for(desk.banner, what="banner")
    assert desk.banner() == NO_FOLDER
    assert desk.js("return document.querySelectorAll('[id=error-banner]').length") == 1
    assert desk.shown("drop-zone") and not desk.shown("toolbar")
    assert desk.rows() == []
    assert desk.js("return document.getElementById('btn-stamp').disabled") is True


def test_choosing_the_destination_folder(desk):
    assert desk.js("return document.getElementById('dest-label').textContent") == "Non défini"
    desk.choose_folder("/home/me/Client/Pièces")
    assert desk.js("return document.getElementById('dest-label').textContent") == "Client / Pièces"
    assert desk.js("return localStorage.getItem('vlr_last_dest_dir')") == "/home/me/Client/Pièces"
    # An empty list keeps the stamp button disabled.
    assert desk.js("return document.getElementById('btn-stamp').disabled") is True
    # The next dialog opens where the last one ended; a cancel changes nothing.
    desk.choose_folder(None)
    desk.answer_dialog(["/autre/Dossier", "/ignoré"])
    desk.click("btn-choose-folder")
    wait_for(lambda: desk.js("return document.getElementById('dest-label').textContent") == "autre / Dossier",
             what="second folder")
    options = [c["options"] for c in desk.calls("plugin:dialog|open")]
    assert options == [{"directory": True},
                       {"directory": True, "defaultPath": "/home/me/Client/Pièces"},
                       {"directory": True, "defaultPath": "/home/me/Client/Pièces"}]


def test_picked_files_are_numbered_from_the_next_number_in_dialog_order(desk):
    desk.choose_folder("/dest")
    desk.set_field("piece-number", "5")
    desk.pick(["/src/C.pdf", "/src/A.pdf", "/src/B.pdf"], expect_rows=3)
    assert desk.rows() == [("n°005", "C.pdf"), ("n°006", "A.pdf"), ("n°007", "B.pdf")]
    assert desk.js("return localStorage.getItem('vlr_last_source_dir')") == "/src"
    assert desk.shown("pieces-bar") and desk.shown("resize-handle") and not desk.shown("drop-zone")
    assert desk.js("return document.getElementById('btn-stamp').disabled") is False
    assert desk.js("return document.querySelector('.file-list-item.active .file-item-name').textContent") == "C.pdf"
    # The next pick starts in the folder of the last one, from the toolbar.
    desk.pick(["seul.pdf"])
    wait_for(lambda: len(desk.calls("plugin:dialog|open")) == 3, what="file dialog")
    assert desk.calls("plugin:dialog|open")[-1]["options"] == {
        "multiple": True, "filters": [{"name": "PDF", "extensions": ["pdf"]}], "defaultPath": "/src"}
    # A path without a separator leaves no starting folder for the next dialog.
    wait_for(lambda: desk.js("return localStorage.getItem('vlr_last_source_dir')") == "", what="empty folder")
    desk.pick(None)
    wait_for(lambda: len(desk.calls("plugin:dialog|open")) == 4, what="file dialog")
    assert "defaultPath" not in desk.calls("plugin:dialog|open")[-1]["options"]
    # Changing the next number renumbers the rows.
    desk.set_field("piece-number", "1234")
    assert [n for n, _ in desk.rows()] == ["n°1234", "n°1235", "n°1236"]


def test_files_that_cannot_be_added_are_named_with_their_reasons(desk, tmp_path):
    src = tmp_path / "src.pdf"
    src.write_bytes(PDF)
    protected = tmp_path / "protected.pdf"
    subprocess.run(["qpdf", "--encrypt", "secret", "owner", "256", "--", str(src), str(protected)], check=True)
    desk.put("/src/notes.pdf", b"ce n'est pas un PDF")
    desk.put("/src/vide.pdf", b"")
    desk.put("/src/coupé.pdf", PDF[: len(PDF) // 2])
    desk.put("/src/protégé.pdf", protected.read_bytes())
    # Told by the host's kind of failure, whatever its text says.
    for name, kind, text in [("verrouillé.pdf", "denied", "Permission non accordée"),
                             ("hors.pdf", "forbidden", "forbidden path: /src/hors.pdf"),
                             ("dossier.pdf", "not-a-file", "Est un dossier"),
                             ("rayé.pdf", "io", "No such file or directory")]:
        desk.put(f"/src/{name}", PDF)
        desk.fail_read(f"/src/{name}", kind, text)
    desk.choose_folder("/dest")
    desk.pick(["/src/A.pdf", "/src/absent.pdf", "/src/notes.pdf", "/src/vide.pdf", "/src/coupé.pdf",
               "/src/protégé.pdf", "/src/verrouillé.pdf", "/src/hors.pdf", "/src/dossier.pdf", "/src/rayé.pdf",
               "/src/B.pdf"], expect_rows=2)
    assert desk.rows() == [("n°001", "A.pdf"), ("n°002", "B.pdf")]
    wait_for(desk.banner, what="banner")
    assert desk.banner() == "\n".join([
        "9 fichiers non ajoutés :", "absent.pdf : introuvable", "notes.pdf : pas un PDF",
        "vide.pdf : fichier vide", "coupé.pdf : fichier endommagé (incomplet)",
        "protégé.pdf : protégé par mot de passe", "verrouillé.pdf : accès refusé", "hors.pdf : accès refusé",
        "dossier.pdf : pas un fichier", "rayé.pdf : illisible"])


def test_one_file_shows_no_list_panel(desk):
    desk.choose_folder("/dest")
    desk.pick(["/src/A.pdf"])
    wait_for(lambda: desk.shown("toolbar"), what="viewer")
    wait_for(lambda: desk.js("return document.getElementById('page-info').textContent") == "1 / 5", what="page")
    assert not desk.shown("pieces-bar") and not desk.shown("resize-handle") and not desk.shown("drop-zone")


def drop_notice(desk, kind, paths=None):
    desk.js("""
        const [kind, paths] = arguments;
        const listen = window.fakeHostCalls.find(c => c.address === 'plugin:event|listen' && c.args.event === 'velorin://drag-' + kind);
        window.fakeHostCallbacks.get(listen.args.handler)({event: listen.args.event, id: 1,
            payload: {paths: paths || [], position: {x: 10, y: 20}}});""", kind, paths)


def test_a_window_drop_adds_pdf_paths_in_any_case(desk):
    desk.put("/src/Acte.PDF", PDF)
    desk.choose_folder("/dest")
    drop_notice(desk, "enter", ["/src/Acte.PDF"])
    assert "dragover" not in desk.js("return document.getElementById('drop-zone').className")
    drop_notice(desk, "over")
    assert "dragover" in desk.js("return document.getElementById('drop-zone').className")
    drop_notice(desk, "leave")
    assert "dragover" not in desk.js("return document.getElementById('drop-zone').className")
    drop_notice(desk, "over")
    drop_notice(desk, "drop", ["/src/Acte.PDF", "/src/notes.txt", "/src/B.pdf"])
    wait_for(lambda: len(desk.rows()) == 2, what="two rows")
    assert desk.rows() == [("n°001", "Acte.PDF"), ("n°002", "B.pdf")]
    assert "dragover" not in desk.js("return document.getElementById('drop-zone').className")
    assert [c["path"] for c in desk.calls("plugin:fs|read_file")] == ["/src/Acte.PDF", "/src/B.pdf"]


def order(desk):
    return [name[0] for _, name in desk.rows()]


def drag_row(desk, src, target, lower):
    d = desk.page.driver
    handle = d.find_elements("css selector", "#file-list-items .drag-handle")[src]
    row = d.find_elements("css selector", "#file-list-items .file-list-item")[target]
    h = row.size["height"]
    # Released to the right of the list, at the height of the target row.
    dy = int(h * 0.3) if lower else -int(h * 0.3)
    ActionChains(d).click_and_hold(handle).move_to_element_with_offset(row, 40, dy // 2).pause(0.1) \
        .move_to_element_with_offset(row, 500, dy).pause(0.1).release().perform()


def test_reordering_selecting_and_removing(desk):
    desk.choose_folder("/dest")
    desk.pick([f"/src/{n}.pdf" for n in "ABCD"], expect_rows=4)
    drag_row(desk, 0, 2, lower=True)
    wait_for(lambda: order(desk) == list("BCAD"), what="A below C")
    assert [n for n, _ in desk.rows()] == ["n°001", "n°002", "n°003", "n°004"]
    # The active file stays active through the move.
    assert desk.js("return document.querySelector('.file-list-item.active .file-item-name').textContent") == "A.pdf"
    assert desk.js("return document.querySelectorAll('.drag-ghost, .drop-above, .drop-below, .dragging-item').length") == 0
    drag_row(desk, 3, 0, lower=False)
    wait_for(lambda: order(desk) == list("DBCA"), what="D above B")
    drag_row(desk, 1, 1, lower=True)
    assert order(desk) == list("DBCA")

    # Select C, turn a page, then remove another file: C stays on its page.
    desk.page.driver.find_elements("css selector", ".file-list-item .file-item-name")[2].click()
    desk.click("btn-next")
    wait_for(lambda: desk.js("return document.getElementById('page-info').textContent") == "2 / 5", what="page 2")
    desk.page.driver.find_elements("css selector", ".file-item-remove")[0].click()
    assert desk.rows() == [("n°001", "B.pdf"), ("n°002", "C.pdf"), ("n°003", "A.pdf")]
    assert desk.js("return document.querySelector('.file-list-item.active .file-item-name').textContent") == "C.pdf"
    wait_for(lambda: desk.js("return document.getElementById('page-info').textContent") == "2 / 5", what="still page 2")
    # Removing the active file shows the first one from page 1.
    desk.page.driver.find_elements("css selector", ".file-item-remove")[1].click()
    assert desk.rows() == [("n°001", "B.pdf"), ("n°002", "A.pdf")]
    assert desk.js("return document.querySelector('.file-list-item.active .file-item-name').textContent") == "B.pdf"
    wait_for(lambda: desk.js("return document.getElementById('page-info').textContent") == "1 / 5", what="page 1")
    # Back to one file: no list panel; to none: the drop view.
    desk.page.driver.find_elements("css selector", ".file-item-remove")[0].click()
    assert not desk.shown("pieces-bar") and not desk.shown("resize-handle") and desk.shown("toolbar")
    assert desk.js("return document.getElementById('btn-stamp').disabled") is False


def test_names_are_shown_as_text(desk):
    name = '<img src=x onerror="window.__owned=1">.pdf'
    desk.put(f"/src/{name}", PDF)
    desk.choose_folder("/dest")
    desk.pick([f"/src/{name}", "/src/A.pdf"], expect_rows=2)
    assert desk.rows()[0] == ("n°001", name)
    assert desk.js("return document.querySelector('.file-item-name').title") == name
    assert desk.js("return window.__owned === undefined && document.querySelectorAll('#file-list-items img').length === 0")


def test_without_the_host_the_drop_zone_takes_exactly_pdf_names(page):
    page.open(storage={"vlr_last_dest_dir": "/restauré/Pièces"})
    assert page.js("return typeof hostBridge") == "undefined"
    page.driver.find_element("id", "btn-choose-folder").click()
    assert page.js("return document.getElementById('dest-label').textContent") == "restauré / Pièces"
    page.js("""
        const bytes = Uint8Array.from(atob(arguments[0]), c => c.charCodeAt(0));
        const files = ['a.pdf', 'b.PDF', 'c.txt', 'd.pdf'].map(n => new File([bytes], n));
        const zone = document.getElementById('drop-zone');
        zone.dispatchEvent(new Event('dragover', {cancelable: true}));
        window.__lit = zone.classList.contains('dragover');
        const drop = new Event('drop', {cancelable: true});
        Object.defineProperty(drop, 'dataTransfer', {value: {files}});
        zone.dispatchEvent(drop);
        window.__dropPrevented = drop.defaultPrevented;""", __import__("base64").b64encode(PDF).decode())
    wait_for(lambda: page.js("return document.querySelectorAll('.file-list-item').length") == 2, what="two rows")
    names = page.js("return Array.from(document.querySelectorAll('.file-item-name'), e => e.textContent)")
    assert names == ["a.pdf", "d.pdf"]
    assert page.js("return window.__lit && window.__dropPrevented") is True
    assert "dragover" not in page.js("return document.getElementById('drop-zone').className")
