"""What the benchmark watches while the program runs a batch: the page's clock and its
freezes, from a script put into the page before the click, and the memory of the program's
processes, read from /proc."""

import os
import threading
import time

# The click on btn-stamp, the end-of-run notice (the toast or the report banner: the first
# element added to the body after the click that speaks of files), and the longest gaps of
# a 16 ms timer and of the animation frames between the two.
WATCH_RUN = """
    const b = window.__bench = {clicked: null, ended: null, notice: null, banner: false,
                                timerGap: 0, frameGap: 0, frames: 0};
    let lastTimer = 0, lastFrame = 0;
    document.getElementById('btn-stamp').addEventListener('click', () => {
        if (b.clicked !== null) return;
        b.clicked = lastTimer = lastFrame = performance.now();
        const timer = () => {
            const now = performance.now();
            b.timerGap = Math.max(b.timerGap, now - lastTimer);
            lastTimer = now;
            if (b.ended === null) setTimeout(timer, 16);
        };
        const frame = () => {
            const now = performance.now();
            b.frameGap = Math.max(b.frameGap, now - lastFrame);
            lastFrame = now;
            b.frames++;
            if (b.ended === null) requestAnimationFrame(frame);
        };
        setTimeout(timer, 16);
        requestAnimationFrame(frame);
    }, true);
    new MutationObserver(records => {
        if (b.clicked === null || b.ended !== null) return;
        for (const r of records) for (const n of r.addedNodes) {
            if (n.nodeType === 1 && /fichier/.test(n.textContent)) {
                b.ended = performance.now();
                b.notice = n.textContent;
                b.banner = n.id === 'error-banner';
                // The gaps still open at the end count too.
                b.timerGap = Math.max(b.timerGap, b.ended - lastTimer);
                return;
            }
        }
    }).observe(document.body, {childList: true});
"""

NAMES = ("velorin", "WebKitWebProces", "WebKitNetworkPr")
PAGE = os.sysconf("SC_PAGE_SIZE")


def children() -> dict[int, list[int]]:
    kids: dict[int, list[int]] = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            with open(f"/proc/{entry.name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        kids.setdefault(ppid, []).append(int(entry.name))
    return kids


def program_pids(root: int) -> list[int]:
    """The program and its web processes among the descendants of `root` (the driver)."""
    kids, found, todo = children(), [], [root]
    while todo:
        pid = todo.pop()
        for child in kids.get(pid, []):
            todo.append(child)
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip() in NAMES:
                        found.append(child)
            except OSError:
                pass
    return found


def rss(pids: list[int]) -> int:
    """Resident bytes of these processes, added up."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/statm") as f:
                total += int(f.read().split()[1]) * PAGE
        except OSError:
            pass
    return total


def settled_rss(root: int, samples: int = 5) -> int:
    """The median of a few readings 50 ms apart."""
    pids = program_pids(root)
    values = []
    for _ in range(samples):
        values.append(rss(pids))
        time.sleep(0.05)
    return sorted(values)[len(values) // 2]


class PeakMemory(threading.Thread):
    """The highest resident total of the program's processes, read every 50 ms."""

    def __init__(self, root: int):
        super().__init__(daemon=True)
        self.root = root
        self.pids = program_pids(root)
        self.peak = rss(self.pids)
        self.halt = threading.Event()

    def run(self):
        n = 0
        while not self.halt.wait(0.05):
            n += 1
            if n % 20 == 0:  # a web process may be started during the run
                self.pids = program_pids(self.root)
            self.peak = max(self.peak, rss(self.pids))

    def stop(self) -> int:
        self.halt.set()
        self.join()
        self.peak = max(self.peak, rss(self.pids))
        return self.peak
