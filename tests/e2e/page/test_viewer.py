"""The page view: rendering, overlay, zoom, placement, list width, layouts."""

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder

from conftest import wait_for

A4 = "a4-five-pages.pdf"

VIEW = """
const wrap = document.getElementById('canvas-wrap');
return {
  pdf: [h.$('pdf-canvas').width, h.$('pdf-canvas').height],
  stamp: [h.$('stamp-canvas').width, h.$('stamp-canvas').height],
  wrap: [wrap.style.width, wrap.style.height],
  info: h.$('page-info').textContent,
  zoom: h.state.viewState.zoom,
  label: h.$('zoom-label').textContent,
};
"""


def view(h):
    return h.call("h.$ = (id) => document.getElementById(id);" + VIEW)


def page_on_view(h):
    """Which page's bar (page k: a bar at 90k..90k+60 px, rows 150..450) shows."""
    points = [[90 * k + 30, 300] for k in range(1, 6)]
    pixels = h.call("return h.probe('pdf-canvas', args[0]);", points)
    dark = [k + 1 for k, p in enumerate(pixels) if sum(p[:3]) < 100]
    return dark


def test_a4_page_sizes_canvases_and_wrap(harness):
    harness.call("await h.showFixture(args[0]);", A4)
    v = view(harness)
    assert v["pdf"] == [892, 1262] and v["stamp"] == [892, 1262]
    assert v["wrap"] == ["892.92px", "1262.835px"]
    assert v["info"] == "1 / 5"
    assert page_on_view(harness) == [1]
    assert v["zoom"] == 1 and v["label"] == "100%"


def test_rotated_page_is_shown_turned(harness):
    harness.call("await h.showFixture(args[0]);", "a4-rotate-90.pdf")
    v = view(harness)
    assert v["pdf"] == [1262, 892]
    assert v["wrap"] == ["1262.835px", "892.92px"]
    # The bar of page 1 (near the page's top left) now lies along the right edge.
    col = harness.call("return h.probe('pdf-canvas', [[1262 - 300, 90 + 30], [300, 90 + 30]]);")
    assert sum(col[0][:3]) < 100 and sum(col[1][:3]) > 600


def test_page_buttons_and_their_ends(harness):
    harness.call("await h.showFixture(args[0]);", A4)
    d = harness.driver
    d.find_element("id", "btn-prev").click()
    assert harness.js("return window.harness.state.viewState.currentPage") == 1
    for _ in range(6):
        d.find_element("id", "btn-next").click()
    wait_for(lambda: view(harness)["info"] == "5 / 5", what="page 5")
    assert harness.js("return window.harness.state.viewState.currentPage") == 5
    assert page_on_view(harness) == [5]


@pytest.mark.parametrize(
    "clicks,last",
    [(["next"] * 4, 5), (["next", "next", "next", "prev"], 3), (["next", "prev", "next", "next"], 3)],
)
def test_quick_page_turns_end_on_the_last_page_asked_for(harness, clicks, last):
    harness.call("await h.showFixture(args[0]); h.state.viewState.stampPos = {x: 0.5, y: 0.5};", A4)
    # All turns in one go: each starts a render while the previous one runs.
    harness.call(
        "for (const c of args[0]) document.getElementById(c === 'next' ? 'btn-next' : 'btn-prev').click();",
        clicks,
    )
    wait_for(lambda: view(harness)["info"] == f"{last} / 5", what=f"page {last}")
    # Let any late render finish, then check the view still matches.
    harness.call("await new Promise((r) => setTimeout(r, 500));")
    assert view(harness)["info"] == f"{last} / 5"
    assert page_on_view(harness) == [last]
    assert harness.call("return h.ink('stamp-canvas', {x0: 300, x1: 600, y0: 500, y1: 760});")["n"] > 100
    assert not [e for e in harness.call("return h.consoleErrors;") if "could not" in e]


def test_a_page_that_fails_to_load_leaves_a_blank_page_and_the_next_works(harness):
    harness.call(
        "const entry = await h.showFixture(args[0]);"
        "const real = await h.pdfjs.getDocument({url: `/tests/fixtures/pdf/${args[0]}`}).promise;"
        "const broken = {getPage: (n) => n === 2 ? Promise.reject(new Error('broken page')) : real.getPage(n)};"
        "h.viewer.keepShownDocument(entry, {promise: Promise.resolve(broken), destroy: () => real.destroy()});",
        A4,
    )
    harness.driver.find_element("id", "btn-next").click()
    wait_for(lambda: view(harness)["info"] == "2 / 5", what="page 2 attempt")
    pixels = harness.call("return h.probe('pdf-canvas', [[120, 300], [300, 300], [10, 10]]);")
    assert all(p == [255, 255, 255, 255] for p in pixels)
    assert harness.call("return h.ink('stamp-canvas', {x0: 0, x1: 892, y0: 0, y1: 1262});")["n"] == 0
    assert any("page 2 could not be loaded" in e for e in harness.call("return h.consoleErrors;"))
    harness.driver.find_element("id", "btn-next").click()
    wait_for(lambda: view(harness)["info"] == "3 / 5", what="page 3")
    assert page_on_view(harness) == [3]


def test_overlay_radius_and_fills(harness):
    harness.call(
        "await h.showFixture(args[0]); h.state.viewState.stampPos = {x: 0.5, y: 0.5};"
        "h.viewer.redrawStampOverlay();",
        A4,
    )
    row = harness.call("return h.row('stamp-canvas', 631);")
    # The ring as the copy has it: 0.88 of the stamp's square (38 mm: 108 points) at 1.5 pixels a point.
    cx, r = 446, 0.88 * 108 * 1.5 / 2
    dark = [x for x, p in enumerate(row) if p[3] > 128 and sum(p[:3]) < 384]
    assert abs(dark[0] - (cx - r)) <= 2 and abs(dark[-1] - (cx + r)) <= 2
    # Fills on: the ring is opaque white over the page; off: the page shows through.
    assert row[int(cx - 0.81 * r)] == [255, 255, 255, 255]
    harness.call(
        "Object.assign(h.state.stampSettings, {fillOuter: false, fillInner: false, stampSizeMm: 60});"
        "h.viewer.redrawStampOverlay();"
    )
    row = harness.call("return h.row('stamp-canvas', 631);")
    r60 = 0.88 * 170 * 1.5 / 2
    dark = [x for x, p in enumerate(row) if p[3] > 128 and sum(p[:3]) < 384]
    assert abs(dark[0] - (cx - r60)) <= 2
    assert row[int(cx - 0.81 * r60)][3] == 0
    # Without an active file the overlay is empty.
    harness.call("h.state.viewState.activeFile = null; h.viewer.redrawStampOverlay();")
    assert harness.call("return h.ink('stamp-canvas', {x0: 0, x1: 892, y0: 0, y1: 1262});")["n"] == 0


ZOOM_CASES = [
    ("btn-zoom-in", 2.9, 3, "300%"),
    ("btn-zoom-in", 1, 1.25, "125%"),
    ("btn-zoom-out", 0.3, 0.25, "25%"),
    ("btn-zoom-out", 0.25, 0.25, "25%"),
]


def test_zoom_buttons(harness):
    harness.call("await h.showFixture(args[0]);", A4)
    for button, start, end, label in ZOOM_CASES:
        harness.call("h.state.viewState.zoom = args[0];", start)
        harness.driver.find_element("id", button).click()
        v = view(harness)
        assert abs(v["zoom"] - end) < 1e-9 and v["label"] == label, (button, start, v)
        transform = harness.js("return document.getElementById('canvas-wrap').style.transform")
        assert transform == f"scale({v['zoom']})"


WHEEL = """
const ev = new WheelEvent('wheel', {deltaY: args[0], ctrlKey: args[1], metaKey: args[2],
                                    bubbles: true, cancelable: true});
document.getElementById('pdf-viewer').dispatchEvent(ev);
return ev.defaultPrevented;
"""


@pytest.mark.parametrize(
    "start,delta,ctrl,meta,end,label,prevented",
    [
        (1, 120, True, False, 0.88, "88%", True),
        (1, 120, False, True, 0.88, "88%", True),
        (3, -100, True, False, 3, "300%", True),
        (1, 120, False, False, 1, "100%", False),
    ],
)
def test_wheel_zoom(harness, start, delta, ctrl, meta, end, label, prevented):
    harness.call("await h.showFixture(args[0]); h.state.viewState.zoom = args[1]; h.viewer.applyZoom();", A4, start)
    assert harness.call(WHEEL, delta, ctrl, meta) is prevented
    v = view(harness)
    assert abs(v["zoom"] - end) < 1e-9 and v["label"] == label


def test_fit_in_a_narrow_viewer(harness):
    harness.call("await h.showFixture(args[0]);", A4)
    harness.driver.find_element("id", "btn-zoom-fit").click()
    width = harness.js("return document.getElementById('pdf-viewer').clientWidth")
    v = view(harness)
    assert width < 892.92 + 48
    assert abs(v["zoom"] - (width - 48) / 892.92) < 1e-9 and v["zoom"] < 1
    # A wide side list leaves the viewer too narrow for even a quarter.
    harness.call(
        "const bar = document.getElementById('pieces-bar');"
        "bar.style.display = 'flex'; bar.style.width = bar.style.minWidth = '500px';"
    )
    # Read before the fit: a page that no longer needs a vertical scroll bar widens the viewer.
    width = harness.js("return document.getElementById('pdf-viewer').clientWidth")
    harness.driver.find_element("id", "btn-zoom-fit").click()
    v = view(harness)
    assert abs(v["zoom"] - (width - 48) / 892.92) < 1e-9 and v["zoom"] < 0.25
    harness.driver.find_element("id", "btn-zoom-out").click()
    assert view(harness)["zoom"] == 0.25


def press_at_fraction(h, fx, fy, move_to=None):
    box = h.js("const b = document.getElementById('canvas-wrap').getBoundingClientRect();"
               "return [b.left, b.top, b.width, b.height];")
    x, y = box[0] + fx * box[2], box[1] + fy * box[3]
    actions = ActionBuilder(h.driver)
    actions.pointer_action.move_to_location(int(round(x)), int(round(y)))
    actions.pointer_action.pointer_down()
    if move_to:
        mx, my = box[0] + move_to[0] * box[2], box[1] + move_to[1] * box[3]
        actions.pointer_action.move_to_location(int(round(mx)), int(round(my)))
    actions.pointer_action.pointer_up()
    actions.perform()
    return box


@pytest.mark.parametrize("zoom", [1, 0.5])
def test_placement_fractions_at_two_zooms(harness, zoom):
    harness.call("await h.showFixture(args[0]); h.state.viewState.zoom = args[1]; h.viewer.applyZoom();", A4, zoom)
    box = press_at_fraction(harness, 0.3, 0.2)
    assert abs(box[2] - 892.92 * zoom) < 0.5
    pos = harness.js("return window.harness.state.viewState.stampPos")
    tol = 1 / box[2] + 1e-6
    assert abs(pos["x"] - 0.3) <= tol and abs(pos["y"] - 0.2) <= 1 / box[3] + 1e-6
    assert harness.js("return window.harness.state.viewState.dragging") is False
    # Drawn there at once, in stamp-canvas pixels (the zoom scales both canvases).
    cx, cy = int(pos["x"] * 892), int(pos["y"] * 1262)
    assert harness.call(
        "return h.ink('stamp-canvas', {x0: args[0] - 85, x1: args[0] + 85, y0: args[1] - 85, y1: args[1] + 85});",
        cx, cy,
    )["n"] > 100


def test_drag_moves_the_stamp_to_the_release_point(harness):
    harness.call("await h.showFixture(args[0]);", A4)
    press_at_fraction(harness, 0.2, 0.1, move_to=(0.6, 0.3))
    pos = harness.js("return window.harness.state.viewState.stampPos")
    assert abs(pos["x"] - 0.6) < 0.002 and abs(pos["y"] - 0.3) < 0.002
    # Moves without a press do not drag.
    ActionChains(harness.driver).move_by_offset(5, 5).perform()
    assert harness.js("return window.harness.state.viewState.stampPos") == pos


@pytest.mark.parametrize("target_x,width", [(-10000, 180), (10000, 500), (None, 300)])
def test_resize_handle_limits(harness, target_x, width):
    harness.call(
        "await h.showFixture(args[0]);"
        "for (const id of ['pieces-bar', 'resize-handle']) document.getElementById(id).style.display = 'flex';",
        A4,
    )
    handle = harness.driver.find_element("id", "resize-handle")
    left = harness.js("return document.getElementById('content-area').getBoundingClientRect().left")
    inner = harness.js("return window.innerWidth")
    x = {None: left + 300, -10000: 1, 10000: inner - 2}[target_x]
    hb = harness.js("const b = document.getElementById('resize-handle').getBoundingClientRect();"
                    "return [b.left + b.width / 2, b.top + b.height / 2];")
    actions = ActionBuilder(harness.driver)
    actions.pointer_action.move_to_location(int(hb[0]), int(hb[1]))
    actions.pointer_action.pointer_down()
    actions.pointer_action.move_to_location(int(x), int(hb[1]))
    actions.perform()
    assert "dragging" in handle.get_attribute("class")
    actions = ActionBuilder(harness.driver)
    actions.pointer_action.pointer_up()
    actions.perform()
    bar = harness.js("const b = document.getElementById('pieces-bar');"
                     "return [b.style.width, b.style.minWidth, b.getBoundingClientRect().width];")
    if target_x is None:
        assert abs(float(bar[0][:-2]) - width) <= 1
    else:
        assert bar[0] == f"{width}px" and bar[1] == f"{width}px" and abs(bar[2] - width) < 1
    assert "dragging" not in handle.get_attribute("class")


def test_viewer_and_drop_zone_layouts(harness):
    display = ("return ['drop-zone', 'pdf-viewer', 'toolbar', 'content-area', 'pieces-bar']"
               ".map((id) => getComputedStyle(document.getElementById(id)).display);")
    assert harness.js(display) == ["flex", "none", "none", "none", "none"]
    harness.js("window.harness.viewer.showViewer()")
    assert harness.js(display) == ["none", "flex", "flex", "flex", "none"]
    harness.js("document.getElementById('pieces-bar').style.display = 'flex'; window.harness.viewer.showDropZone()")
    assert harness.js(display) == ["flex", "none", "none", "none", "none"]
