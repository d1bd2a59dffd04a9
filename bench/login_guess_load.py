#!/usr/bin/env python3
"""Guessing at one account through the web server's login page, with the
account's owner logging in and guests reading a page meanwhile.

  login_guess_load.py WEB_PORT DB_PID WEB_PID USER PASSWORD SECONDS
                      [ADDRESSES (50)] [THREADS (100)] [OWNER_EVERY_S (5)]

Guessers: THREADS threads spread over ADDRESSES loopback addresses
(127.0.0.2 up), each opening the login page (a session and its form token)
and posting a wrong password for USER, again and again for SECONDS. The
owner: from 127.0.0.250, where it logged in once before the guessing, USER
with the right PASSWORD every OWNER_EVERY_S seconds, each login a new
visitor. Guests: four visitors from
127.0.0.240-243 reading "Index.html?robot=robby" one after the other. The
guessers run in a process of their own, so that the owner's and the
guests' times are not theirs.

Prints the guesses (the password checked, refused unchecked, other), their
rate and times, the owner's logins (in, and their times), the guests'
page times (p50, p99, max) and the processor seconds each server spent
over the run. A measurement: it never fails on a figure.
"""
import hashlib
import http.client
import multiprocessing
import os
import re
import sys
import threading
import time

TOKEN = re.compile(rb'name="__qorv_token" value="([^"]*)"')
COOKIE = re.compile(r"\s*([^=;\s]+)=([^;]*)")


def digest(password):
    """The digest the pages' script sends: MD5 of (n mod 3) + password +
    (n mod 5), n the password's UTF-16 units (ASCII here)."""
    n = len(password)
    return hashlib.md5(f"{n % 3}{password}{n % 5}".encode()).hexdigest()


class Visitor:
    """A browser from a loopback address of its own: it keeps every cookie
    the site sets (the session's, and any other)."""

    def __init__(self, port, source):
        self.port = port
        self.source = source
        self.cookies = {}

    def request(self, method, path, body=None, timeout=60):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout,
                                                source_address=(self.source, 0))
        headers = {"Connection": "close"}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        try:
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            data = response.read()
            for value in response.headers.get_all("Set-Cookie") or []:
                found = COOKIE.match(value)
                if found:
                    self.cookies[found.group(1)] = found.group(2)
            return response.status, data
        except OSError as error:
            return 0, str(error).encode()
        finally:
            connection.close()

    def login(self, user, password_digest):
        """(status of the post, its body, seconds the post took)."""
        status, page = self.request("GET", "/Login.html")
        found = TOKEN.search(page) if status == 200 else None
        if not found:
            return status, page, 0.0
        body = (f"__qorv_token={found.group(1).decode()}&txtUsername={user}"
                f"&txtPassword={password_digest}&btnLogin=1")
        start = time.perf_counter()
        status, page = self.request("POST", "/Login.html", body)
        return status, page, time.perf_counter() - start


def percentile(values, fraction):
    if not values:
        return 0.0
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def guessers(port, user, seconds, addresses, threads, out):
    counts = {"checked": 0, "refused": 0, "other": 0}
    times = []
    lock = threading.Lock()
    stop = time.perf_counter() + seconds

    def guess(index):
        visitor = Visitor(port, f"127.0.0.{2 + index % addresses}")
        n = 0
        while time.perf_counter() < stop:
            n += 1
            status, page, took = visitor.login(user, digest(f"guess-{index}-{n}"))
            if b"The password incorrect when the user" in page:
                kind = "checked"
            elif b"Too many failed password tries" in page:
                kind = "refused"
            else:
                kind = "other"
            with lock:
                counts[kind] += 1
                times.append(took)

    workers = [threading.Thread(target=guess, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    out.put((counts, times))


def main():
    port, db_pid, web_pid = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    user, password, seconds = sys.argv[4], sys.argv[5], float(sys.argv[6])
    addresses = int(sys.argv[7]) if len(sys.argv) > 7 else 50
    threads = int(sys.argv[8]) if len(sys.argv) > 8 else 100
    owner_every = float(sys.argv[9]) if len(sys.argv) > 9 else 5.0

    # The owner has logged in from its address before the guessing: the
    # database server lets an owner coming back from there in past the
    # budget the guessers spend (a stranger's first login would draw on it).
    Visitor(port, "127.0.0.250").login(user, digest(password))
    cpu_before = {name: cpu_seconds(pid) for name, pid in (("db", db_pid), ("web", web_pid))}
    started = time.perf_counter()
    results = multiprocessing.Queue()
    guessing = multiprocessing.Process(target=guessers,
                                       args=(port, user, seconds, addresses, threads, results))
    guessing.start()
    stop = started + seconds

    owner_times, owner_in = [], [0, 0]
    guest_times = []
    slow_guests = []  # (seconds into the run, seconds taken) of pages over 0.5 s
    guest_lock = threading.Lock()

    def owner():
        # The guessers fail first: the owner comes once the account is
        # being guessed at.
        time.sleep(min(owner_every, seconds / 4))
        while time.perf_counter() < stop:
            status, page, took = Visitor(port, "127.0.0.250").login(user, digest(password))
            owner_in[1] += 1
            owner_in[0] += status == 301
            owner_times.append(took)
            time.sleep(owner_every)

    def guest(index):
        visitor = Visitor(port, f"127.0.0.{240 + index}")
        while time.perf_counter() < stop:
            start = time.perf_counter()
            status, _ = visitor.request("GET", "/Index.html?robot=robby")
            took = time.perf_counter() - start
            with guest_lock:
                guest_times.append(took if status == 200 else float("inf"))
                if took > 0.5:
                    slow_guests.append((start - started, took))

    others = [threading.Thread(target=owner)] + [
        threading.Thread(target=guest, args=(i,)) for i in range(4)]
    for thread in others:
        thread.start()
    counts, times = results.get()
    guessing.join()
    for thread in others:
        thread.join()
    elapsed = time.perf_counter() - started
    cpu = {name: cpu_seconds(pid) - cpu_before[name]
           for name, pid in (("db", db_pid), ("web", web_pid))}

    total = sum(counts.values())
    print(f"guesses at {user}: {total} in {elapsed:.0f} s ({total / elapsed:.1f}/s) from "
          f"{addresses} addresses, {threads} threads: checked {counts['checked']}, "
          f"refused unchecked {counts['refused']}, other {counts['other']}; "
          f"answered p50 {percentile(times, 0.5):.2f} s, p99 {percentile(times, 0.99):.2f} s")
    print(f"owner: in {owner_in[0]} of {owner_in[1]}, p50 {percentile(owner_times, 0.5):.2f} s, "
          f"max {max(owner_times, default=0):.2f} s")
    failed = sum(1 for t in guest_times if t == float("inf"))
    print(f"guests' Index page: {len(guest_times)} read ({failed} failed), "
          f"p50 {percentile(guest_times, 0.5):.3f} s, p99 {percentile(guest_times, 0.99):.3f} s, "
          f"max {max(guest_times, default=0):.3f} s")
    if slow_guests:
        print("guests' pages over 0.5 s (at, took): " + ", ".join(
            f"{at:.1f} s {took:.2f} s" for at, took in sorted(slow_guests)[:20]))
    print(f"processor time: database server {cpu['db']:.1f} s "
          f"({1000 * cpu['db'] / max(total, 1):.1f} ms a guess), web server {cpu['web']:.1f} s")


if __name__ == "__main__":
    main()
