"""The green success notice and the red error banner."""

from conftest import wait_for


def times(h):
    return h.call("return h.noticeTimes();")


def banners(h):
    return h.js("return [...document.querySelectorAll('.error-banner')].map((e) => [e.id, e.textContent])")


def test_a_new_banner_takes_the_place_of_the_standing_one(harness):
    harness.call("h.notices.showErrorBanner('premier'); h.notices.showErrorBanner('second');")
    assert banners(harness) == [["error-banner", "second"]]
    style = harness.js(
        "const s = getComputedStyle(document.getElementById('error-banner'));"
        "return [s.position, s.bottom, s.backgroundColor, s.maxWidth, s.textAlign, s.zIndex];"
    )
    assert style == ["fixed", "80px", "rgb(239, 68, 68)", "400px", "center", "999"]
    # The first one's timer does not take the second away early.
    wait_for(lambda: harness.js("return !document.getElementById('error-banner')"), timeout=8, what="banner gone")
    # The first was gone before the page drew again: the log sees the second only.
    (second,) = times(harness)
    assert second["text"] == "second"
    assert 3900 <= second["removed"] - second["added"] <= 4600


def test_a_banner_of_several_lines_stays_a_second_more_per_line(harness):
    harness.call("h.notices.showErrorBanner(args[0]);", "1 fichier non tamponné :\nb.pdf : introuvable\nc.pdf : pas un PDF")
    wait_for(lambda: harness.js("return !document.getElementById('error-banner')"), timeout=10, what="banner gone")
    (entry,) = times(harness)
    assert 5900 <= entry["removed"] - entry["added"] <= 6600, entry


def test_a_banner_can_be_closed_and_one_that_stays_comes_back_after_a_newer_one(harness):
    harness.call("h.notices.showErrorBanner('compte rendu', {untilClosed: true});")
    close = harness.driver.find_element("css selector", "#error-banner .banner-close")
    assert [close.get_attribute("title"), close.get_attribute("aria-label")] == ["Fermer", "Fermer"]
    # It outlasts a timed banner's time.
    harness.call("await new Promise((r) => setTimeout(r, 4500));")
    assert banners(harness) == [["error-banner", "compte rendu"]]
    # A newer banner puts it aside; once that one goes, it is back.
    harness.call("h.notices.showErrorBanner('refus');")
    assert banners(harness) == [["error-banner", "refus"]]
    harness.driver.find_element("css selector", "#error-banner .banner-close").click()
    assert banners(harness) == [["error-banner", "compte rendu"]]
    harness.driver.find_element("css selector", "#error-banner .banner-close").click()
    assert banners(harness) == []
    # Closed, it stays closed, and the next banner shows alone.
    harness.call("h.notices.showErrorBanner('troisième');")
    assert banners(harness) == [["error-banner", "troisième"]]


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
        # The banner's one element is its close button.
        children = harness.js(f"return [...{el}.children].map((c) => c.className)")
        assert children == ([] if kind == "toast" else ["banner-close"]), kind
        assert harness.js(f"return {el}.textContent") == text, kind
        assert harness.js(f"return {el}.querySelector('img, b')") is None, kind
    harness.call("await new Promise((r) => setTimeout(r, 100));")
    assert harness.js("return window.injected === undefined")
