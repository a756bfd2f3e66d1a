"""Real clicks on links: which service, if any, takes them."""

import pytest
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

SHELL = "plugin:shell|open"
OPENER = "plugin:opener|open_url"

# (element, keys held, expected calls, whether the click was taken from the web view)
CASES = [
    ("blank-https", [], [(SHELL, {"path": "https://example.org/a"})], True),
    ("nested-span", [], [(SHELL, {"path": "https://example.org/e"})], True),
    ("blank-mailto", [], [(SHELL, {"path": "mailto:ab@example.org"})], True),
    ("plain-https", [Keys.CONTROL], [(OPENER, {"url": "https://example.org/b"})], True),
    ("plain-https", [Keys.SHIFT], [(OPENER, {"url": "https://example.org/b"})], True),
    ("plain-tel", [Keys.CONTROL], [(OPENER, {"url": "tel:+33123456789"})], True),
    ("plain-https", [], [], False),
    ("plain-https", [Keys.CONTROL, Keys.ALT], [], False),
    ("plain-https", [Keys.CONTROL, Keys.META], [], False),
    ("blank-https", [Keys.ALT], [], False),
    ("blank-https", [Keys.META], [], False),
    ("blank-ftp", [], [], False),
    ("plain-ftp", [Keys.CONTROL], [], False),
    ("no-href", [], [], False),
]


def click(driver, element_id, keys):
    element = driver.find_element("id", element_id)
    actions = ActionChains(driver)
    for key in keys:
        actions.key_down(key)
    actions.click(element)
    for key in reversed(keys):
        actions.key_up(key)
    actions.perform()


@pytest.mark.parametrize(
    "element,keys,expected,taken",
    CASES,
    ids=[f"{c[0]}-{'+'.join(repr(k) for k in c[1]) or 'plain'}" for c in CASES],
)
def test_link_click(page, element, keys, expected, taken):
    page.load()
    click(page.driver, element, keys)
    result = page.run(
        # Let a call made on the click reach the recorder.
        "await new Promise((r) => setTimeout(r, 20));"
        "return { clicks: window.__clicks, errors: window.__errors, url: location.pathname };"
    )
    assert result["errors"] == []
    assert result["url"] == "/harness.html"
    assert [(c["address"], c["args"]) for c in page.calls()] == expected
    assert result["clicks"] == [{"prevented": taken}]


def test_click_the_page_handled_itself_is_left_alone(page):
    page.load()
    page.run(
        """
        const link = document.getElementById("blank-https");
        link.addEventListener("click", (event) => event.preventDefault());
        """
    )
    click(page.driver, "blank-https", [Keys.CONTROL])
    assert page.calls() == []
