#!/usr/bin/env python3
"""Password tries that flood the site, with a visitor and an account's
owner using it meanwhile (password_flood_bench.sh starts the programs and
this script; db_login_flood sends the tries on the database port).

  password_flood_load.py SCENARIO WEB_PORT DB_PORT FLOOD_TOOL USER PASSWORD SECONDS

Scenarios:
  names-db   128 connections from 127.0.0.1 (the web server's own address)
             to the database port, each sending "login" with a new made-up
             name again and again;
  names-web  128 visitors posting the login page at once, each post from a
             new address with a made-up name, again and again;
  guess-db   guesses at USER on the database port: one connection from each
             of 64 addresses trying again and again, and 16 threads each
             sending every try from a new address;
  guess-web  the same through the login page.
Meanwhile, in every scenario, a visitor (127.0.0.250, who logged in as USER
before the flood) asks a question and logs in every 0.5 s; in the guess
scenarios also the account's owner (127.0.0.251, the browser that logged in
before, its cookies kept) logs in every 3.6 s with one typo first and the
right password after it.

Prints the share of the visitor's questions answered within 1 s, of its
logins in within 1 s, of the owner's logins in within 2 s (the typo and
the right password together), and the flood's tries (checked, refused
unchecked, other) with the checked ones a minute. A measurement: it never
fails on a figure.
"""
import random
import re
import subprocess
import sys
import threading
import time

from login_guess_load import TOKEN, Visitor, digest, percentile

QUESTIONS = ["How do I log in?", "What is Tamsel?", "How do I log out?"]


def ask(visitor, question):
    """(answered, seconds) for the ask page opened and the question posted."""
    start = time.perf_counter()
    status, page = visitor.request("GET", "/Index.html?robot=robby")
    found = TOKEN.search(page) if status == 200 else None
    if not found:
        return False, time.perf_counter() - start
    body = f"__qorv_token={found.group(1).decode()}&txtAsk={question.replace(' ', '+')}"
    status, page = visitor.request("POST", "/Index.html?robot=robby", body)
    return status == 200 and b"STYLE_ANSWER" in page, time.perf_counter() - start


def log_in(visitor, user, password):
    """(in, seconds) for the login page opened and the form posted."""
    start = time.perf_counter()
    status, _, _ = visitor.login(user, digest(password))
    return status == 301, time.perf_counter() - start


class Figures:
    def __init__(self):
        self.lock = threading.Lock()
        self.rows = {}

        self.counting = threading.Event()

    def add(self, kind, good, took):
        """Kept only while the flood runs."""
        if self.counting.is_set():
            with self.lock:
                self.rows.setdefault(kind, []).append((good, took))

    def line(self, kind, within):
        rows = self.rows.get(kind, [])
        inside = sum(1 for good, took in rows if good and took <= within)
        times = [took for _, took in rows]
        share = 100.0 * inside / len(rows) if rows else 0.0
        return (f"{kind}: {inside} of {len(rows)} ({share:.0f} %) within {within:g} s, "
                f"p50 {percentile(times, 0.5):.2f} s, max {max(times, default=0):.2f} s")


def visitor_loop(port, user, password, stop, figures):
    visitor = Visitor(port, "127.0.0.250")
    log_in(visitor, user, password)
    n = 0
    while not stop.is_set():
        started = time.perf_counter()
        figures.add("visitor's questions", *ask(visitor, QUESTIONS[n % len(QUESTIONS)]))
        figures.add("visitor's logins", *log_in(visitor, user, password))
        n += 1
        stop.wait(max(0.0, 0.5 - (time.perf_counter() - started)))


def owner_loop(port, user, password, stop, figures):
    owner = Visitor(port, "127.0.0.251")
    log_in(owner, user, password)
    while not stop.wait(3.6):
        start = time.perf_counter()
        log_in(owner, user, password + "-typo")
        got_in, _ = log_in(owner, user, password)
        figures.add("owner's logins (one typo first)", got_in, time.perf_counter() - start)


def classify(page, counts, lock):
    """Counts what the login page said to a try: checked, refused unchecked
    or other (the first other page's message kept)."""
    kind = ("checked" if b"The password incorrect when the user" in page else
            "refused" if b"try again later" in page else "other")
    with lock:
        counts[kind] = counts.get(kind, 0) + 1
        if kind == "other" and "first-other" not in counts:
            found = re.search(rb'(?:msgbox-text|role="alert")[^>]*>([^<]*)', page)
            counts["first-other"] = (found.group(1) if found else page[-200:]).decode(
                "utf-8", "replace")


def web_flood(port, user, threads, stop, counts):
    """Posts of the login page, each from a new address; user None: a
    made-up name each time."""
    lock = threading.Lock()
    serial = [0]

    def post(index):
        while not stop.is_set():
            with lock:
                serial[0] += 1
                n = serial[0]
            address = f"127.{3 + n // 62500}.{n // 250 % 250}.{1 + n % 250}"
            name = user or f"n{random.getrandbits(60)}"
            _, page, _ = Visitor(port, address).login(name, digest(f"guess-{n}"))
            classify(page, counts, lock)

    workers = [threading.Thread(target=post, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    return workers


def fixed_guessers(port, user, addresses, stop, counts):
    lock = threading.Lock()

    def guess(index):
        visitor = Visitor(port, f"127.1.0.{1 + index}")
        n = 0
        while not stop.is_set():
            n += 1
            _, page, _ = visitor.login(user, digest(f"guess-{index}-{n}"))
            classify(page, counts, lock)

    workers = [threading.Thread(target=guess, args=(i,)) for i in range(addresses)]
    for worker in workers:
        worker.start()
    return workers


def run_web_flood(web_port, user, seconds):
    """The login page flooded for the seconds: with a user, 64 fixed
    guessers and 16 from new addresses; without, 128 made-up names from new
    addresses."""
    stop = threading.Event()
    counts = {}
    started = time.perf_counter()
    if user:
        workers = (fixed_guessers(web_port, user, 64, stop, counts) +
                   web_flood(web_port, user, 16, stop, counts))
    else:
        workers = web_flood(web_port, None, 128, stop, counts)
    time.sleep(seconds)
    stop.set()
    for worker in workers:
        worker.join()
    took = time.perf_counter() - started
    checked = counts.get("checked", 0)
    print(f"checked {checked} refused {counts.get('refused', 0)} other {counts.get('other', 0)} "
          f"in {took:.1f} s: {checked * 60.0 / took:.0f} checked a minute"
          + (f"; other: {counts['first-other']}" if "first-other" in counts else ""))


def main():
    if sys.argv[1] == "web-flood":
        run_web_flood(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))
        return
    scenario, web_port, db_port, tool = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    user, password, seconds = sys.argv[5], sys.argv[6], float(sys.argv[7])
    figures = Figures()
    stop = threading.Event()
    others = [threading.Thread(target=visitor_loop,
                               args=(web_port, user, password, stop, figures))]
    if scenario.startswith("guess"):
        others.append(threading.Thread(target=owner_loop,
                                       args=(web_port, user, password, stop, figures)))
    for thread in others:
        thread.start()
    time.sleep(2)  # both have logged in once before the flood
    if scenario == "names-db":
        command = [tool, db_port, "names", "127.0.0.1", "128", str(seconds)]
    elif scenario == "guess-db":
        command = [tool, db_port, "guess", user, "64", "1", "16", str(seconds)]
    elif scenario in ("names-web", "guess-web"):
        # In a process of its own, so that the visitor's and the owner's
        # times are not the flood's.
        command = [sys.executable, __file__, "web-flood", str(web_port),
                   user if scenario == "guess-web" else "", str(seconds)]
    else:
        sys.exit(f"unknown scenario {scenario}")
    figures.counting.set()
    said = subprocess.run(command, stdout=subprocess.PIPE, text=True, check=False).stdout.strip()
    figures.counting.clear()
    stop.set()
    for thread in others:
        thread.join()
    print(f"== {scenario}, {seconds:g} s")
    print(f"flood: {said}")
    print(figures.line("visitor's questions", 1.0))
    print(figures.line("visitor's logins", 1.0))
    if scenario.startswith("guess"):
        print(figures.line("owner's logins (one typo first)", 2.0))


if __name__ == "__main__":
    main()
