"""The real program started for a benchmark: its own user folders, a window manager, and a
WebKitWebDriver session that drives it."""

import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests/e2e/host"))

from conftest import Home  # noqa: E402
from selenium import webdriver  # noqa: E402


def start(work: pathlib.Path):
    """Answers the window manager's process and the driver; quit and terminate them after."""
    home = Home(work / "home")
    for k, v in home.env.items():
        os.environ[k] = v
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    options = webdriver.WebKitGTKOptions()
    options.binary_location = os.environ.get("VELORIN_BIN", str(HERE.parent / "build/default/host/velorin"))
    options.add_argument("--automation")
    options.set_capability("browserName", "velorin")
    driver = webdriver.WebKitGTK(executable_path="/usr/bin/WebKitWebDriver", options=options)
    driver.set_script_timeout(300)
    return wm, driver
