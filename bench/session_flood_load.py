#!/usr/bin/env python3
"""New visitors' forms and logged-in visitors while others make sessions in
bulk, on a site of its own: the programs of the install tree STAGE laid out
in a temporary folder with the sample knowledge base, started on free
loopback ports and stopped at the end (the harness of
webserver/pages/site_programs_test.py).

  session_flood_load.py STAGE views [SECONDS (40)] [THREADS (32)] [ADDRESSES (5)]
  session_flood_load.py STAGE trickle [SECONDS (30)] [PER_SECOND (5)] [ADDRESSES (4)]
  session_flood_load.py STAGE logins [SECONDS (30)] [PER_SECOND (128)]
  session_flood_load.py STAGE spread [ADDRESSES (20000)] [MEGABYTES (64)]
  session_flood_load.py STAGE accounts [ACCOUNTS (140)] [SESSIONS (4)] [USES (2)]
  session_flood_load.py STAGE restart [VISITORS (20)]

Scenarios:
  views     THREADS threads from ADDRESSES addresses (127.0.3.1 up) view
            "Index.html" in pairs, a new session each pair, as fast as
            they go, in a process of their own;
  trickle   ADDRESSES addresses (127.0.3.1 up) first make 200 sessions each
            as fast as they go, then PER_SECOND new sessions a second
            between them (each a pair of views);
  logins    PER_SECOND login posts a second (the login page opened, then a
            made-up name posted), each from a new address (127.3.0.1 up);
  spread    ADDRESSES addresses (127.4.0.1 up) make one session each, a pair
            of views, 32 at a time, with the sessions' memory set to
            MEGABYTES (WebSessionMegabytes);
  accounts  ACCOUNTS accounts, each registered from an address of its own
            (127.5.0.1 up), then logged in SESSIONS times, each time by a
            new browser, the first from that address and each other from
            one of its own (127.6.0.1 up, 127.7.0.1 up, ...), each login
            reading USES pages;
  restart   VISITORS new visitors open the ask page, the web server is
            stopped and started again, and they post their questions.
Meanwhile, in views, trickle, logins and spread:
  - new visitors (four at a time, each from an address of its own,
    127.0.2.1 up) open the ask page and post a question after a pause (3 s
    in views and spread, 1 s otherwise): answered, or "This form has
    expired ...";
  - in views, trickle and spread a visitor (127.0.2.250) opens the login page,
    posts its login 1 s later, reads the page it is sent to for 3 s and
    opens its profile: still logged in or not, again and again;
  - in logins an owner (127.0.2.240, the browser that logged in before the
    flood, its cookies kept) opens the login page and posts 1 s later,
    every 2 s: in within 2 s or not.
In accounts, a visitor who logged in from 127.0.2.230 and read three pages
idles meanwhile, and opens its profile at the end.

Prints the flood's rate, the web server's resident memory before and after
it, and each share with the post's times (p50, max).
A measurement: it never fails on a figure.
"""
import multiprocessing
import os
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "webserver", "pages"))
import login_guess_load  # noqa: E402
from login_guess_load import TOKEN, digest, percentile  # noqa: E402

EXPIRED = b"This form has expired"
ASK = "/Index.html?robot=robby"


class Visitor(login_guess_load.Visitor):
    """A browser from a loopback address of its own, keeping its cookies."""

    def open_form(self, page):
        """The form's token of the page opened now; None when none came."""
        status, body = self.request("GET", page)
        found = TOKEN.search(body) if status == 200 else None
        return found.group(1).decode() if found else None

    def post(self, page, token, fields):
        """(status, body, seconds) of the form posted."""
        form = "&".join(f"{name}={value}" for name, value in fields.items())
        start = time.perf_counter()
        status, body = self.request("POST", page, f"__qorv_token={token}&{form}")
        return status, body, time.perf_counter() - start

    def register(self, user, password):
        token = self.open_form("/Register.html")
        d = digest(password)
        return token is not None and self.post("/Register.html", token, {
            "btnRegister": "1", "txtUsername": user, "txtNickname": user,
            "txtPassword1": d, "txtPassword2": d})[0] == 301

    def log_in(self, user, password, pause=0.0):
        """(in, seconds of the post) with the login page opened pause
        seconds before the post."""
        token = self.open_form("/Login.html")
        if token is None:
            return False, 0.0
        time.sleep(pause)
        status, _, took = self.post("/Login.html", token, {
            "btnLogin": "1", "txtUsername": user, "txtPassword": digest(password)})
        return status == 301, took

    def ask(self, question, pause):
        """('answered' | 'expired' | 'other', seconds of the post)."""
        token = self.open_form(ASK)
        if token is None:
            return "other", 0.0
        time.sleep(pause)
        status, body, took = self.post(ASK, token, {"txtAsk": question.replace(" ", "+")})
        if status == 200 and b"STYLE_ANSWER" in body:
            return "answered", took
        return ("expired" if EXPIRED in body else "other"), took

    def logged_in(self):
        return self.request("GET", "/Profile.html")[0] == 200


def resident_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.rows = {}

    def add(self, kind, outcome, took):
        with self.lock:
            self.rows.setdefault(kind, []).append((outcome, took))

    def line(self, kind, good, within=None):
        rows = self.rows.get(kind, [])
        inside = sum(1 for outcome, took in rows
                     if outcome == good and (within is None or took <= within))
        times = [took for _, took in rows]
        outcomes = {}
        for outcome, _ in rows:
            outcomes[outcome] = outcomes.get(outcome, 0) + 1
        share = 100.0 * inside / len(rows) if rows else 0.0
        where = f" within {within:g} s" if within is not None else ""
        return (f"{kind}: {inside} of {len(rows)} ({share:.0f} %) {good}{where}, "
                f"p50 {percentile(times, 0.5):.2f} s, max {max(times, default=0):.2f} s; "
                f"{outcomes}")


def pairs(port, address, stop_at, count):
    """Pairs of views of the ask page, a new session each, until the time
    (or count pairs, when given); the number of views."""
    views = 0
    while time.perf_counter() < stop_at and (count is None or views < 2 * count):
        visitor = Visitor(port, address)
        for _ in range(2):
            visitor.request("GET", "/Index.html")
            views += 1
    return views


def view_flood(port, seconds, threads, addresses, out):
    stop_at = time.perf_counter() + seconds
    with ThreadPoolExecutor(threads) as pool:
        views = sum(pool.map(lambda i: pairs(port, f"127.0.3.{1 + i % addresses}", stop_at, None),
                             range(threads)))
    out.put(views)


def trickle_flood(port, seconds, per_second, addresses, out):
    started = time.perf_counter()
    with ThreadPoolExecutor(16) as pool:
        fill = sum(pool.map(lambda i: pairs(port, f"127.0.3.{1 + i % addresses}",
                                            float("inf"), 50), range(4 * addresses)))
    out.put(("filled", fill, time.perf_counter() - started))
    started = time.perf_counter()
    views = 0
    with ThreadPoolExecutor(16) as pool:
        jobs = []
        for k in range(int(seconds * per_second)):
            delay = started + k / per_second - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            jobs.append(pool.submit(pairs, port, f"127.0.3.{1 + k % addresses}",
                                    float("inf"), 1))
        views = sum(job.result() for job in jobs)
    out.put(("views", views, time.perf_counter() - started))


def spread_flood(port, addresses, out):
    started = time.perf_counter()
    with ThreadPoolExecutor(32) as pool:
        views = sum(pool.map(lambda i: pairs(port, f"127.{4 + i // 62500}.{i // 250 % 250}."
                                                  f"{1 + i % 250}", float("inf"), 1),
                             range(addresses)))
    out.put((views, time.perf_counter() - started))


def login_flood(port, seconds, per_second, out):
    started = time.perf_counter()
    counts = {"posts": 0}
    lock = threading.Lock()

    def post(n):
        address = f"127.{3 + n // 62500}.{n // 250 % 250}.{1 + n % 250}"
        Visitor(port, address).log_in(f"n{n}x{os.getpid()}", f"guess-{n}")
        with lock:
            counts["posts"] += 1

    with ThreadPoolExecutor(128) as pool:
        for k in range(int(seconds * per_second)):
            delay = started + k / per_second - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            pool.submit(post, k)
    out.put((counts["posts"], time.perf_counter() - started))


def new_visitors(port, pause, stop, tally, parallel=4):
    serial = [0]
    lock = threading.Lock()

    def loop():
        while not stop.is_set():
            with lock:
                serial[0] += 1
                n = serial[0]
            visitor = Visitor(port, f"127.0.2.{1 + n % 200}")
            tally.add("new visitors' questions", *visitor.ask(f"How do I log in {n}?", pause))

    workers = [threading.Thread(target=loop) for _ in range(parallel)]
    for worker in workers:
        worker.start()
    return workers


def fresh_logins(port, stop, tally):
    def loop():
        while not stop.is_set():
            visitor = Visitor(port, "127.0.2.250")
            ok, took = visitor.log_in("reader", "reader-pass", pause=1.0)
            if ok:
                visitor.request("GET", "/Index.html")
                time.sleep(3.0)
                tally.add("fresh logins still in after 3 s of reading",
                          "in" if visitor.logged_in() else "out", took)
            else:
                tally.add("fresh logins still in after 3 s of reading", "login failed", took)

    worker = threading.Thread(target=loop)
    worker.start()
    return [worker]


def owner_logins(port, owner, stop, tally):
    def loop():
        while not stop.is_set():
            started = time.perf_counter()
            ok, took = owner.log_in("owner", "owner-pass", pause=1.0)
            tally.add("owner's logins", "in" if ok else "refused", took)
            stop.wait(max(0.0, 2.0 - (time.perf_counter() - started)))

    worker = threading.Thread(target=loop)
    worker.start()
    return [worker]


def run_flood(site, mode, numbers):
    def number(index, default):
        return numbers[index] if len(numbers) > index else default

    port = site.web_port
    tally = Tally()
    stop = threading.Event()
    out = multiprocessing.Queue()
    reader = Visitor(port, "127.0.2.250")
    reader.register("reader", "reader-pass")
    owner = Visitor(port, "127.0.2.240")
    owner.register("owner", "owner-pass")
    owner.log_in("owner", "owner-pass")
    if mode == "views":
        seconds = number(0, 40)
        threads = number(1, 32)
        addresses = number(2, 5)
        flood = multiprocessing.Process(target=view_flood,
                                        args=(port, seconds, threads, addresses, out))
        what = f"{threads} threads from {addresses} addresses viewing pairs, {seconds} s"
        workers = new_visitors(port, 3.0, stop, tally) + fresh_logins(port, stop, tally)
    elif mode == "trickle":
        seconds = number(0, 30)
        per_second = number(1, 5)
        addresses = number(2, 4)
        flood = multiprocessing.Process(target=trickle_flood,
                                        args=(port, seconds, per_second, addresses, out))
        what = f"{per_second} new sessions a second from {addresses} addresses, {seconds} s"
        workers = []
    elif mode == "spread":
        addresses = number(0, 20000)
        flood = multiprocessing.Process(target=spread_flood, args=(port, addresses, out))
        what = f"{addresses} addresses making a session of a pair of views each"
        workers = new_visitors(port, 3.0, stop, tally) + fresh_logins(port, stop, tally)
    else:
        seconds = number(0, 30)
        per_second = number(1, 128)
        flood = multiprocessing.Process(target=login_flood, args=(port, seconds, per_second, out))
        what = f"{per_second} login posts a second from new addresses, {seconds} s"
        workers = new_visitors(port, 1.0, stop, tally) + owner_logins(port, owner, stop, tally)
    web_pid = site.processes["TamselWebServer"].pid
    rss_before = resident_mb(web_pid)
    flood.start()
    if mode == "trickle":
        filled = out.get()
        print(f"filled: {filled[1]} views in {filled[2]:.1f} s")
        workers = new_visitors(port, 1.0, stop, tally) + fresh_logins(port, stop, tally)
    said = out.get()
    rss_after = resident_mb(web_pid)
    stop.set()
    flood.join()
    for worker in workers:
        worker.join()
    print(f"web server resident: {rss_before:.0f} MB before, {rss_after:.0f} MB at the end")
    if mode == "logins":
        print(f"{what}: {said[0]} posts in {said[1]:.1f} s, {said[0] / said[1]:.0f} a second")
        print(tally.line("new visitors' questions", "answered", 1.0))
        print(tally.line("owner's logins", "in", 2.0))
    else:
        views = said if mode == "views" else said[0] if mode == "spread" else said[1]
        took = seconds if mode == "views" else said[1] if mode == "spread" else said[2]
        print(f"{what}: {views} views, {views / took:.0f} a second")
        print(tally.line("new visitors' questions", "answered"))
        print(tally.line("fresh logins still in after 3 s of reading", "in"))


def run_accounts(site, numbers):
    def number(index, default):
        return numbers[index] if len(numbers) > index else default

    port = site.web_port
    accounts = number(0, 140)
    sessions = number(1, 4)
    uses = number(2, 2)
    idle = Visitor(port, "127.0.2.230")
    idle.register("idler", "idler-pass")
    for _ in range(3):
        idle.request("GET", "/Index.html")
    before = idle.logged_in()
    started = time.perf_counter()

    def account(i):
        name = f"acct{i}"
        made = Visitor(port, f"127.5.{i // 250}.{1 + i % 250}").register(name, "acct-pass")
        ins = 0
        for j in range(sessions):
            visitor = Visitor(port, f"127.5.{i // 250}.{1 + i % 250}" if j == 0 else
                              f"127.{5 + j}.{i // 250}.{1 + i % 250}")
            if visitor.log_in(name, "acct-pass")[0]:
                ins += 1
                for _ in range(uses):
                    visitor.request("GET", "/Index.html")
        return made, ins

    with ThreadPoolExecutor(16) as pool:
        results = list(pool.map(account, range(accounts)))
    print(f"{accounts} accounts from addresses of their own: {sum(m for m, _ in results)} "
          f"registered, {sum(i for _, i in results)} logins in "
          f"{time.perf_counter() - started:.1f} s")
    print(f"the idle logged-in visitor: before {'in' if before else 'out'}, "
          f"after {'in' if idle.logged_in() else 'out'}")


def run_restart(site, numbers):
    port = site.web_port
    count = numbers[0] if numbers else 20
    visitors = [Visitor(port, f"127.0.2.{1 + i}") for i in range(count)]
    tokens = [v.open_form(ASK) for v in visitors]
    process = site.processes.pop("TamselWebServer")
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=30)
    site.processes["TamselWebServer"] = subprocess.Popen(
        [os.path.join(site.bin, "TamselWebServer"), "2"], stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    from site_programs_test import wait_port
    assert wait_port(port, process=site.processes["TamselWebServer"]), "no web server again"
    tally = Tally()
    for n, (visitor, token) in enumerate(zip(visitors, tokens)):
        status, body, took = visitor.post(ASK, token or "", {"txtAsk": f"How+do+I+log+in+{n}"})
        outcome = ("answered" if status == 200 and b"STYLE_ANSWER" in body else
                   "expired" if EXPIRED in body else "other")
        tally.add("questions posted after a web server restart", outcome, took)
    print(tally.line("questions posted after a web server restart", "answered"))


def main():
    from site_programs_test import Site
    stage, mode = os.path.abspath(sys.argv[1]), sys.argv[2]
    numbers = [int(a) for a in sys.argv[3:]]
    site = Site(stage)
    if mode == "spread" and len(numbers) > 1:
        with open(os.path.join(site.bin, "SystemConfig.cfg"), "a") as config:
            config.write(f"WebSessionMegabytes={numbers[1]}\n")
    try:
        site.start()
        print(f"== {mode} {' '.join(sys.argv[3:])}".rstrip())
        if mode in ("views", "trickle", "logins", "spread"):
            run_flood(site, mode, numbers)
        elif mode == "accounts":
            run_accounts(site, numbers)
        elif mode == "restart":
            run_restart(site, numbers)
        else:
            sys.exit(f"unknown scenario {mode}")
    finally:
        site.cleanup()


if __name__ == "__main__":
    main()
