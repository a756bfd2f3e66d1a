"""The host's life in the real program: an exit asked by the page, a web process that is
lost under it, and a close while the start-up update check waits on the network."""

import os
import signal
import socket
import subprocess
import threading
import time

import pytest
from selenium import webdriver

from conftest import VELORIN, closed_within, find_window, wait_for_page
from test_files import pick_folder
from test_startup import red_pixels


@pytest.fixture
def logged_driver(home, monkeypatch, tmp_path):
    """A driven program whose standard error goes to a file of the test."""
    log = tmp_path / "stderr.log"
    wrapper = tmp_path / "velorin-logged"
    wrapper.write_text(f'#!/bin/sh\nexec "{VELORIN}" "$@" 2>>"{log}"\n')
    wrapper.chmod(0o755)
    for key, value in home.env.items():
        monkeypatch.setenv(key, value)
    options = webdriver.WebKitGTKOptions()
    options.binary_location = str(wrapper)
    options.add_argument("--automation")
    options.set_capability("browserName", "velorin")
    d = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options)
    d.set_script_timeout(20)
    wait_for_page(d)
    yield d, log
    try:
        d.quit()
    except Exception:  # the program may already have ended
        pass


def velorin_pid() -> int:
    window = find_window("Velorin")
    return int(subprocess.run(["xdotool", "getwindowpid", str(window)], capture_output=True,
                              text=True, check=True).stdout)


def web_process_of(pid: int) -> int:
    found = subprocess.run(["pgrep", "-P", str(pid), "-f", "WebKitWebProcess"], capture_output=True, text=True)
    return int(found.stdout.split()[0])


def gone(pid: int, timeout: float = 20) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if subprocess.run(["kill", "-0", str(pid)], capture_output=True).returncode != 0:
            return True
        time.sleep(0.1)
    return False


def test_an_exit_asked_by_the_page_ends_the_program_without_complaint(logged_driver):
    driver, log = logged_driver
    pid = velorin_pid()
    # Asked after the script has answered: an exit within the script's turn can end the
    # program before the driver hears back.
    driver.execute_script(
        "setTimeout(() => hostBridge.core.invoke('plugin:process|exit', {code: 0}), 300); return true;")
    assert gone(pid)
    assert "CRITICAL" not in log.read_text(), log.read_text()


def test_a_lost_web_process_brings_the_page_back_once_then_says_so_natively(launch):
    app = launch()
    window = find_window("Velorin", pid=app.proc.pid)
    time.sleep(2)
    lost = web_process_of(app.proc.pid)
    assert red_pixels(window) < 50, "nothing red before"
    subprocess.run(["kill", "-KILL", str(lost)], check=True)
    # The page comes back in a new web process and shows its red banner.
    deadline = time.monotonic() + 20
    while red_pixels(window) < 2000:
        assert time.monotonic() < deadline, "no banner after the loss"
        time.sleep(0.2)
    again = web_process_of(app.proc.pid)
    assert again != lost
    # Lost again at once: no loop of loads, a native notice instead, and the program stays up.
    subprocess.run(["kill", "-KILL", str(again)], check=True)
    find_window("Velorin : page arrêtée", pid=app.proc.pid)
    time.sleep(1)
    assert app.proc.poll() is None
    assert app.close(window)[0] == 0


@pytest.fixture
def unanswering_dns():
    """A name server on a loopback address that takes every question and answers none."""
    address = "127.0.0.77"
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        udp.bind((address, 53))
    except PermissionError:
        pytest.skip("a name server needs port 53 (the tests run as root)")
    done = threading.Event()

    def swallow():
        udp.settimeout(0.2)
        while not done.is_set():
            try:
                udp.recvfrom(4096)
            except socket.timeout:
                pass

    thread = threading.Thread(target=swallow, daemon=True)
    thread.start()
    yield address
    done.set()
    thread.join()
    udp.close()


def test_a_close_does_not_wait_for_a_name_server_that_never_answers(home, tmp_path, unanswering_dns):
    if os.geteuid() != 0:
        pytest.skip("the program's own name server needs a mount namespace (the tests run as root)")
    resolv = tmp_path / "resolv.conf"
    resolv.write_text(f"nameserver {unanswering_dns}\n")
    env = dict(home.env, RES_OPTIONS="timeout:25 attempts:1")
    # The start-up update check looks its server's name up there and waits 25 s for nothing.
    proc = subprocess.Popen(
        ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$1"',
         str(resolv), VELORIN], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        window = find_window("Velorin", pid=proc.pid)
        time.sleep(3)
        # Without the fix the close waits for the look-up's end (the 15 s connect limit).
        if not closed_within(window, proc.pid, 8):
            pytest.fail("the program still runs 8 s after its window was closed")
        proc.wait(timeout=5)
        assert proc.returncode == 0, proc.stderr.read().decode(errors="replace")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def start_a_large_write(driver, target, size=400 << 20):
    """Starts the page writing `size` bytes to `target` and leaves it under way."""
    driver.execute_script("""
        window.__written = undefined;
        hostBridge.core.invoke('plugin:fs|write_file', new Uint8Array(arguments[1]).fill(37),
            {headers: {path: encodeURIComponent(arguments[0]), options: JSON.stringify({createNew: true})}})
          .then(() => { window.__written = 'ok'; }, e => { window.__written = String(e); });""",
                          str(target), size)


def temporary_files(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(".velorin-write-"))


def caught_mid_write(folder, listed, timeout=20):
    """Waits until the write's temporary file exists and is listed in the data folder."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        temps = temporary_files(folder)
        if temps and listed.exists() and temps[0].encode() in listed.read_bytes():
            return temps[0]
        time.sleep(0.005)
    raise AssertionError(f"the write was not caught under way: {temporary_files(folder)}")


@pytest.mark.parametrize("end", ["SIGTERM", "SIGKILL"])
def test_a_write_cut_short_leaves_no_temporary_file_and_no_half_document(driver_for, home, tmp_path, end):
    folder = tmp_path / "Pieces"
    folder.mkdir()
    target = folder / "Piece 001.pdf"
    listed = home.storage / "pending-writes"
    driver = driver_for()
    wait_for_page(driver)
    assert pick_folder(driver, folder) == str(folder)
    pid = velorin_pid()
    start_a_large_write(driver, target)
    temp = caught_mid_write(folder, listed)
    os.kill(pid, getattr(signal, end))
    assert gone(pid, 10), f"the program still runs 10 s after {end}"
    assert not target.exists() or target.stat().st_size == 400 << 20, "a half-written document"
    if end == "SIGTERM":
        # Ended as a close ends it: its own temporary file removed on the way out (the list
        # may still name it if the exit came first: the next run finds nothing to remove).
        assert temporary_files(folder) == []
        return
    # Killed: nothing could be done on the way out; the next run's first call removes it.
    assert temporary_files(folder) == [temp]
    again = driver_for()
    wait_for_page(again)
    again.execute_script("hostBridge.core.invoke('plugin:fs|exists', {path: arguments[0]})", str(target))
    deadline = time.monotonic() + 10
    while temporary_files(folder) and time.monotonic() < deadline:
        time.sleep(0.1)
    assert temporary_files(folder) == []
    assert listed.read_bytes() == b""
