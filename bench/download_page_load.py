#!/usr/bin/env python3
"""Whole-tree downloads through the download page, several at once
(download_bench.sh starts the programs and fills the knowledge base).

  download_page_load.py WEB_PORT ADMIN PASSWORD AT_ONCE

The administrator logs in through the login page (127.0.0.251), then
AT_ONCE downloads of the root class ("DownloadArticles.html?confirm=true")
start together, each in a browser of its own with the administrator's
session. Prints each one's outcome: the file (its bytes, and whether it
begins with the packed stream's "LZWC01" head) or the page's message, and
its time. A measurement: it never fails on a figure.
"""
import re
import sys
import threading
import time

from login_guess_load import Visitor, digest

MESSAGE = re.compile(rb'(?:msgbox-text|role="alert")[^>]*>([^<]*)')


def main():
    port, admin, password, at_once = (int(sys.argv[1]), sys.argv[2], sys.argv[3],
                                      int(sys.argv[4]))
    browser = Visitor(port, "127.0.0.251")
    status, _, _ = browser.login(admin, digest(password))
    if status != 301:
        sys.exit(f"the administrator's login answered {status}")
    results = [None] * at_once

    def download(index):
        visitor = Visitor(port, "127.0.0.251")
        visitor.cookies = dict(browser.cookies)
        start = time.perf_counter()
        status, body = visitor.request("GET", "/DownloadArticles.html?confirm=true", timeout=900)
        took = time.perf_counter() - start
        if status == 200 and body.startswith(b"LZWC01"):
            results[index] = f"file of {len(body) / 1e6:.1f} MB in {took:.1f} s"
        else:
            found = MESSAGE.search(body)
            said = (found.group(1) if found else body[:120]).decode("utf-8", "replace")
            results[index] = f"no file after {took:.1f} s (status {status}): {said.strip()}"

    threads = [threading.Thread(target=download, args=(i,)) for i in range(at_once)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for index, result in enumerate(results):
        print(f"download {index + 1}: {result}")


if __name__ == "__main__":
    main()
