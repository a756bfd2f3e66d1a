#!/usr/bin/python3
"""Throughput of fs read_file and write_file through the real bridge, beside plain file I/O.

Run under an X server:  xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/bridge_throughput.py
Prints the median of several runs for 1 MiB and 20 MiB files, in MB/s.
"""

import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests/e2e/host"))

from conftest import Home  # noqa: E402
from test_files import pick_folder  # noqa: E402
from selenium import webdriver  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "7"))
SIZES = [1 << 20, 20 << 20]

TIMED = """
const [what, path, size, runs] = arguments;
const done = arguments[arguments.length - 1];
(async () => {
  const core = hostBridge.core, times = [];
  const data = new Uint8Array(size);
  for (let i = 0; i < size; i++) data[i] = (i * 31) & 255;
  const headers = {path: encodeURIComponent(path), options: "{}"};
  await core.invoke("plugin:fs|write_file", data, {headers});
  for (let r = 0; r < runs; r++) {
    const t0 = performance.now();
    if (what === "read") {
      const b = await core.invoke("plugin:fs|read_file", {path});
      if (b.byteLength !== size) throw new Error("short read");
    } else {
      await core.invoke("plugin:fs|write_file", data, {headers});
    }
    times.push(performance.now() - t0);
  }
  return times;
})().then(done, e => done(String(e)));
"""


def mbps(size, seconds):
    return size / seconds / 1e6


def plain(path, size, runs):
    data = bytes((i * 31) & 255 for i in range(256)) * (size // 256)
    reads, writes = [], []
    for _ in range(runs):
        t0 = time.perf_counter()
        tmp = path.with_suffix(".tmp")
        with open(tmp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
        writes.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        with open(path, "rb") as f:
            assert len(f.read()) == size
        reads.append(time.perf_counter() - t0)
    return statistics.median(reads), statistics.median(writes)


def main():
    work = pathlib.Path(tempfile.mkdtemp(prefix="velorin-bench-"))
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
    try:
        time.sleep(2)
        folder = work / "files"
        folder.mkdir()
        pick_folder(driver, folder)
        print(f"{'size':>8} {'bridge read':>12} {'bridge write':>13} {'plain read':>11} {'plain write':>12}  (MB/s, median of {RUNS})")
        for size in SIZES:
            path = folder / f"bench-{size}.bin"
            r = driver.execute_async_script(TIMED, "read", str(path), size, RUNS)
            w = driver.execute_async_script(TIMED, "write", str(path), size, RUNS)
            if isinstance(r, str) or isinstance(w, str):
                raise SystemExit(f"bridge call failed: {r if isinstance(r, str) else w}")
            pr, pw = plain(path, size, RUNS)
            print(f"{size >> 20:>6}Mi {mbps(size, statistics.median(r) / 1000):>12.0f} "
                  f"{mbps(size, statistics.median(w) / 1000):>13.0f} {mbps(size, pr):>11.0f} {mbps(size, pw):>12.0f}")
    finally:
        driver.quit()
        wm.terminate()


if __name__ == "__main__":
    main()
