#!/usr/bin/python3
"""The real web server of the install tree against hostile requests and
files changed under it, spoken to with raw sockets.

Uses the harness of webserver/pages/site_programs_test.py (the program
folder laid out in a temporary folder, the sample knowledge base, both
servers on free loopback ports). The static files of these cases sit in the
user root folder (WWW beside the program folder), which the test owns.

  http_programs_test.py files <stage> <output folder>
      request lines without a version (505) or with a bare CR (400) are
      refused and the connection closes, whatever follows them; chunk sizes
      that are not plain hex ("0x31", "3zz") and trailer lines without a
      colon are refused with 400 and the connection closes, so a request
      hidden behind them is never answered; a file swapped over and over for
      a link to a file outside the web folder is never served through the
      link, and every answer carries exactly its Content-Length; a kept file
      rewritten with its size and time kept, or replaced by another of the
      same size and time, is served afresh; page templates and static files
      that are links out of the web folder (its own copy here) are never
      served through them, and links that stay inside it are.
"""
import os
import shutil
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pages"))
from site_programs_test import Site, check, header  # noqa: E402


def exchange(port, data, wait=10.0):
    """Sends the bytes on a connection of its own and reads until the server
    closes it (or nothing comes for `wait` seconds)."""
    with socket.create_connection(("127.0.0.1", port), timeout=wait) as s:
        s.sendall(data)
        out = b""
        try:
            while True:
                got = s.recv(65536)
                if not got:
                    break
                out += got
        except socket.timeout:
            pass
    return out


def answers(data):
    """The answers in what a connection received: (status, head, body) each,
    the body cut at its Content-Length."""
    out = []
    while data.startswith(b"HTTP/"):
        head, _, rest = data.partition(b"\r\n\r\n")
        text = head.decode("latin-1")
        length = int(header(text, "Content-Length") or "0")
        out.append((int(text.split(" ")[1]), text, rest[:length]))
        data = rest[length:]
    return out


def wait_served(site, seconds=60):
    """Waits until the web server answers a request: the port takes
    connections a moment before the server serves them (while it starts, a
    request is refused and its connection closed)."""
    end = time.time() + seconds
    web = site.processes["TamselWebServer"]
    while time.time() < end and web.poll() is None:
        try:
            if get(site, "/style.css")[0] == 200:
                return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def run_chunks(site):
    port = site.web_port
    head = (b"POST /Index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
            b"Content-Type: application/x-www-form-urlencoded\r\n\r\n")
    hidden = b"GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    # The control: a well-formed body and the same request behind it get
    # two answers, so the cases below would see a second one.
    got = answers(exchange(port, head + b"3\r\na=1\r\n0\r\n\r\n" + hidden))
    check([a[0] for a in got] == [200, 200] and b"body" in got[1][2],
          "a chunked request and the request behind it get two answers")
    for what, body in (("chunk size 0x31", b"0x31\r\n\r\n"),
                       ("chunk size 3zz", b"3zz\r\na=1\r\n0\r\n\r\n"),
                       ("chunk size '3 '", b"3 \r\na=1\r\n0\r\n\r\n"),
                       ("chunk size 3 and a lone LF", b"3\n\r\na=1\r\n0\r\n\r\n"),
                       ("a trailer line without a colon", b"3\r\na=1\r\n0\r\nNoColon\r\n\r\n")):
        got = answers(exchange(port, head + body + hidden))
        check(len(got) == 1 and got[0][0] == 400 and header(got[0][1], "Connection") == "close",
              "%s: 400, the connection closes, the hidden GET /style.css is not answered "
              "(answers: %s)" % (what, [a[0] for a in got]))


def run_request_lines(site):
    """Request lines the server refuses, whatever follows them: one answer
    with its status, and the connection closed."""
    port = site.web_port
    good = b"GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    got = answers(exchange(port, good))
    check([a[0] for a in got] == [200], "the control: GET /style.css HTTP/1.1 is answered 200")
    for what, data, status in (
            ("no version", b"GET /style.css\r\n\r\n", 505),
            ("no version, a lone LF", b"GET /style.css\n", 505),
            ("HTTP/0.9", b"GET /style.css HTTP/0.9\r\n\r\n", 505),
            ("a bare CR, a length and its body after it",
             b"GET I\re\nContent-Length:7\n\n1234567", 400),
            ("a bare CR before CR LF", b"GET /style.css HTTP/1.1\r\r\nHost: 127.0.0.1\r\n\r\n", 400),
            ("a fourth word", b"GET /style.css HTTP/1.1 x\r\nHost: 127.0.0.1\r\n\r\n", 400)):
        got = answers(exchange(port, data + good))
        check(len(got) == 1 and got[0][0] == status and
              header(got[0][1], "Connection") == "close" and b"body" not in got[0][2],
              "request line with %s: %d, the connection closes, nothing after it is answered "
              "(answers: %s)" % (what, status, [a[0] for a in got]))


def run_swap(site, www):
    inside = b"i" * (700 * 1024)
    outside = os.path.join(site.root, "outside.bin")
    with open(outside, "wb") as f:
        f.write(b"X" * (800 * 1024))
    path = os.path.join(www, "swap.bin")
    with open(path, "wb") as f:
        f.write(inside)
    stop = threading.Event()
    # Set by the fetcher once an answer carried the file itself.
    seen = threading.Event()
    swaps = [0]

    def swapper():
        link, fresh = path + ".link", path + ".new"
        while not stop.is_set():
            try:
                os.symlink(outside, link)
                os.rename(link, path)
                with open(fresh, "wb") as f:
                    f.write(inside)
                os.rename(fresh, path)
                os.remove(path)  # as "ln -sf" does: the name is missing a moment
                os.symlink(outside, path)
                os.remove(path)
                with open(path, "wb") as f:
                    f.write(inside)
            except OSError:
                pass
            swaps[0] += 1
            # Until a fetch has met the file itself, it stays after each
            # round until one does: the fetcher meets that state however
            # busy the machine is (a loaded machine once let 4 rounds pass
            # in 300 fetches, none of which met it). From then on the swaps
            # run free. (`stop` is set before `seen` at the end.)
            if not stop.is_set():
                seen.wait()

    thread = threading.Thread(target=swapper)
    thread.start()
    counts = {"whole": 0, "short": 0, "not found": 0}
    # Each kind of fault counted, for the figures the run prints.
    wrong = {"outside bytes": 0, "server path": 0, "length not as announced": 0}
    faults = []
    started = time.time()
    i = -1
    try:
        # 300 fetches at least, and on until one has met the file itself
        # (within a bound far past what that takes on a busy machine).
        while i < 299 or (counts["whole"] == 0 and time.time() < started + 150):
            i += 1
            data = exchange(site.web_port, b"GET /swap.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                           b"Connection: close\r\n\r\n")
            head, _, body = data.partition(b"\r\n\r\n")
            text = head.decode("latin-1")
            status = int(text.split(" ")[1]) if text.startswith("HTTP/") else 0
            if b"X" in body:
                wrong["outside bytes"] += 1
                faults.append("answer %d carries the outside file" % i)
            if site.root.encode() in data:
                wrong["server path"] += 1
                faults.append("answer %d names a server path" % i)
            if status == 200:
                length = header(text, "Content-Length")
                if length != str(len(body)) or len(body) > len(inside) or body.strip(b"i"):
                    wrong["length not as announced"] += 1
                    faults.append("answer %d: Content-Length %s, %d bytes" % (i, length, len(body)))
                counts["whole" if len(body) == len(inside) else "short"] += 1
                if len(body) == len(inside):
                    seen.set()
            elif status == 404:
                counts["not found"] += 1
            else:
                faults.append("answer %d: status %d" % (i, status))
    finally:
        stop.set()
        seen.set()
        thread.join()
    print("swap: %s, wrong: %s, in %.1f s, %d fetches, %d swaps" % (
        counts, wrong, time.time() - started, i + 1, swaps[0]))
    check(not faults, "a file swapped for a link outside: no outside bytes, no server path, "
          "every length as announced" + ("" if not faults else ": " + "; ".join(faults[:10])))
    check(counts["whole"] > 0, "the file itself is served between the swaps")


def get(site, path):
    got = answers(exchange(site.web_port, b"GET " + path.encode() +
                           b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return got[0] if got else (0, "", b"")


def run_kept(site, www):
    def rewrite_time_put_back(path, kept):
        while True:
            with open(path, "wb") as f:
                f.write(b"new-bytes")
            os.utime(path, ns=(kept.st_atime_ns, kept.st_mtime_ns))
            if os.stat(path).st_ctime_ns != kept.st_ctime_ns:
                return

    def renamed_over(path, kept):
        with open(path + ".tmp", "wb") as f:
            f.write(b"new-bytes")
        os.utime(path + ".tmp", ns=(kept.st_atime_ns, kept.st_mtime_ns))
        os.rename(path + ".tmp", path)

    def same_second(path, kept):
        with open(path, "wb") as f:
            f.write(b"new-bytes")
        second, nanos = divmod(kept.st_mtime_ns, 10**9)
        os.utime(path, ns=(kept.st_atime_ns, second * 10**9 + (nanos + 5 * 10**8) % 10**9))

    for name, change in (("time-put-back.txt", rewrite_time_put_back),
                         ("renamed-over.txt", renamed_over), ("same-second.txt", same_second)):
        path = os.path.join(www, name)
        with open(path, "wb") as f:
            f.write(b"old-bytes")
        kept = os.stat(path)
        check(get(site, "/" + name)[2] == b"old-bytes", name + ": served")
        check(get(site, "/" + name)[2] == b"old-bytes", name + ": served again")
        change(path, kept)
        now = os.stat(path)
        assert now.st_size == kept.st_size and now.st_mtime_ns // 10**9 == kept.st_mtime_ns // 10**9
        served = get(site, "/" + name)[2]
        check(served == b"new-bytes",
              "%s: the same size and time, the new bytes are served (served %r)" % (name, served))


def run_links(site, web):
    """Links in the web folder (the site's own copy): a page template and a
    static file that lead out of it to the owner-only password file are
    never served through them (the static file 404, the page fails naming
    its template alone), also after the template was kept in memory; a
    template and a static file that are links inside the folder are served."""
    secret = "AdminPasswordOfThisTest-%d" % os.getpid()
    password = os.path.join(site.root, "AdminPassword.txt")
    with open(password, "w") as f:
        f.write(secret)
    os.chmod(password, 0o600)
    real = os.path.realpath(web)
    kept = os.path.join(web, "kept")
    os.makedirs(kept)
    register = get(site, "/Register.html")  # the template read, and kept
    check(register[0] == 200 and b'action="Register.html' in register[2],
          "the registration page before its template is swapped for a link")
    for name, target in (("Register.html", "../AdminPassword.txt"), ("Login.html", password),
                         ("leak.css", "../AdminPassword.txt")):
        path = os.path.join(web, name)
        if os.path.exists(path):
            os.remove(path)
        os.symlink(target, path)
    for name in ("Index.html", "style.css"):
        os.rename(os.path.join(web, name), os.path.join(kept, name))
    os.symlink("kept/Index.html", os.path.join(web, "Index.html"))
    os.symlink(os.path.join(real, "kept", "style.css"), os.path.join(web, "style.css"))
    for path, kind in (("/Register.html", "page"), ("/Login.html", "page"),
                       ("/leak.css", "file")):
        status, head, body = get(site, path)
        print("%s behind a link out: %d, %r" % (path, status, body[:200]))
        check(secret.encode() not in body, path + ": the password is not served through a link")
        check(site.root.encode() not in body and real.encode() not in body,
              path + ": the answer names no path of the server")
        if kind == "file":
            check(status == 404, path + ": a static file behind a link out is 404 (got %d)" % status)
        else:
            check(b"<form" not in body and path[1:].encode() in body,
                  path + ": the page fails, naming its template (%r)" % body[:300])
    status, _, body = get(site, "/Index.html")
    check(status == 200 and b'id="txtAsk"' in body,
          "a page whose template is a relative link inside the folder is served")
    status, _, body = get(site, "/style.css")
    with open(os.path.join(kept, "style.css"), "rb") as f:
        check(status == 200 and body == f.read(),
              "a static file that is an absolute link inside the folder is served")


def main():
    mode, stage, folder = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    if mode != "files":
        raise SystemExit("unknown mode " + mode)
    site = Site(stage)
    try:
        www = os.path.join(site.root, "WWW")
        os.makedirs(www)
        # The web folder is the site's own copy, whose files change below.
        web = os.path.join(site.root, "TamselWWW")
        os.remove(web)
        shutil.copytree(os.path.join(stage, "TamselWWW"), web)
        site.start(fill=False)
        check(wait_served(site), "the web server serves its files")
        run_request_lines(site)
        run_chunks(site)
        run_swap(site, www)
        run_kept(site, www)
        run_links(site, web)
        codes = site.stop()
        check(codes.get("TamselWebServer") == 0, "the web server ends with exit code 0 on SIGTERM")
    finally:
        site.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
