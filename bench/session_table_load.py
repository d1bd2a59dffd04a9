#!/usr/bin/env python3
"""Filling the web server's session table with logins, while visitors who
logged in and used the site idle; then whether those visitors are still
logged in.

  session_table_load.py WEB_PORT spread [ACCOUNTS (129)] [ADDRESSES (26)]
                        [LOGINS (4)] [USES (0)] [VICTIMS (6)]
  session_table_load.py WEB_PORT rate [ACCOUNTS (129)] [ADDRESSES (26)]
                        [PER_SECOND (43)] [SECONDS (30)] [VICTIMS (6)]

against a running site, or with --stage STAGE in place of WEB_PORT on a
site of its own: the programs of the install tree STAGE laid out in a
temporary folder with the sample knowledge base, started on free loopback
ports and stopped at the end (the harness of
webserver/pages/site_programs_test.py).

Both register ACCOUNTS accounts through the registration page first, five
from each of ADDRESSES loopback addresses (127.0.1.1 up: the registration
limit of an address), and log VICTIMS visitors in, each from an address of
its own (127.0.2.1 up) as a registered account of its own, each reading
three pages after its login. Then:
  spread: every account logs in LOGINS times from the address that
          registered it (a new visitor each time), each such session then
          reading USES pages (0: a login never used again);
  rate:   one address (127.0.3.1) logs in PER_SECOND times a second for
          SECONDS seconds, the accounts in turn, each a new visitor.
Meanwhile a visitor from an address of its own (127.0.2.200) logs in as
a new visitor every 0.5 s and opens its profile page at once. At the end
each victim opens its profile page: 200 while logged in, a redirect to the
login page once its session has gone. Prints the logins (in, failed),
their rate, the visitor's logins that held to the next page, and the
victims still logged in. A measurement: it never fails on a figure.
"""
import os
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "webserver", "pages"))
import login_guess_load  # noqa: E402
from login_guess_load import TOKEN, digest  # noqa: E402


class Visitor(login_guess_load.Visitor):
    """A visitor with a cookie of its own, from its own source address."""

    def post_form(self, page, fields):
        """Posts the page's form with the token read from it; the status."""
        status, body = self.request("GET", page)
        found = TOKEN.search(body) if status == 200 else None
        if not found:
            return status
        form = "&".join(f"{name}={value}" for name, value in fields.items())
        return self.request("POST", page, f"__qorv_token={found.group(1).decode()}&{form}")[0]

    def register(self, user, password):
        d = digest(password)
        return self.post_form("/Register.html", {
            "btnRegister": "1", "txtUsername": user, "txtNickname": user,
            "txtPassword1": d, "txtPassword2": d}) == 301

    def logs_in(self, user, password):
        return self.post_form("/Login.html", {
            "btnLogin": "1", "txtUsername": user, "txtPassword": digest(password)}) == 301


def password_of(user):
    return "pw-" + user


def main():
    if sys.argv[1] == "--stage":
        from site_programs_test import Site
        site = Site(os.path.abspath(sys.argv[2]))
        try:
            site.start()
            run(site.web_port, sys.argv[3], [int(a) for a in sys.argv[4:]])
        finally:
            site.cleanup()
    else:
        run(int(sys.argv[1]), sys.argv[2], [int(a) for a in sys.argv[3:]])


def run(port, mode, numbers):
    accounts = numbers[0] if len(numbers) > 0 else 129
    addresses = numbers[1] if len(numbers) > 1 else 26
    victims_count = (numbers[4] if len(numbers) > 4 else 6)

    names = [f"filler{i}" for i in range(accounts)]
    home = {name: f"127.0.1.{1 + i // 5 % addresses}" for i, name in enumerate(names)}
    with ThreadPoolExecutor(16) as pool:
        made = sum(pool.map(lambda n: Visitor(port, home[n]).register(n, password_of(n)), names))
    print(f"registered {made} of {accounts} accounts from {addresses} addresses")

    victims = []
    for i in range(victims_count):
        visitor = Visitor(port, f"127.0.2.{1 + i}")
        name = f"victim{i}"
        if not visitor.register(name, password_of(name)):
            visitor.logs_in(name, password_of(name))
        for _ in range(3):
            visitor.request("GET", "/Index.html")
        victims.append(visitor)
    in_before = sum(v.request("GET", "/Profile.html")[0] == 200 for v in victims)
    print(f"victims logged in and using the site: {in_before} of {victims_count}")

    counts = {"in": 0, "failed": 0}
    lock = threading.Lock()

    def login(name, source, uses):
        visitor = Visitor(port, source)
        ok = visitor.logs_in(name, password_of(name))
        for _ in range(uses if ok else 0):
            visitor.request("GET", "/Index.html")
        with lock:
            counts["in" if ok else "failed"] += 1

    watcher = Visitor(port, "127.0.2.200")
    if not watcher.register("watcher", password_of("watcher")):
        watcher.logs_in("watcher", password_of("watcher"))
    watched = {"in": 0, "tries": 0}
    attacking = threading.Event()
    attacking.set()

    def watch():
        while attacking.is_set():
            visitor = Visitor(port, "127.0.2.200")
            ok = visitor.logs_in("watcher", password_of("watcher")) and \
                visitor.request("GET", "/Profile.html")[0] == 200
            watched["tries"] += 1
            watched["in"] += ok
            time.sleep(0.5)

    watching = threading.Thread(target=watch)
    started = time.perf_counter()
    watching.start()
    if mode == "spread":
        logins = numbers[2] if len(numbers) > 2 else 4
        uses = numbers[3] if len(numbers) > 3 else 0
        # One after another: logins that come together push out each
        # other's fresh sessions (the login form's) before their forms are
        # posted, and a failed login leaves a guest's session behind.
        for _ in range(logins):
            for name in names:
                login(name, home[name], uses)
        what = f"{accounts} accounts from {addresses} addresses, {logins} logins each, " \
               f"{uses} pages after each"
    else:
        per_second = numbers[2] if len(numbers) > 2 else 43
        seconds = numbers[3] if len(numbers) > 3 else 30
        with ThreadPoolExecutor(64) as pool:
            for k in range(int(per_second * seconds)):
                due = started + k / per_second
                delay = due - time.perf_counter()
                if delay > 0:
                    time.sleep(delay)
                pool.submit(login, names[k % accounts], "127.0.3.1", 0)
        what = f"{per_second} logins a second from one address for {seconds} s"
    elapsed = time.perf_counter() - started
    attacking.clear()
    watching.join()
    total = counts["in"] + counts["failed"]
    print(f"{what}: {counts['in']} in, {counts['failed']} failed, "
          f"{total / max(elapsed, 1e-9):.1f} a second over {elapsed:.1f} s")
    print(f"a visitor logging in meanwhile: {watched['in']} of {watched['tries']} logins "
          f"held to the next page")
    still = sum(v.request("GET", "/Profile.html")[0] == 200 for v in victims)
    print(f"victims still logged in: {still} of {victims_count} "
          f"(logged out: {victims_count - still})")


if __name__ == "__main__":
    main()
