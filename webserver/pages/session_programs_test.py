#!/usr/bin/python3
"""Visitors' sessions on the two real programs of the install tree while
others make sessions in bulk, and across a restart of the web server, on
the harness of site_programs_test.py (the program folder in a temporary
folder, the sample knowledge base, both servers on free loopback ports).
Every visitor is a browser of its own from a loopback address of its own.

  session_programs_test.py flood <stage> <output folder>
      with the sessions' memory set to 1 MB: a new visitor who opened the
      ask page, and a visitor who has just logged in, while five addresses
      make 1,500 sessions of two page views each; then another new visitor
      while 2,500 addresses make one such session each, far more than the
      memory holds: the questions are answered (the second visitor's
      session gave way, and its form's token proves its id all the same),
      the login stays logged in, and a form posted with another session's
      token is refused;
  session_programs_test.py restart <stage> <output folder>
      forms opened before the web server is stopped and started again are
      served after it (the form key is kept in the program folder,
      owner-only, and never logged); a key file others may read is
      replaced at the next start, and forms of the old key are refused.
"""
import http.client
import os
import re
import stat
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_programs_test import Site, check, digest, wait_port  # noqa: E402

EXPIRED = "This form has expired or was not sent from this site"
ASK = "/Index.html?robot=robby"


class Visitor:
    """A browser from a loopback address of its own, keeping its cookies."""

    def __init__(self, site, source):
        self.site = site
        self.source = source
        self.cookies = {}

    def request(self, path, form=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.site.web_port, timeout=120,
                                                source_address=(self.source, 0))
        headers = {"Connection": "close"}
        if self.cookies:
            headers["Cookie"] = "; ".join("%s=%s" % item for item in self.cookies.items())
        body = None
        if form is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            body = "&".join("%s=%s" % item for item in form.items())
        try:
            connection.request("GET" if form is None else "POST", path, body=body, headers=headers)
            response = connection.getresponse()
            text = response.read().decode("utf-8", "replace")
            for value in response.headers.get_all("Set-Cookie") or []:
                name, _, rest = value.partition("=")
                self.cookies[name.strip()] = rest.split(";")[0]
            return response.status, text
        finally:
            connection.close()

    def open(self, path):
        """The form token of the page opened now."""
        status, body = self.request(path)
        match = re.search(r'name="__qorv_token" value="([0-9a-f]+)"', body)
        assert status == 200 and match, "no form on %s: %d %s" % (path, status, body[-300:])
        return match.group(1)

    def ask(self, token, question):
        return self.request(ASK, {"__qorv_token": token, "txtAsk": question.replace(" ", "+")})

    def log_in(self, name, password):
        token = self.open("/Login.html")
        status, _ = self.request("/Login.html", {"__qorv_token": token, "btnLogin": "1",
                                                 "txtUsername": name,
                                                 "txtPassword": digest(password)})
        return status

    def logged_in(self):
        return self.request("/Profile.html")[0] == 200


def answered(reply):
    status, body = reply
    return status == 200 and "STYLE_ANSWER" in body


def register(site, source, name, password):
    visitor = Visitor(site, source)
    token = visitor.open("/Register.html")
    status, body = visitor.request("/Register.html", {
        "__qorv_token": token, "btnRegister": "1", "txtUsername": name, "txtNickname": name,
        "txtPassword1": digest(password), "txtPassword2": digest(password)})
    assert status == 301, "registering %s: %d %s" % (name, status, body[-300:])
    return visitor


def pairs(site, sources):
    """Each source makes a new session and views the ask page twice in it;
    the number of views answered 200."""
    def pair(source):
        visitor = Visitor(site, source)
        return sum(visitor.request("/Index.html")[0] == 200 for _ in range(2))

    with ThreadPoolExecutor(16) as pool:
        return sum(pool.map(pair, sources))


def run_flood(site, folder):
    register(site, "127.0.2.250", "reader", "reader-pass")
    reader = Visitor(site, "127.0.2.250")
    check(reader.log_in("reader", "reader-pass") == 301, "the reader logs in")
    check(reader.request("/Index.html")[0] == 200, "the reader reads the page it was sent to")

    asker = Visitor(site, "127.0.2.1")
    token = asker.open(ASK)
    views = pairs(site, ["127.0.3.%d" % (1 + i % 5) for i in range(1500)])
    check(views == 3000, "five addresses viewed 1,500 pairs of pages (%d views)" % views)
    check(answered(asker.ask(token, "How do I register?")),
          "the question of a visitor who opened the ask page before it is answered")
    check(reader.logged_in(), "the fresh login is still logged in")

    latecomer = Visitor(site, "127.0.2.2")
    token = latecomer.open(ASK)
    other = Visitor(site, "127.0.2.3")
    other.open(ASK)
    views = pairs(site, ["127.4.%d.%d" % (i // 250, 1 + i % 250) for i in range(2500)])
    check(views == 5000, "2,500 addresses viewed a pair of pages each (%d views)" % views)
    status, body = other.ask(token, "How do I log in?")
    check(status == 200 and EXPIRED in body and "STYLE_ANSWER" not in body,
          "a form posted with another session's token is refused")
    check(answered(latecomer.ask(token, "How do I log in?")),
          "the question of a visitor whose session gave way is answered")
    check(reader.logged_in(), "the login outlasts the sessions of 2,500 addresses")
    return 0


def restart_web(site):
    process = site.processes.pop("TamselWebServer")
    process.terminate()
    check(process.wait(timeout=60) == 0, "the web server ends with exit code 0")
    site.processes["TamselWebServer"] = subprocess.Popen(
        [os.path.join(site.bin, "TamselWebServer"), "2"], stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    check(wait_port(site.web_port, process=site.processes["TamselWebServer"]),
          "the web server starts again")


def run_restart(site, folder):
    register(site, "127.0.2.250", "reader", "reader-pass")
    visitors = [Visitor(site, "127.0.2.%d" % (1 + i)) for i in range(5)]
    asks = [v.open(ASK) for v in visitors]
    loginer = Visitor(site, "127.0.2.20")
    login_token = loginer.open("/Login.html")
    key_path = os.path.join(site.bin, "WebFormKey.dat")
    key = open(key_path).read().strip() if os.path.exists(key_path) else ""
    restart_web(site)
    served = sum(answered(v.ask(t, "How do I register?")) for v, t in zip(visitors, asks))
    check(served == 5, "questions opened before the restart are answered after it (%d of 5)"
          % served)
    status, _ = loginer.request("/Login.html", {
        "__qorv_token": login_token, "btnLogin": "1", "txtUsername": "reader",
        "txtPassword": digest("reader-pass")})
    check(status == 301 and loginer.logged_in(),
          "a login opened before the restart goes through after it")
    check(re.fullmatch(r"[0-9a-f]{64}", key) is not None,
          "the web server keeps its form key in its program folder")
    check(stat.S_IMODE(os.stat(key_path).st_mode) == 0o600, "only its owner may read the key file")
    check(open(key_path).read().strip() == key, "the key file is kept across the restart")
    logs = site.log("TamselWebServer") + site.log("TamselDbServer")
    check(key not in logs, "the key is in no log")

    stale = Visitor(site, "127.0.2.30")
    stale_token = stale.open(ASK)
    os.chmod(key_path, 0o644)
    restart_web(site)
    check(stat.S_IMODE(os.stat(key_path).st_mode) == 0o600 and
          open(key_path).read().strip() != key, "a key file others may read is replaced")
    status, body = stale.ask(stale_token, "How do I log in?")
    check(EXPIRED in body and "STYLE_ANSWER" not in body,
          "a form of the replaced key is refused")
    restart_web(site)  # the log is written out at the stop
    check("a new key replaces it" in site.log("TamselWebServer"),
          "the log says that the key was replaced")
    return 0


def main():
    mode, stage, folder = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    site = Site(stage)
    if mode == "flood":
        with open(os.path.join(site.bin, "SystemConfig.cfg"), "a") as f:
            f.write("WebSessionMegabytes=1\n")
    try:
        site.start()
        code = {"flood": run_flood, "restart": run_restart}[mode](site, folder)
        codes = site.stop()
        check(codes.get("TamselWebServer") == 0, "the web server ends with exit code 0 on SIGTERM")
    finally:
        site.cleanup()
    return code


if __name__ == "__main__":
    sys.exit(main())
