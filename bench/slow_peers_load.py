#!/usr/bin/env python3
"""Slow bodies and slow readers against the web server, while visitors
read the ask page.

  slow_peers_load.py WEB_PORT WEB_PID SECONDS [EACH (300)]

Slow bodies: EACH connections that post a head announcing 8,192 bytes and
then send a byte of the body every 2 s; slow readers: EACH connections that
ask for /big.bin (3 MB) twice at once with a small receive window and read
32 bytes of it every 2 s (slowhttptest's -B and -X at a raised rate, the
attack of SiteUnderFlood.VisitorsAreAnsweredWhileSlowBodiesAndSlowReadersHoldConnections).
Each is opened again once the server has closed it. Meanwhile three
visitors read "Index.html?robot=robby" one after the other, and the web
server's threads are counted every 0.1 s.

Prints the web server's threads (before, at most, at the end), the slow
peers open, and the visitors' pages (answered, p50, p99, max). A
measurement: it never fails on a figure.
"""
import os
import select
import socket
import sys
import threading
import time

from login_guess_load import Visitor, percentile

BODY_HEAD = (b"POST /Index.html?robot=robby HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 8192\r\n\r\n")
READER_HEAD = b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * 2


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def slow_peers(port, each, stop, open_counts):
    """Both kinds of peer, each kept at its number until stop is set."""
    def connect(reader):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if reader:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        try:
            s.connect(("127.0.0.1", port))
            s.sendall(READER_HEAD if reader else BODY_HEAD)
        except OSError:
            s.close()
            return None
        s.setblocking(False)
        return s

    peers = {False: [None] * each, True: [None] * each}
    while not stop.is_set():
        for reader, sockets in peers.items():
            opened = 0
            for i, s in enumerate(sockets):
                if s is None:
                    s = sockets[i] = connect(reader)
                if s is None:
                    continue
                try:
                    if reader:
                        gone = s.recv(32) == b""
                    else:
                        gone = bool(select.select([s], [], [], 0)[0]) or s.send(b"a") != 1
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    s.close()
                    sockets[i] = None
                else:
                    opened += 1
            open_counts[reader] = opened
        stop.wait(2.0)
    for sockets in peers.values():
        for s in sockets:
            if s is not None:
                s.close()


def main():
    port, pid, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    each = int(sys.argv[4]) if len(sys.argv) > 4 else 300
    before = threads_of(pid)
    stop = threading.Event()
    open_counts = {False: 0, True: 0}
    attack = threading.Thread(target=slow_peers, args=(port, each, stop, open_counts))
    attack.start()
    end = time.perf_counter() + seconds
    most = [before]
    pages = []

    def count():
        while time.perf_counter() < end:
            most[0] = max(most[0], threads_of(pid))
            time.sleep(0.1)

    def visit(index):
        visitor = Visitor(port, f"127.0.0.{20 + index}")
        while time.perf_counter() < end:
            start = time.perf_counter()
            status, _ = visitor.request("GET", "/Index.html?robot=robby")
            pages.append(time.perf_counter() - start if status == 200 else float("inf"))

    others = [threading.Thread(target=count)] + [
        threading.Thread(target=visit, args=(i,)) for i in range(3)]
    for thread in others:
        thread.start()
    for thread in others:
        thread.join()
    bodies, readers = open_counts[False], open_counts[True]
    stop.set()
    attack.join()
    answered = [t for t in pages if t != float("inf")]
    print(f"web server threads: {before} before, at most {most[0]}, {threads_of(pid)} at the end; "
          f"slow peers open: {bodies} bodies, {readers} readers of {each} each")
    print(f"visitors' ask page: {len(answered)} of {len(pages)} answered, "
          f"p50 {percentile(answered, 0.5):.3f} s, p99 {percentile(answered, 0.99):.3f} s, "
          f"max {max(answered, default=0):.3f} s")


if __name__ == "__main__":
    main()
