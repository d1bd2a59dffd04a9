#!/usr/bin/env python3
"""Connections to the database port opened again as soon as the server
closes them, while newcomers with a request and visitors' logins come.

  reopen_flood_load.py DB_PORT WEB_PORT DB_PID SECONDS [CONNECTIONS (5000)]
                       [ADMIN_PASSWORD (benchadmin)]

The flood: CONNECTIONS non-blocking connections from 127.0.0.1 that send
nothing, each opened again once the server has closed it (the attack of
SiteUnderFlood.VisitorsLogInAndAskWhileTheDatabasePortIsFloodedByReopenedConnections),
in a process of its own. Meanwhile, every 0.5 s: the length of the
database server's queue of connections waiting to be accepted (the
listening socket's Recv-Q, its bound beside it); a newcomer from
127.0.0.2 whose request has come (a frame that announces 4 GiB, which the
server refuses as soon as it reads its length): the seconds until the
server closed it, that is until it was taken from the queue and served;
and an administrator logging in through the login page from 127.0.0.3
(a new visitor each time), then asking a question.

Prints the queue's samples (full, at most, p50), the newcomers' times
(p50, p99, max), the logins (in within 2 s, in at all, p50, max) and the
connections the flood saw closed. A measurement: it never fails on a
figure.
"""
import multiprocessing
import select
import socket
import subprocess
import sys
import threading
import time

from login_guess_load import TOKEN, Visitor, digest, percentile


def flood(port, count, seconds, out):
    """The reopened connections, until the time is up; how many were seen
    closed."""
    poller = select.poll()
    sockets = {}

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        sockets[s.fileno()] = s
        poller.register(s.fileno(), select.POLLIN)

    reopened = 0
    stop = time.monotonic() + seconds
    while time.monotonic() < stop:
        while len(sockets) < count:
            open_one()
        for fd, _ in poller.poll(50):
            s = sockets.get(fd)
            if s is None:
                continue
            try:
                data = s.recv(1)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                poller.unregister(fd)
                del sockets[fd]
                s.close()
                reopened += 1
    for s in sockets.values():
        s.close()
    out.put(reopened)


def queue_length(port):
    """(waiting, bound) of the listening socket on the port."""
    line = subprocess.run(["ss", "-Hltn", f"sport = :{port}"], capture_output=True,
                          text=True).stdout.split()
    return (int(line[1]), int(line[2])) if len(line) > 2 else (0, 0)


def newcomer(port):
    """Seconds until the server closed a connection whose request (a frame
    too long to read) came with it; None when it was not closed in 60 s."""
    start = time.perf_counter()
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(60)
    try:
        s.bind(("127.0.0.2", 0))
        s.connect(("127.0.0.1", port))
        s.sendall(b"\xff\xff\xff\xff")
        while s.recv(4096):
            pass
        return time.perf_counter() - start
    except ConnectionResetError:
        return time.perf_counter() - start
    except OSError:
        return None
    finally:
        s.close()


def login_and_ask(port, password):
    """An administrator, a new visitor from 127.0.0.3, logs in and asks:
    whether the login got in and the question was answered."""
    visitor = Visitor(port, "127.0.0.3")
    status, _, _ = visitor.login("admin", digest(password))
    if status != 301:
        return False
    status, page = visitor.request("GET", "/Index.html?robot=robby")
    found = TOKEN.search(page) if status == 200 else None
    if not found:
        return False
    status, page = visitor.request(
        "POST", "/Index.html?robot=robby",
        f"__qorv_token={found.group(1).decode()}&txtAsk=How+do+I+log+in%3F")
    return status == 200 and b"STYLE_ANSWER" in page


def main():
    db_port, web_port, db_pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    seconds = float(sys.argv[4])
    count = int(sys.argv[5]) if len(sys.argv) > 5 else 5000
    admin = sys.argv[6] if len(sys.argv) > 6 else "benchadmin"
    del db_pid

    results = multiprocessing.Queue()
    flooding = multiprocessing.Process(target=flood, args=(db_port, count, seconds, results))
    flooding.start()
    time.sleep(3)  # the flood under way, as in the test
    stop = time.perf_counter() + seconds - 5

    queue, newcomers, logins = [], [], []
    bound = [0]

    def every_half_second(step):
        while time.perf_counter() < stop:
            step()
            time.sleep(0.5)

    def sample():
        waiting, bound[0] = queue_length(db_port)
        queue.append(waiting)
        newcomers.append(newcomer(db_port))

    def visit():
        start = time.perf_counter()
        logins.append((login_and_ask(web_port, admin), time.perf_counter() - start))

    threads = [threading.Thread(target=every_half_second, args=(step,)) for step in (sample, visit)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    reopened = results.get()
    flooding.join()

    full = sum(1 for waiting in queue if waiting >= bound[0] > 0)
    print(f"accept queue: {len(queue)} samples, full (>= {bound[0]}) {full}, "
          f"at most {max(queue, default=0)}, p50 {percentile(queue, 0.5)}")
    served = [t for t in newcomers if t is not None]
    print(f"newcomers with a request: {len(served)} of {len(newcomers)} served, "
          f"p50 {percentile(served, 0.5):.3f} s, p99 {percentile(served, 0.99):.3f} s, "
          f"max {max(served, default=0):.3f} s")
    times = [t for ok, t in logins if ok]
    quick = sum(1 for ok, t in logins if ok and t < 2.0)
    print(f"administrator's logins and questions: {len(times)} of {len(logins)} served, "
          f"{quick} within 2 s, p50 {percentile(times, 0.5):.2f} s, "
          f"max {max(times, default=0):.2f} s")
    print(f"flood: {count} connections, {reopened} seen closed and opened again")


if __name__ == "__main__":
    main()
