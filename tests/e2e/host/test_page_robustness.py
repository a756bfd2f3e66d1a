"""The stamping page in the real program against what years of use leave behind: stored
presets of the wrong shape, any preset name, long pastes, characters beyond the Basic
Multilingual Plane, the keyboard, and a page wider than its viewer."""

import json
import pathlib
import shutil

import pytest
from selenium.webdriver.common.keys import Keys

from conftest import reload_page
from test_stamping import choose_destination, drop_files, wait

FIXTURES = pathlib.Path(__file__).resolve().parents[2] / "fixtures" / "pdf"


def js(driver, script, *args):
    return driver.execute_script(script, *args)


def restart_page_with_presets(driver, store):
    reload_page(driver, "localStorage.setItem('vlr_presets', arguments[0])", json.dumps(store))
    wait(lambda: js(driver, "return document.getElementById('preset-select').options.length") >= 1,
         "the presets listed")


def shown(driver):
    return js(driver, """
        const $ = id => document.getElementById(id);
        return {
            top: $('text-top').value, size: $('stamp-size').value, sizeLabel: $('stamp-size-label').textContent,
            color: $('stamp-color-hex').value, form: Array.from(document.querySelectorAll('.seg-btn.active'), b => b.dataset.value),
            circle: getComputedStyle($('circle-options')).display, rect: getComputedStyle($('rect-options')).display,
            outer: $('toggle-outer').getAttribute('aria-checked'),
            names: Array.from($('preset-select').options, o => o.value),
        };""")


def test_bad_stored_presets_never_stop_the_start_and_any_name_is_a_name(driver):
    store = {
        "abîmé": {"textTop": 123, "stampSizeMm": 1000, "stampType": "triangle", "color": "abc",
                  "fillOuter": "non"},
        "vide": None,
        "liste": [1, 2],
        "texte": {"textTop": "x" * 5000, "stampSizeMm": "abc"},
        "__proto__": {"textTop": "Maître Proto", "stampSizeMm": 25, "stampType": "rect"},
        "constructor": {"textTop": "Maître Constructeur", "color": "#123456"},
    }
    restart_page_with_presets(driver, store)
    # The first preset is applied at start: its fields of the wrong shape keep the defaults,
    # its size is brought into range, and the rest of the start-up ran.
    got = shown(driver)
    assert got["top"] == "Ilse VORANT"
    assert (got["size"], got["sizeLabel"]) == ("60", "60 mm")
    assert got["color"] == "#000000"
    assert (got["form"], got["circle"], got["rect"]) == (["circle"], "block", "none")
    assert got["outer"] == "true"
    assert got["names"] == list(store)
    # The controls bound after the presets work.
    driver.find_element("css selector", "#acc-apparence .accordion-btn").click()
    js(driver, "document.querySelector(\".font-btn[data-font^=Garamond]\").click()")
    assert js(driver, "return document.querySelector('.font-btn.active').dataset.font").startswith("Garamond")

    select = driver.find_element("id", "preset-select")
    for name, top, form in (("__proto__", "Maître Proto", ["rect"]), ("constructor", "Maître Constructeur", ["rect"]),
                            ("texte", "x" * 200, ["rect"])):
        js(driver, "const s = arguments[0]; s.value = arguments[1]; s.dispatchEvent(new Event('change'));", select, name)
        got = shown(driver)
        assert (got["top"], got["form"]) == (top, form), name

    # Saving under such a name stores it like any other, and deleting removes it.
    driver.find_element("id", "btn-add-preset").click()
    field = driver.find_element("id", "preset-name-input")
    field.send_keys("hasOwnProperty")
    field.send_keys(Keys.RETURN)
    saved = json.loads(js(driver, "return localStorage.getItem('vlr_presets')"))
    assert list(saved) == [*store, "hasOwnProperty"]
    assert saved["hasOwnProperty"]["textTop"] == "x" * 200
    js(driver, "const s = document.getElementById('preset-select'); s.value = '__proto__';")
    driver.find_element("id", "btn-delete-preset").click()
    assert "__proto__" not in json.loads(js(driver, "return localStorage.getItem('vlr_presets')"))


def test_long_pastes_are_cut_and_every_character_is_drawn_whole(driver):
    driver.find_element("css selector", "#acc-texte .accordion-btn").click()
    field = driver.find_element("id", "text-top")
    field.click()
    js(driver, "arguments[0].select(); document.execCommand('insertText', false, 'Ma'.repeat(50000));", field)
    assert len(field.get_attribute("value")) == 200
    # What the ring draws, one fillText a character.
    drawn = js(driver, """
        const calls = [];
        const fill = CanvasRenderingContext2D.prototype.fillText;
        CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
            if (this.canvas.id === 'sidebar-stamp-canvas') calls.push(text);
            return fill.call(this, text, ...rest);
        };
        const f = arguments[0];
        f.select();
        document.execCommand('insertText', false, 'Me 👩‍⚖️ 𝒜é');
        CanvasRenderingContext2D.prototype.fillText = fill;
        return calls;""", field)
    assert field.get_attribute("value") == "Me 👩‍⚖️ 𝒜é"
    ring = ["M", "e", " ", "👩‍⚖️", " ", "𝒜", "é"]
    start = next(i for i in range(len(drawn)) if drawn[i:i + len(ring)] == ring)
    assert drawn[start:start + len(ring)] == ring, drawn


def test_every_fill_switch_is_a_switch_the_keyboard_flips(driver):
    driver.find_element("css selector", "#acc-apparence .accordion-btn").click()
    for form, ids in (("circle", ["toggle-outer", "toggle-inner"]), ("rect", ["toggle-rect"])):
        driver.find_element("css selector", f".seg-btn[data-value='{form}']").click()
        for switch_id in ids:
            switch = driver.find_element("id", switch_id)
            assert switch.get_attribute("role") == "switch"
            assert switch.get_attribute("tabindex") == "0"
            assert switch.get_attribute("aria-checked") == "true"
            switch.send_keys(Keys.SPACE)
            assert switch.get_attribute("aria-checked") == "false", switch_id
            assert js(driver, "return document.activeElement.id") == switch_id
            switch.send_keys(Keys.ENTER)
            assert switch.get_attribute("aria-checked") == "true", switch_id
    # Tab reaches a switch from the control before it.
    driver.find_element("css selector", ".font-btn[data-font*='Times']").send_keys(Keys.TAB)
    assert js(driver, "return document.activeElement.id") == "toggle-rect"


REACH = """
    const viewer = document.getElementById('pdf-viewer');
    const page = document.getElementById('canvas-wrap');
    const at = (left) => {
        viewer.scrollLeft = left;
        const v = viewer.getBoundingClientRect(), p = page.getBoundingClientRect();
        return {left: p.left - v.left, right: v.left + viewer.clientWidth - p.right};
    };
    const start = at(0), end = at(viewer.scrollWidth);
    const p = page.getBoundingClientRect();
    return {zoom: document.getElementById('zoom-label').textContent, start, end,
            spare: viewer.scrollWidth - viewer.clientWidth, width: p.width,
            overflowX: viewer.scrollWidth > viewer.clientWidth, viewerWidth: viewer.clientWidth,
            stampX: 0.78 * p.width};"""


@pytest.mark.parametrize("zooms_in", [0, 2, 8])
def test_the_whole_page_can_be_scrolled_into_view_at_every_zoom(driver, tmp_path, zooms_in):
    dest = tmp_path / "dest"
    dest.mkdir()
    pdf = tmp_path / "Pièce.pdf"
    shutil.copy(FIXTURES / "a4-five-pages.pdf", pdf)
    choose_destination(driver, dest)
    wait(lambda: js(driver, "return document.getElementById('dest-label').textContent") != "Non défini",
         "the folder")
    drop_files([pdf])
    wait(lambda: js(driver, "return document.getElementById('page-info').textContent") == "1 / 5", "the page")
    for _ in range(zooms_in):
        driver.find_element("id", "btn-zoom-in").click()
    r = js(driver, REACH)
    if r["overflowX"]:
        # Scrolled fully left, the page's left edge is in view; fully right, its right edge.
        assert r["start"]["left"] >= 0, r
        assert r["end"]["right"] >= 0, r
        # Nothing to scroll to beyond the page and the viewer's margins.
        assert r["spare"] <= r["width"] + 48 - r["viewerWidth"] + 1, r
    else:
        # Narrower than the viewer: centred, nothing to scroll.
        assert abs(r["start"]["left"] - r["start"]["right"]) <= 16, r
    # The default stamp place (top right) can be brought into view.
    assert r["start"]["left"] + r["stampX"] - r["spare"] <= r["viewerWidth"], r

    driver.find_element("id", "btn-zoom-fit").click()
    fit = js(driver, REACH)
    assert not fit["overflowX"], fit
