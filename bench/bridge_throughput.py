#!/usr/bin/python3
"""Throughput of fs read_file and write_file through the real bridge, beside plain file I/O.

Run under an X server:  xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/bridge_throughput.py
Prints the median and the best of several runs for 1 MiB, 20 MiB and 200 MiB files, in MB/s
(BENCH_RUNS runs, BENCH_SIZES_MIB="1,20,200"). Sizes above 256 KiB take the bridge's message
path both ways; the best run is the steadier figure on a busy machine.
"""

import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests/e2e/host"))

from test_files import pick_folder  # noqa: E402
import program  # noqa: E402

RUNS = int(os.environ.get("BENCH_RUNS", "7"))
SIZES = [int(n) << 20 for n in os.environ.get("BENCH_SIZES_MIB", "1,20,200").split(",")]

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
    wm, driver = program.start(work)
    try:
        time.sleep(2)
        folder = work / "files"
        folder.mkdir()
        pick_folder(driver, folder)
        print(f"{'size':>8} {'bridge read':>16} {'bridge write':>16} {'plain read':>11} {'plain write':>12}"
              f"  (MB/s, median/best of {RUNS}; plain: median)")
        for size in SIZES:
            path = folder / f"bench-{size}.bin"
            r = driver.execute_async_script(TIMED, "read", str(path), size, RUNS)
            w = driver.execute_async_script(TIMED, "write", str(path), size, RUNS)
            if isinstance(r, str) or isinstance(w, str):
                raise SystemExit(f"bridge call failed: {r if isinstance(r, str) else w}")
            pr, pw = plain(path, size, RUNS)
            def both(times):
                return f"{mbps(size, statistics.median(times) / 1000):.0f}/{mbps(size, min(times) / 1000):.0f}"
            print(f"{size >> 20:>6}Mi {both(r):>16} {both(w):>16} {mbps(size, pr):>11.0f} {mbps(size, pw):>12.0f}")
    finally:
        driver.quit()
        wm.terminate()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
