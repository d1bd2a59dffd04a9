#!/usr/bin/env python3
"""Visitors' article pages and the administrator's Articles page while
slow readers hold large pages of the database server
(slow_reader_bench.sh starts the programs, the readers and this script).

  slow_reader_load.py WEB_PORT ADMIN PASSWORD CLASS IDS SECONDS

Visitors: four guests (127.0.0.240-243), each reading
"GetArticle.html?id=<one of IDS>" (the article fragment the ask page opens)
every 0.5 s (or at once after a page that took longer). The administrator: logged in through the login page
from 127.0.0.251, reading "Articles.html?id=CLASS" (20 rows) every
0.5 s. Prints each one's pages read, failed (not 200, or without the
article), p50, p99 and max. A measurement: it never fails on a figure.
"""
import random
import sys
import threading
import time

from login_guess_load import Visitor, digest, percentile


def line(what, times):
    failed = sum(1 for t in times if t == float("inf"))
    good = [t for t in times if t != float("inf")]
    return (f"{what}: {len(times)} read ({failed} failed), p50 {percentile(times, 0.5):.2f} s, "
            f"p99 {percentile(times, 0.99):.2f} s, max {max(good, default=0):.2f} s")


def main():
    port, admin, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    group = int(sys.argv[4])
    ids = [int(i) for i in sys.argv[5].split(",") if i]
    seconds = float(sys.argv[6])
    stop = time.perf_counter() + seconds
    lock = threading.Lock()
    guests, admins = [], []

    def read(visitor, path, pause, into):
        """Reads the page (path() gives each one's) until the end, a page
        at least every `pause` seconds; a page not 200 or without an
        article counts as failed."""
        while time.perf_counter() < stop:
            start = time.perf_counter()
            status, page = visitor.request("GET", path())
            took = time.perf_counter() - start
            with lock:
                into.append(took if status == 200 and b"large article number" in page
                            else float("inf"))
            time.sleep(max(0.0, pause - took))

    def guest(index):
        chooser = random.Random(index)
        read(Visitor(port, f"127.0.0.{240 + index}"),
             lambda: f"/GetArticle.html?id={chooser.choice(ids)}", 0.5, guests)

    def administrator():
        visitor = Visitor(port, "127.0.0.251")
        status, _, _ = visitor.login(admin, digest(password))
        if status != 301:
            print(f"the administrator's login answered {status}")
        read(visitor, lambda: f"/Articles.html?id={group}", 0.5, admins)

    threads = [threading.Thread(target=guest, args=(i,)) for i in range(4)]
    threads.append(threading.Thread(target=administrator))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(line("visitors' GetArticle.html", guests))
    print(line("the administrator's Articles.html", admins))


if __name__ == "__main__":
    main()
