"""The green success notice and the red error banner."""

from conftest import wait_for


def times(h):
    return h.call("return h.noticeTimes();")


def test_second_banner_dropped_third_shown_after_the_first_has_gone(harness):
    harness.call("h.notices.showErrorBanner('premier'); h.notices.showErrorBanner('second');")
    shown = harness.js("return [...document.querySelectorAll('#error-banner')].map((e) => e.textContent)")
    assert shown == ["premier"]
    style = harness.js(
        "const s = getComputedStyle(document.getElementById('error-banner'));"
        "return [s.position, s.bottom, s.backgroundColor, s.maxWidth, s.textAlign, s.zIndex];"
    )
    assert style == ["fixed", "80px", "rgb(239, 68, 68)", "400px", "center", "999"]
    wait_for(lambda: harness.js("return !document.getElementById('error-banner')"), timeout=8, what="banner gone")
    harness.call("h.notices.showErrorBanner('troisième');")
    assert harness.js("return document.getElementById('error-banner').textContent") == "troisième"
    log = times(harness)
    first = next(e for e in log if e["text"] == "premier")
    assert 3900 <= first["removed"] - first["added"] <= 4600
    assert [e["text"] for e in log] == ["premier", "troisième"]


def test_two_toasts_overlap_and_each_lasts_two_seconds(harness):
    harness.call(
        "h.notices.showSuccessToast('un');"
        "await new Promise((r) => setTimeout(r, 700));"
        "h.notices.showSuccessToast('deux');"
    )
    boxes = harness.js(
        "return [...document.body.children].filter((e) => e.style.position === 'fixed')"
        ".map((e) => { const b = e.getBoundingClientRect(); return [e.textContent, b.bottom, b.left + b.width / 2]; })"
    )
    assert [b[0] for b in boxes] == ["un", "deux"]  # the newest last, so on top
    assert boxes[0][1] == boxes[1][1]
    assert abs(boxes[0][2] - boxes[1][2]) <= 1
    inner = harness.js("return [window.innerWidth, window.innerHeight]")
    assert abs(boxes[0][2] - inner[0] / 2) <= 1 and abs(boxes[0][1] - (inner[1] - 80)) <= 1
    assert harness.js(
        "const s = getComputedStyle([...document.body.children].find((e) => e.textContent === 'un'));"
        "return [s.backgroundColor, s.color, s.zIndex];"
    ) == ["rgb(34, 197, 94)", "rgb(255, 255, 255)", "999"]
    wait_for(lambda: len([e for e in times(harness) if e["removed"]]) == 2, timeout=6, what="toasts gone")
    for entry in times(harness):
        assert 1900 <= entry["removed"] - entry["added"] <= 2600, entry


def test_notice_text_is_never_read_as_markup(harness):
    text = '<img src=x onerror="window.injected = 1"><b>gras</b>'
    harness.call("h.notices.showSuccessToast(args[0]); h.notices.showErrorBanner(args[0]);", text)
    for kind in ("toast", "banner"):
        el = "document.getElementById('error-banner')" if kind == "banner" else \
            "[...document.body.children].find((e) => e.style.position === 'fixed' && !e.id)"
        assert harness.js(f"const e = {el}; return [e.textContent, e.children.length]") == [text, 0], kind
    harness.call("await new Promise((r) => setTimeout(r, 100));")
    assert harness.js("return window.injected === undefined")
