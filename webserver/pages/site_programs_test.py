#!/usr/bin/python3
"""The two real programs of the install tree as a visitor meets them.

A temporary program folder is laid out as the programs expect it (server/bin
with copies of TamselDbServer, TamselWebServer and TamselSampleKb, and links
to the staged libraries, web root and translation tables); the sample tool
makes a knowledge base and the server list on free loopback ports; both
servers are started, spoken to, and stopped with SIGTERM (exit code 0 and the
shutdown line in the log).

  site_programs_test.py curl <stage> <output folder>
      every page's gate, changes without the form token, redirects to other
      sites, markup in a nickname and in a question, a question and its
      answer, with curl;
  site_programs_test.py exits <stage> <output folder>
      the web server's exit codes and log lines when it cannot start;
  site_programs_test.py ports <stage> <output folder>
      the servers moved to other ports by the sample tool's "ports" step
      (what run.sh does when a port is taken and other ports are given):
      only the sample's entries move, in lists with and without their
      marks, the operator's other entries stay as they were; both come up
      on the new ports, the web server reaches the database server there,
      and the knowledge base keeps its articles and accounts;
  site_programs_test.py browser <stage> <output folder>
      the visitor's road in headless Chromium (chromium-driver and
      python3-selenium): register, log in, ask in English and Chinese, open
      an article of a list answer, log out;
  site_programs_test.py browser-site <stage> <output folder>
      an administrator changes an option; the ask page on a phone's screen;
      the site in Chinese.
A screenshot of each page of the browser runs goes into the output folder.
"""
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def digest(password):
    n = len(password.encode("utf-16-le")) // 2
    return hashlib.md5((str(n % 3) + password + str(n % 5)).encode("utf-8")).hexdigest()


# The sockets that keep this process's ports (free_port) reserved.
RESERVED_PORTS = []


def free_port():
    """A port that nobody listens on, reserved until this process ends: a
    socket bound to it on every address with SO_REUSEADDR, not listening.
    The system gives the port to no other socket that asks for a free one
    meanwhile, and the programs, which set SO_REUSEADDR, still listen on
    it."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 0))
    RESERVED_PORTS.append(s)
    return s.getsockname()[1]


def listens(pid, port):
    """True when the process holds a TCP socket listening on the port."""
    sockets = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                sockets.add("socket:[%s]" % fields[9])
    folder = "/proc/%d/fd" % pid
    try:
        names = os.listdir(folder) if sockets else []
    except OSError:
        return False
    for name in names:
        try:
            if os.readlink(os.path.join(folder, name)) in sockets:
                return True
        except OSError:
            pass
    return False


def wait_port(port, seconds=60, process=None):
    """Waits until the process listens on the port (without a process: until
    the port takes connections); False when the time runs out or the
    process has ended. A sanitizer build on a loaded machine can take many
    seconds to load the word lists."""
    end = time.time() + seconds
    while time.time() < end:
        if process is not None:
            if process.poll() is not None:
                return False
            if listens(process.pid, port):
                return True
            time.sleep(0.05)
            continue
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Site:
    ADMIN = "admin-pass-1"
    WEB = "web-pass-1"

    def __init__(self, stage):
        self.root = tempfile.mkdtemp(prefix="qorv-site-")
        self.bin = os.path.join(self.root, "server", "bin")
        os.makedirs(self.bin)
        os.makedirs(os.path.join(self.root, "server", "logs"))
        os.symlink(os.path.join(stage, "server", "dlls"), os.path.join(self.root, "server", "dlls"))
        for folder in ("TamselWWW", "lang", "words"):
            if os.path.exists(os.path.join(stage, folder)):
                os.symlink(os.path.join(stage, folder), os.path.join(self.root, folder))
        for name in ("TamselDbServer", "TamselWebServer", "TamselSampleKb", "ContentTypes.txt",
                     "SampleAnswers.txt"):
            shutil.copy2(os.path.join(stage, "server", "bin", name), self.bin)
        self.db_port = free_port()
        self.web_port = free_port()
        self.processes = {}
        self.run_tool("create", os.path.join(self.bin, "SampleKb.rbtdb"), digest(self.ADMIN),
                      digest(self.WEB))
        self.run_tool("servers", os.path.join(self.bin, "Servers.xml"), str(self.db_port),
                      str(self.web_port), digest(self.WEB))
        with open(os.path.join(self.bin, "SystemConfig.cfg"), "w") as f:
            f.write("DbServerListenAddress=127.0.0.1\nWebServerListenAddress=127.0.0.1\n")

    def run_tool(self, *arguments, check=True):
        result = subprocess.run([os.path.join(self.bin, "TamselSampleKb")] + list(arguments),
                                capture_output=True, text=True, timeout=120)
        if check and result.returncode != 0:
            raise AssertionError("TamselSampleKb %s: %s" % (arguments[0], result.stderr))
        return result

    def start(self, fill=True):
        """Starts both programs; with fill, the sample articles are stored."""
        self.articles = False
        for name, entry in (("TamselDbServer", "1"), ("TamselWebServer", "2")):
            for attempt in range(5):
                port = self.db_port if entry == "1" else self.web_port
                self.processes[name] = subprocess.Popen(
                    [os.path.join(self.bin, name), entry], stdout=subprocess.DEVNULL,
                    stderr=open(os.path.join(self.root, name + ".err"), "w"))
                if wait_port(port, process=self.processes[name]):
                    break
                # A program that took the port first: the list again with another.
                assert self.processes[name].poll() is not None and \
                    "at port %d failed." % port in self.log(name), \
                    name + " did not start: " + self.log(name)
                if entry == "1":
                    self.db_port = free_port()
                else:
                    self.web_port = free_port()
                self.run_tool("servers", os.path.join(self.bin, "Servers.xml"), str(self.db_port),
                              str(self.web_port), digest(self.WEB))
            else:
                raise AssertionError(name + " did not start: " + self.log(name))
        if not fill:
            return
        self.run_tool("fill", "127.0.0.1:%d" % self.db_port, digest(self.ADMIN),
                      os.path.join(self.bin, "SampleAnswers.txt"))
        self.articles = True

    def restart_web_in_chinese(self):
        process = self.processes.pop("TamselWebServer")
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=30) == 0
        with open(os.path.join(self.bin, "lang.cfg"), "w") as f:
            f.write("[Default]\nlang=chs\n")
        self.processes["TamselWebServer"] = subprocess.Popen(
            [os.path.join(self.bin, "TamselWebServer"), "2"], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        assert wait_port(self.web_port, process=self.processes["TamselWebServer"]), \
            "TamselWebServer did not start again"

    def log(self, name):
        path = os.path.join(self.root, "server", "logs", name + ".log")
        return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""

    def stop(self):
        codes = {}
        for name in ("TamselWebServer", "TamselDbServer"):
            process = self.processes.get(name)
            if process is None:
                continue
            process.send_signal(signal.SIGTERM)
            try:
                codes[name] = process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                codes[name] = "killed"
        self.processes = {}
        return codes

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.web_port, path)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


class Curl:
    """One visitor: curl with its own cookie jar."""

    def __init__(self, site, folder):
        self.site = site
        self.jar = os.path.join(folder, "cookies-%d.txt" % id(self))

    def request(self, path, form=None, method=None):
        command = ["curl", "-s", "-i", "-b", self.jar, "-c", self.jar, "--max-time", "20"]
        if form is not None:
            for name, value in form.items():
                command += ["--data-urlencode", "%s=%s" % (name, value)]
        if method:
            command += ["-X", method]
        command.append(self.site.url(path))
        out = subprocess.run(command, capture_output=True, timeout=30).stdout.decode("utf-8", "replace")
        head, _, body = out.partition("\r\n\r\n")
        status = int(head.split(" ")[1]) if head.startswith("HTTP/") else 0
        return status, head, body

    def token(self, path="/Index.html"):
        _, _, body = self.request(path)
        match = re.search(r'name="__qorv_token" value="([0-9a-f]+)"', body)
        assert match, "no form token on " + path
        return match.group(1)


class Browser:
    """Headless Chromium through chromedriver. A click that sends a form or
    follows a link waits until the next page has loaded, so that what the
    test reads next is that page and not the one being left; on a loaded
    machine the answer can take many seconds."""

    WAIT = 90

    def __init__(self, folder, width=1200, height=900):
        from selenium import webdriver
        from selenium.webdriver.chrome.options import Options
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support import expected_conditions
        from selenium.webdriver.support.ui import WebDriverWait
        options = Options()
        options.binary_location = "/usr/bin/chromium"
        for argument in ("--headless", "--no-sandbox", "--disable-gpu",
                         "--window-size=%d,%d" % (width, height),
                         "--lang=en-US", "--disable-dev-shm-usage"):
            options.add_argument(argument)
        # The console, to read what the pages' security policy refused.
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.By = By
        self.until = expected_conditions
        self.folder = folder
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.driver.set_page_load_timeout(self.WAIT)
        # Looked for every 50 ms (WebDriverWait's own default is 500 ms, and
        # each page change would wait out most of it).
        self.wait = WebDriverWait(self.driver, self.WAIT, poll_frequency=0.05)

    def quit(self):
        self.driver.quit()

    def page(self):
        return self.driver.page_source

    def describe(self):
        """Where the browser is and what it shows, for a failure's message."""
        try:
            text = self.driver.find_element(self.By.TAG_NAME, "body").text
        except Exception:  # noqa: BLE001 - the page may be half loaded
            text = "(no body)"
        return "%s: %s" % (self.driver.current_url, text[:600])

    def policy_reports(self):
        """The console lines since the last call in which the browser says
        that the Content-Security-Policy refused something."""
        return [entry["message"] for entry in self.driver.get_log("browser")
                if "Content Security Policy" in entry["message"]]

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(self.folder, name + ".png"))

    def find(self, by, value):
        """The element, waiting for it while the page is still loading."""
        from selenium.common.exceptions import TimeoutException
        try:
            return self.wait.until(self.until.presence_of_element_located((by, value)))
        except TimeoutException:
            raise AssertionError("no element %s=%r on %s" % (by, value, self.describe())) from None

    def fill(self, field, text):
        element = self.find(self.By.ID, field)
        element.clear()
        element.send_keys(text)

    def go(self, element, confirm=False):
        """Clicks an element that loads a new page (a form's button or a
        link) and waits for that page; with confirm, the confirmation box the
        click raises is accepted first."""
        old = self.driver.find_element(self.By.TAG_NAME, "html")
        element.click()
        if confirm:
            self.wait.until(self.until.alert_is_present())
            self.driver.switch_to.alert.accept()
        self.wait.until(lambda d: self.gone(old))
        self.wait.until(lambda d: d.execute_script("return document.readyState") == "complete")

    @staticmethod
    def gone(element):
        """Whether the element's page has been left. Chromedriver tells that
        of a node of a page that has gone as a stale reference, or now and
        then as a node it cannot find or one that "does not belong to the
        document" (which selenium's staleness_of let through as a failure)."""
        from selenium.common.exceptions import (NoSuchElementException,
                                                StaleElementReferenceException,
                                                WebDriverException)
        try:
            element.is_enabled()
            return False
        except (StaleElementReferenceException, NoSuchElementException):
            return True
        except WebDriverException as error:
            if "does not belong to the document" in str(error):
                return True
            raise

    def press(self, name, confirm=False):
        """Presses the form button of that name and waits for the answer page."""
        self.go(self.find(self.By.NAME, name), confirm)

    def follow(self, by, value):
        """Follows a link and waits for the page it opens."""
        self.go(self.find(by, value))

    def get(self, url):
        self.driver.get(url)


def header(head, name):
    match = re.search(r"^%s: (.*)$" % re.escape(name), head, re.M | re.I)
    return match.group(1).strip() if match else ""


def check(condition, what):
    if not condition:
        raise AssertionError(what)
    print("ok: " + what)


def run_curl(site, folder):
    guest = Curl(site, folder)
    status, head, body = guest.request("/")
    check(status == 200 and "txtAsk" in body, "the ask page answers at /")
    cookie = header(head, "Set-Cookie")
    check("HttpOnly" in cookie and "SameSite=Lax" in cookie, "the session cookie is HttpOnly, SameSite=Lax")

    # Every page's gate, for a guest.
    public = ["Index.html", "GetArticle.html", "Login.html", "Register.html", "UserInfo.html"]
    guarded = ["Profile.html", "ChangePassword.html", "Options.html", "Words.html", "EditWord.html",
               "Articles.html", "EditArticle.html", "UploadArticles.html", "DownloadArticles.html",
               "Talks.html", "Users.html", "Logs.html", "SystemInfo.html"]
    for page in guarded:
        status, head, _ = guest.request("/" + page)
        check(status == 301 and header(head, "Location") ==
              "/Login.html?redirect_url=%2F" + page.replace(".", "."),
              "a guest is sent to the login page from " + page)
    for page in public:
        status, head, _ = guest.request("/" + page)
        check(status == 200 or (page == "UserInfo.html" and status in (200, 404)),
              "a guest may open " + page)

    # A user without purviews meets the same gates.
    user = Curl(site, folder)
    token = user.token()
    status, head, _ = user.request("/Register.html", {
        "__qorv_token": token, "btnRegister": "1", "txtUsername": "eve",
        "txtNickname": "<img src=x onerror=alert(1)>", "txtPassword1": digest("pässwörd1"),
        "txtPassword2": digest("pässwörd1")})
    check(status == 301, "registration logs in and redirects")
    status, _, body = user.request("/Index.html")
    check("Logout" in body and "<img src=x" not in body and "&lt;img src=x onerror=alert(1)&gt;" in body,
          "the nickname with markup is shown as text")
    for page in ("Options.html", "Users.html", "Articles.html"):
        status, head, _ = user.request("/" + page)
        check(status == 301 and "/Login.html" in header(head, "Location"),
              "a user without purviews is sent to the login page from " + page)

    # Changes without the token, or by GET, are refused.
    status, _, body = user.request("/Index.html?robot=robby", {"txtAsk": "hello"})
    check("This form has expired" in body, "a question posted without the form token is refused")
    status, _, body = user.request("/Index.html?robot=robby&txtAsk=hello&__qorv_token=" + user.token())
    check("This form has expired" in body, "a question sent by GET is refused")

    # Redirects stay on the site.
    other = Curl(site, folder)
    for target in ("https://example.invalid/", "//example.invalid/", "/Index.html\r\nSet-Cookie: x=1"):
        token = other.token("/Login.html")
        from urllib.parse import quote
        status, head, _ = other.request("/Login.html?redirect_url=" + quote(target, safe=""), {
            "__qorv_token": token, "btnLogin": "1", "txtUsername": "admin",
            "txtPassword": digest(Site.ADMIN)})
        check(status == 301 and header(head, "Location") == "/Index.html" and "x=1" not in head,
              "a login redirect to %r stays on the site" % target)

    # The administrator changes an option through the form.
    admin = other
    status, _, body = admin.request("/Options.html")
    check(status == 200 and "txtDefaultRobot" in body, "the administrator opens the options")
    token = re.search(r'name="__qorv_token" value="([0-9a-f]+)"', body).group(1)
    status, head, _ = admin.request("/Options.html", {
        "__qorv_token": token, "btnSave": "1", "txtName": 'Tamsel "demo" <site>',
        "txtDefaultRobot": "robby", "txtJumpHomeHtml": ""})
    check(status == 301, "the options are saved")
    _, _, body = admin.request("/Options.html")
    check('value="Tamsel &quot;demo&quot; &lt;site&gt;"' in body, "the saved name comes back escaped")

    # A question with markup, and its answer.
    token = user.token("/Index.html?robot=robby")
    status, _, body = user.request("/Index.html?robot=robby", {
        "__qorv_token": token, "txtAsk": "<script>alert(1)</script> How do I register?"})
    check("<script>alert(1)</script>" not in body, "the question's markup never reaches the page as markup")
    check("&lt;script&gt;alert(1)&lt;/script&gt;" in body, "the question is shown as text")
    check("STYLE_ANSWER" in body and "Register" in body, "Robby answers the question")
    return 0


def ask_robby(site, folder, question):
    visitor = Curl(site, folder)
    token = visitor.token("/Index.html?robot=robby")
    _, _, body = visitor.request("/Index.html?robot=robby", {"__qorv_token": token,
                                                             "txtAsk": question})
    return body


def entries(servers):
    """The entries of a server list: each element's attributes as written
    (entities left as they are), the ids aside."""
    found = []
    for element in re.findall(r"<server\s[^>]*>", servers):
        attributes = dict(re.findall(r'(\w+)="([^"]*)"', element))
        attributes.pop("id", None)
        found.append(attributes)
    return found


# Entries of other sites that an operator added after the sample's: a web
# server whose database is found through a host-locator address, one whose
# database is on another machine, one of this machine that connects to the
# sample's database server (not the sample's, so left alone and named), and
# another database server. The ports (%d) are filled in.
OPERATORS_ENTRIES = (
    '<server enabled="true" listen_port="%d" username="loc" type="web_server" '
    'server_addr="http://loc.example/l.php?appid=TamselDb&amp;username=x"/>',
    '<server enabled="true" listen_port="%d" server_addr="10.0.0.5:9091" username="far" '
    'type="web_server"/>',
    '<server enabled="true" listen_port="%d" server_addr="127.0.0.1:%d" username="near" '
    'type="web_server"/>',
    '<server enabled="true" listen_port="%d" db_filename="{appdir}Other.rbtdb" type="db_server"/>',
)


def check_ports_leave_other_entries(site, servers):
    """The ports step on a copy of the sample's list with the operator's
    entries after it, marked as the sample tool writes it and unmarked as
    an earlier one did: the sample's entries move, the others keep every
    attribute they had; a port of another entry is refused."""
    with open(servers, encoding="utf-8") as f:
        sample = f.read()
    copy = os.path.join(site.root, "Operators.xml")
    for marked in (True, False):
        label = "a marked list" if marked else "a list without marks"
        listed = sample if marked else re.sub(r'\s+sample="\w+"', "", sample)
        check(marked == ('sample="' in listed), label + " to start from")
        theirs = [entry % ((free_port(), site.db_port) if "near" in entry else free_port())
                  for entry in OPERATORS_ENTRIES]
        with open(copy, "w", encoding="utf-8") as f:
            f.write(listed.replace("</servers>", "\n".join(theirs) + "\n</servers>"))
        db_port, web_port = free_port(), free_port()
        moved = site.run_tool("ports", copy, str(db_port), str(web_port))
        with open(copy, encoding="utf-8") as f:
            after = entries(f.read())
        sample_moved = (len(after) == 6 and after[0]["listen_port"] == str(db_port) and
                        after[0].get("sample") == "db" and
                        after[1]["listen_port"] == str(web_port) and
                        after[1]["server_addr"] == "127.0.0.1:%d" % db_port and
                        after[1].get("sample") == "web")
        check(sample_moved, "%s: the sample's entries move and are marked" % label +
              ("" if sample_moved else ": %r" % after))
        for entry, now in zip(theirs, after[2:]):
            was = entries(entry)[0]
            check(all(now.get(name) == value for name, value in was.items()) and
                  "sample" not in now,
                  "%s: the operator's entry stays as it was: %s" % (label, entry))
        check("entry 5" in moved.stderr and "still connects to 127.0.0.1:%d" % site.db_port
              in moved.stderr, "%s: the entry that still uses the old port is named" % label)
        with open(copy, encoding="utf-8") as f:
            kept = f.read()
        taken = entries(kept)[3]["listen_port"]
        for ports in ((taken, str(web_port + 1)), (str(db_port), taken)):
            refused = site.run_tool("ports", copy, *ports, check=False)
            with open(copy, encoding="utf-8") as f:
                check(refused.returncode != 0 and "listen port of entry 4" in refused.stderr and
                      f.read() == kept,
                      "%s: another entry's port (%s) is refused, the list left as it was" %
                      (label, ports))


def run_ports(site, folder):
    check("STYLE_ANSWER" in ask_robby(site, folder, "How do I register?"),
          "Robby answers on the first ports")
    admin = Curl(site, folder)
    check(login(admin, "admin", Site.ADMIN) == 301, "the administrator logs in")
    site.stop()
    servers = os.path.join(site.bin, "Servers.xml")
    check_ports_leave_other_entries(site, servers)
    before = open(servers, encoding="utf-8").read()
    old_db, old_web = site.db_port, site.web_port
    site.db_port, site.web_port = free_port(), free_port()
    refused = site.run_tool("ports", servers, str(site.db_port), str(site.db_port), check=False)
    check(refused.returncode != 0 and open(servers, encoding="utf-8").read() == before,
          "one port for both is refused and the list left as it was")
    site.run_tool("ports", servers, str(site.db_port), str(site.web_port))
    after = open(servers, encoding="utf-8").read()
    check('listen_port="%d"' % site.db_port in after and
          'listen_port="%d"' % site.web_port in after and
          'server_addr="127.0.0.1:%d"' % site.db_port in after and
          'username="tamselweb"' in after and 'db_filename="{appdir}SampleKb.rbtdb"' in after,
          "the list names the new ports, the same account and knowledge base: " + after)
    site.start(fill=False)
    check(not listens(site.processes["TamselWebServer"].pid, old_web) and
          not listens(site.processes["TamselDbServer"].pid, old_db),
          "nothing listens on the old ports")
    body = ask_robby(site, folder, "How do I register?")
    check("STYLE_ANSWER" in body and "Register" in body,
          "Robby answers from the same articles on the new ports")
    admin = Curl(site, folder)
    check(login(admin, "admin", Site.ADMIN) == 301,
          "the administrator logs in with his password on the new ports")
    return 0


def login(visitor, name, password):
    """Logs the visitor in through the login form; the answer's status."""
    token = visitor.token("/Login.html")
    status, _, _ = visitor.request("/Login.html", {
        "__qorv_token": token, "btnLogin": "1", "txtUsername": name,
        "txtPassword": digest(password)})
    return status


def run_exits(site, folder):
    web = os.path.join(site.bin, "TamselWebServer")

    def run(*arguments):
        return subprocess.run([web] + list(arguments), capture_output=True, text=True,
                              timeout=30).returncode

    servers = os.path.join(site.bin, "Servers.xml")
    os.rename(servers, servers + ".kept")
    check(run("2") == 1 and "Can't load servers config file" in site.log("TamselWebServer"),
          "without Servers.xml: exit code 1 and the log line")
    check(run() == 1, "without Servers.xml and without an argument: exit code 1")
    os.rename(servers + ".kept", servers)
    check(run() == 0, "without an argument: exit code 0")
    check(run("abc") == 1 and "The server settings ID equals 0 doesn't exist." in site.log("TamselWebServer"),
          "a non-numeric argument selects id 0: exit code 1")
    check(run("1") == 1 and "The server settings assign by ID equals 1 is not a web server." in
          site.log("TamselWebServer"), "the database server's entry: exit code 1")
    with socket.socket() as busy:
        busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # beside the reservation
        busy.bind(("127.0.0.1", site.web_port))
        busy.listen(1)
        check(run("2") == 1 and "Start web server at port %d failed." % site.web_port in
              site.log("TamselWebServer"), "a port in use: exit code 1")

    # The web entry without a database server address.
    text = open(servers, encoding="utf-8").read()
    with open(servers, "w", encoding="utf-8") as f:
        f.write(re.sub(r'server_addr="[^"]*"', 'server_addr=""', text))
    check(run("2") == 1 and "The database server address can't be empty." in
          site.log("TamselWebServer"), "an empty database server address: exit code 1")
    with open(servers, "w", encoding="utf-8") as f:
        f.write(text)

    # A support library that does not load: the error names it, and the
    # libraries loaded before it are let go again.
    dlls = os.path.join(site.root, "server", "dlls")
    staged = os.readlink(dlls)
    os.remove(dlls)
    os.makedirs(dlls)
    for name in os.listdir(staged):
        if name != "qorvhttp.so":
            os.symlink(os.path.join(staged, name), os.path.join(dlls, name))
    with open(os.path.join(dlls, "qorvhttp.so"), "wb") as f:
        f.write(b"not a library")
    before = len(site.log("TamselWebServer"))
    check(run("2") == 1 and "qorvhttp.so" in site.log("TamselWebServer")[before:],
          "a library that does not load: exit code 1 and the log names it")
    shutil.rmtree(dlls)
    os.symlink(staged, dlls)
    return 0


def run_browser(site, folder):
    browser = Browser(folder)
    By, fill, shot = browser.By, browser.fill, browser.shot
    try:
        browser.get(site.url("/"))
        check("Robby" in browser.page(), "the ask page lists Robby")
        shot("01-ask-guest")

        browser.get(site.url("/Register.html"))
        fill("txtUsername", "eve")
        fill("txtNickname", "Eve <b>")
        fill("txtPassword1Typed", "pässwörd1")
        fill("txtPassword2Typed", "pässwörd1")
        shot("02-register")
        browser.press("btnRegister")
        check("Logout" in browser.page(), "the new user is logged in after registering")

        browser.press("btnLogout")
        check("Login.html" in browser.page(), "logged out")
        browser.get(site.url("/Login.html"))
        fill("txtUsername", "eve")
        fill("txtPasswordTyped", "wrong")
        browser.press("btnLogin")
        check(browser.find(By.CLASS_NAME, "msg").text.strip() != "",
              "a wrong password shows the form with the message")
        shot("03-login-failed")
        fill("txtPasswordTyped", "pässwörd1")
        browser.press("btnLogin")
        check("Logout" in browser.page(), "eve logs in with the password she chose")

        browser.get(site.url("/Index.html?robot=robby"))
        for question in ("How do I register?", "怎样提问？"):
            fill("txtAsk", question)
            browser.press("btnAsk")
            talks = browser.find(By.ID, "talks")
            check(question.replace(" ", "\u00a0") in talks.text.replace(" ", "\u00a0"),
                  "the question %r shows in the conversation" % question)
            answers = browser.driver.find_elements(By.CLASS_NAME, "STYLE_ANSWER")
            check(answers and answers[-1].text.strip(), "Robby answers %r" % question)
        shot("04-ask-answers")
        # A word that several articles share gets a list answer.
        fill("txtAsk", "password")
        browser.press("btnAsk")
        links = browser.driver.find_elements(By.CLASS_NAME, "STYLE_ARTICLE_LINK")
        check(links, "a list answer links its articles")
        # The article opens in place, below its title (the page's script
        # binds the link's call; no inline script runs).
        links[-1].click()
        content = links[-1].find_element(By.XPATH, "following-sibling::div[1]")
        browser.wait.until(lambda d: content.get_attribute("data-loaded") == "1")
        check(content.is_displayed() and content.text.strip(),
              "an article of a list answer opens in place under the page policy")
        shot("05-article-open")
        reports = browser.policy_reports()
        check(reports == [], "the ask page, registration and login run without anything refused"
                             " by the policy %r" % reports)
        browser.press("btnLogout")
    finally:
        browser.quit()
    return 0


def run_browser_site(site, folder):
    """The administrator's options, the ask page on a phone's screen, and
    the site in Chinese."""
    browser = Browser(folder)
    By, fill, shot = browser.By, browser.fill, browser.shot
    try:
        browser.get(site.url("/Login.html"))
        fill("txtUsername", "admin")
        fill("txtPasswordTyped", Site.ADMIN)
        browser.press("btnLogin")
        browser.get(site.url("/Options.html"))
        shot("06-options")
        fill("txtName", "Tamsel sample site")
        browser.press("btnSave")
        browser.get(site.url("/Options.html"))
        check(browser.find(By.ID, "txtName").get_attribute("value") == "Tamsel sample site",
              "the administrator changed an option")
        browser.driver.set_window_size(390, 844)
        browser.get(site.url("/Index.html"))
        shot("07-ask-phone")

        # The same site in Chinese: the web server started again with the
        # installation's language set to "chs".
        browser.driver.set_window_size(1200, 900)
        site.restart_web_in_chinese()
        browser.get(site.url("/Index.html"))
        check("问机器人" in browser.page() and "提问" in browser.page(),
              "the pages show the Chinese texts")
        shot("08-ask-chinese")
        browser.get(site.url("/Login.html"))
        shot("09-login-chinese")
    finally:
        browser.quit()
    return 0

def main():
    mode, stage, folder = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    site = Site(stage)
    code = 1
    if mode == "exits":
        try:
            return run_exits(site, folder)
        finally:
            site.cleanup()
    try:
        site.start()
        code = {"curl": run_curl, "browser": run_browser, "browser-site": run_browser_site,
                "ports": run_ports}[mode](site, folder)
        codes = site.stop()
        check(codes.get("TamselWebServer") == 0, "the web server ends with exit code 0 on SIGTERM")
        check("Shutdown web server success." in site.log("TamselWebServer"),
              "the web server logs its shutdown")
    finally:
        site.cleanup()
    return code


if __name__ == "__main__":
    sys.exit(main())
