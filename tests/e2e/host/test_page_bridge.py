"""What every page of the main window gets, and where its navigations and new windows go."""

import shutil
import time

from selenium.webdriver.common.by import By

from conftest import fetch_async, reload_page, wait_for_page

SERVICES = ["dialog", "fs", "opener", "process", "shell", "updater"]
NAMESPACES = ["app", "core", "dpi", "event", "image", "menu", "mocks", "path", "tray",
              "webview", "webviewWindow", "window"]

DESCRIBE = """
    const out = {type: typeof hostBridge, namespaces: {}, services: {}};
    for (const n of arguments[0]) out.namespaces[n] = typeof hostBridge[n];
    for (const s of arguments[1]) {
        const d = Object.getOwnPropertyDescriptor(hostBridge, s);
        out.services[s] = d && {writable: d.writable, enumerable: d.enumerable,
                                configurable: d.configurable, type: typeof d.value};
    }
    out.writable = Object.getOwnPropertyDescriptor(window, "hostBridge").writable;
    return out;
"""


def describe(driver):
    return driver.execute_script(DESCRIBE, NAMESPACES, SERVICES)


def test_bridge_and_services_exist_fixed_and_again_after_reload(driver):
    for attempt in range(2):
        got = describe(driver)
        assert got["type"] == "object"
        assert got["writable"] is True, "hostBridge itself is an ordinary global"
        assert got["namespaces"] == {n: "object" for n in NAMESPACES}
        for s in SERVICES:
            assert got["services"][s] == {"writable": False, "enumerable": False,
                                          "configurable": False, "type": "object"}, s
        # Services cannot be replaced or deleted.
        assert driver.execute_script("""
            const before = hostBridge.fs;
            hostBridge.fs = 1; delete hostBridge.fs;
            return hostBridge.fs === before && !Object.keys(hostBridge).includes("fs");""")
        reload_page(driver)


def test_app_queries_answer_through_the_bridge(driver):
    got = fetch_async(driver, """
        const c = hostBridge.core;
        return [await c.invoke("plugin:app|name"), await c.invoke("plugin:app|version"),
                await c.invoke("plugin:app|identifier")];""")
    assert got == ["Velorin", "2.1.2", "fr.marvessa.velorin"]


def test_navigation_outside_the_page_origin_is_refused(driver, home):
    start = driver.current_url
    driver.execute_script("location.href = 'https://example.invalid/elsewhere'")
    time.sleep(1)
    assert driver.current_url == start
    # A subframe cannot leave the origin either.
    driver.execute_script("""
        const f = document.createElement('iframe'); f.id = 'probe';
        f.src = 'https://example.invalid/frame'; document.body.append(f);""")
    time.sleep(1)
    assert driver.execute_script(
        "try { return document.getElementById('probe').contentWindow.location.href; }"
        " catch (e) { return 'cross-origin'; }") in ("about:blank", "")
    assert home.opened(wait=0.5) == []


def click_new_window(driver, how: str, address: str):
    driver.execute_script("""
        const [how, address] = arguments;
        const b = document.createElement(how === 'link' ? 'a' : 'button');
        b.id = 'probe-' + how; b.textContent = 'ouvrir';
        b.style = 'position:fixed;top:0;left:0;z-index:99999;padding:20px;background:#fff';
        if (how === 'link') { b.href = address; b.target = '_blank'; }
        else b.onclick = () => window.open(address, '_blank');
        document.body.append(b);""", how, address)
    driver.find_element(By.ID, f"probe-{how}").click()


def test_window_open_reaches_the_default_handler_and_no_window_opens(driver, home):
    start = driver.current_url
    click_new_window(driver, "button", "https://example.invalid/telechargement")
    assert home.opened() == ["https://example.invalid/telechargement"]
    assert len(driver.window_handles) == 1
    assert driver.current_url == start


def test_window_open_of_another_scheme_opens_nothing(driver, home):
    click_new_window(driver, "button", "ftp://example.invalid/file")
    time.sleep(1)
    assert home.opened(wait=0.5) == []
    assert len(driver.window_handles) == 1


def test_local_storage_survives_a_restart_and_goes_with_its_folder(driver_for, home):
    first = driver_for()
    wait_for_page(first)
    first.execute_script("localStorage.setItem('vlr_probe', 'Pièce n°7')")
    first.quit()
    assert home.storage.is_dir()
    second = driver_for()
    wait_for_page(second)
    assert second.execute_script("return localStorage.getItem('vlr_probe')") == "Pièce n°7"
    second.quit()
    shutil.rmtree(home.storage)
    third = driver_for()
    wait_for_page(third)
    assert third.execute_script("return localStorage.getItem('vlr_probe')") is None
    assert home.storage.is_dir(), "the folder is made again"


def test_bridge_is_there_before_a_document_runs_its_own_scripts(driver):
    # A document of the page's own (a blob address) records what its first script sees; the
    # script is a blob of the page too, as the page's policy allows no inline scripts.
    driver.execute_script("""
        const probe = URL.createObjectURL(new Blob(['document.title = '
            + '[typeof hostBridge, typeof hostBridge?.fs, typeof hostBridge?.updater].join(",")'],
            {type: 'text/javascript'}));
        const html = '<!DOCTYPE html><meta charset="UTF-8"><script src="' + probe + '"></'
            + 'script>';
        location.href = URL.createObjectURL(new Blob([html], {type: 'text/html'}));""")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and not driver.title.startswith("object"):
        time.sleep(0.1)
    assert driver.title == "object,object,object"


def test_a_blank_link_opens_in_the_default_handler_through_the_shell(driver, home):
    start = driver.current_url
    click_new_window(driver, "link", "https://example.invalid/modele.pdf")
    assert home.opened() == ["https://example.invalid/modele.pdf"]
    assert len(driver.window_handles) == 1
    assert driver.current_url == start


def test_calls_are_checked_against_the_permission_table(driver):
    got = fetch_async(driver, """
        const c = hostBridge.core, out = {};
        for (const a of ['plugin:fs|copy_file', 'plugin:tray|new', 'plugin:window|set_title',
                         'plugin:fs|read_file']) {
            try { await c.invoke(a, {path: '/etc/hostname'}); out[a] = 'ok'; }
            catch (e) { out[a] = String(e); }
        }
        return out;""")
    assert got == {
        "plugin:fs|copy_file": "Command plugin:fs|copy_file not allowed by ACL",
        "plugin:tray|new": "plugin tray not found",
        "plugin:window|set_title": "Command plugin:window|set_title not allowed by ACL",
        "plugin:fs|read_file": "forbidden path: /etc/hostname",
    }
