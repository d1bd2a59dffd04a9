#!/usr/bin/env python3
"""Restarts and floods against the places where accounts logged in
(login_places_bench.sh starts the programs and this script; db_login_flood
sends the tries on the database port).

  login_places_load.py SCENARIO BIN WEB_PORT DB_PORT DB_PID WEB_PID TOOL WEB_USER USER PASSWORD SECONDS

Scenarios:
  db-kill          the web server's account (WEB_USER) guessed on the
                   database port from 16 fixed addresses and one new address
                   a try; 5 s in, the database server is killed (SIGKILL)
                   and started again a second later, as the service host
                   does. Counted from 15 s after the kill: a visitor
                   (127.0.0.250) asking every 0.5 s, within 1 s; the owner
                   of USER (127.0.0.251, the browser that logged in before
                   the kill, its mark kept) logging in every 3 s, within 2 s.
  web-restart      50 connections from 127.0.0.1 guessing at WEB_USER on the
                   database port; 5 s in, the web server is stopped and
                   started again. Counted from 10 s after its start: the
                   visitor's questions within 1 s; the administrator
                   (USER, PASSWORD), who logged in through the login page
                   from 127.0.0.1 before, logging in there every 2 s, each
                   at the first post, within 2 s.
  change-password  USER guessed on the database port from 64 fixed addresses
                   and 16 new addresses a try; its owner (127.0.0.251, the
                   browser that logged in before) changes the password on
                   ChangePassword.html every 3 s, each within 2 s.
  db-kill-names-N  N threads (0 for none, the yardstick) send made-up names
                   from new addresses to the database port; 5 s in, the
                   database server is killed and started again a second
                   later. A visitor (127.0.0.250) asks every 0.25 s from the
                   start: prints how long after the new database server's
                   start the visitors went unanswered (the web server's
                   pool out), and the share within 1 s from 10 s after it.
  new-users        128 threads send made-up names from new addresses to the
                   database port; meanwhile 32 new users register through
                   the pages, each from a browser of its own (127.0.4.N,
                   cookies kept), and log in from it a second later, within
                   2 s; and 16 users registered before the flood log in on
                   the database port for the first time (127.0.6.N), within
                   2 s.

Prints the shares and times, and the flood tool's line (checked tries a
minute). A measurement: it never fails on a figure.
"""
import os
import signal
import subprocess
import sys
import threading
import time

from login_guess_load import TOKEN, Visitor, digest
from password_flood_load import QUESTIONS, Figures, ask, log_in


def start(bin_folder, program, entry):
    return subprocess.Popen([os.path.join(bin_folder, program), entry], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def visitor_loop(port, stop, figures):
    visitor = Visitor(port, "127.0.0.250")
    n = 0
    while not stop.is_set():
        started = time.perf_counter()
        figures.add("visitor's questions", *ask(visitor, QUESTIONS[n % len(QUESTIONS)]))
        n += 1
        stop.wait(max(0.0, 0.5 - (time.perf_counter() - started)))


def login_loop(visitor, user, password, every, kind, stop, figures):
    while not stop.wait(every):
        figures.add(kind, *log_in(visitor, user, password))


def change_password(visitor, old, new):
    """(changed, seconds) for the password page opened and the form posted."""
    start_time = time.perf_counter()
    status, page = visitor.request("GET", "/ChangePassword.html")
    found = TOKEN.search(page) if status == 200 else None
    if not found:
        return False, time.perf_counter() - start_time
    body = (f"__qorv_token={found.group(1).decode()}&btnSave=1&txtOldPassword={digest(old)}"
            f"&txtPassword1={digest(new)}&txtPassword2={digest(new)}")
    status, page = visitor.request("POST", "/ChangePassword.html", body)
    return status == 301, time.perf_counter() - start_time


def register(port, address, user, password):
    visitor = Visitor(port, address)
    status, page = visitor.request("GET", "/Register.html")
    found = TOKEN.search(page) if status == 200 else None
    if not found:
        return None
    body = (f"__qorv_token={found.group(1).decode()}&btnRegister=1&txtUsername={user}"
            f"&txtNickname=&txtPassword1={digest(password)}&txtPassword2={digest(password)}")
    status, _ = visitor.request("POST", "/Register.html", body)
    if status != 301:
        return None
    # A new browser session for the later login: the session cookie goes,
    # the browser's mark stays.
    visitor.cookies = {k: v for k, v in visitor.cookies.items() if k == "__QORV_BROWSER"}
    return visitor


def main():
    scenario, bin_folder = sys.argv[1], sys.argv[2]
    web_port, db_port = int(sys.argv[3]), sys.argv[4]
    db_pid, web_pid, tool = int(sys.argv[5]), int(sys.argv[6]), sys.argv[7]
    web_user, user, password, seconds = sys.argv[8], sys.argv[9], sys.argv[10], float(sys.argv[11])
    figures = Figures()
    stop = threading.Event()
    threads = [threading.Thread(target=visitor_loop, args=(web_port, stop, figures))]
    started_here = []
    flood = None
    counting_from = 0.0
    users = []

    if scenario == "db-kill":
        owner = Visitor(web_port, "127.0.0.251")
        print(f"owner's login before: {log_in(owner, user, password)[0]}")
        threads.append(threading.Thread(target=login_loop, args=(
            owner, user, password, 3.0, "owner's logins", stop, figures)))
        flood = [tool, db_port, "guess", web_user, "16", "1", "1", str(seconds)]
        counting_from = 5 + 15
    elif scenario == "web-restart":
        admin = Visitor(web_port, "127.0.0.1")
        print(f"administrator's login before: {log_in(admin, user, password)[0]}")
        threads.append(threading.Thread(target=login_loop, args=(
            admin, user, password, 2.0, "administrator's logins", stop, figures)))
        flood = [tool, db_port, "guessfrom", web_user, "127.0.0.1", "50", str(seconds)]
    elif scenario == "change-password":
        owner = Visitor(web_port, "127.0.0.251")
        print(f"owner's login before: {log_in(owner, user, password)[0]}")
        passwords = [password, password + "-2"]

        def changes():
            n = 0
            while not stop.wait(3.0):
                changed, took = change_password(owner, passwords[n % 2], passwords[(n + 1) % 2])
                figures.add("owner's password changes", changed, took)
                n += 1 if changed else 0
            if n % 2:
                change_password(owner, passwords[1], passwords[0])

        threads.append(threading.Thread(target=changes))
        flood = [tool, db_port, "guess", user, "64", "1", "16", str(seconds)]
    elif scenario.startswith("db-kill-names-"):
        threads_flooding = int(scenario.rsplit("-", 1)[1])
        asks = []

        def asking():
            visitor = Visitor(web_port, "127.0.0.250")
            n = 0
            while not stop.is_set():
                started = time.perf_counter()
                answered, took = ask(visitor, QUESTIONS[n % len(QUESTIONS)])
                asks.append((started, answered, took))
                n += 1
                stop.wait(max(0.0, 0.25 - (time.perf_counter() - started)))

        threads = [threading.Thread(target=asking)]
        if threads_flooding:
            flood = [tool, db_port, "freshnames", str(threads_flooding), str(seconds)]
        else:
            flood = ["sleep", str(seconds)]
    elif scenario == "new-users":
        for n in range(16):
            if register(web_port, f"127.0.5.{1 + n}", f"dbuser{n}", f"db-pass-{n}") is None:
                print(f"registering dbuser{n} failed")
                return

        def browsers():
            for n in range(32):
                if stop.wait(2.0 if n == 0 else 0.8):
                    return
                visitor = register(web_port, f"127.0.4.{1 + n}", f"newuser{n}", f"new-pass-{n}")
                if visitor is None:
                    figures.add("new users' logins from their browsers", False, 0.0)
                    continue
                stop.wait(1.0)
                figures.add("new users' logins from their browsers",
                            *log_in(visitor, f"newuser{n}", f"new-pass-{n}"))

        def database_port():
            for n in range(16):
                if stop.wait(2.5 if n == 0 else 1.5):
                    return
                said = subprocess.run([tool, db_port, "login", f"dbuser{n}", f"db-pass-{n}",
                                       f"127.0.6.{1 + n}"], stdout=subprocess.PIPE, text=True,
                                      check=False).stdout.split(" ", 2)
                figures.add("new users' first logins on the database port",
                            said[0] == "in", float(said[1]) if len(said) > 1 else 0.0)

        threads += [threading.Thread(target=browsers), threading.Thread(target=database_port)]
        flood = [tool, db_port, "freshnames", "128", str(seconds)]
    else:
        sys.exit(f"unknown scenario {scenario}")

    result = {}

    def run_flood():
        result["said"] = subprocess.run(flood, stdout=subprocess.PIPE, text=True,
                                        check=False).stdout.strip()

    began = time.perf_counter()
    flooding = threading.Thread(target=run_flood)
    flooding.start()
    if scenario == "db-kill" or scenario.startswith("db-kill-names-"):
        time.sleep(5)
        os.kill(db_pid, signal.SIGKILL)
        time.sleep(1)
        started_here.append(start(bin_folder, "TamselDbServer", "1"))
        restarted = time.perf_counter()
    elif scenario == "web-restart":
        time.sleep(5)
        os.kill(web_pid, signal.SIGTERM)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                os.kill(web_pid, 0)
            except OSError:
                break
            time.sleep(0.05)
        started_here.append(start(bin_folder, "TamselWebServer", "2"))
        counting_from = time.perf_counter() - began + 10
    delay = counting_from - (time.perf_counter() - began)
    if delay > 0:
        time.sleep(delay)
    figures.counting.set()
    for thread in threads:
        thread.start()
    flooding.join()
    figures.counting.clear()
    stop.set()
    for thread in threads:
        thread.join()
    for process in started_here:
        process.terminate()
        process.wait()
    print(f"== {scenario}, {seconds:g} s (counted from {counting_from:.0f} s)")
    print(f"flood: {result.get('said', '')}")
    if scenario.startswith("db-kill-names-"):
        # Out from the new server's start until the first answered question
        # asked after it.
        first = next((at for at, answered, _ in asks if answered and at >= restarted), None)
        out = "never answered again" if first is None else f"{first - restarted:.1f} s"
        print(f"visitors unanswered after the database server's start: {out}")
        later = [(answered, took) for at, answered, took in asks if at >= restarted + 10]
        inside = sum(1 for answered, took in later if answered and took <= 1.0)
        print(f"visitor's questions from 10 s after it: {inside} of {len(later)} within 1 s")
    for kind, within in (("visitor's questions", 1.0), ("owner's logins", 2.0),
                         ("administrator's logins", 2.0), ("owner's password changes", 2.0),
                         ("new users' logins from their browsers", 2.0),
                         ("new users' first logins on the database port", 2.0)):
        if kind in figures.rows:
            print(figures.line(kind, within))


if __name__ == "__main__":
    main()
