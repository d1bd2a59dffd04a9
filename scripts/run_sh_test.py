#!/usr/bin/python3
"""run.sh as an operator meets it, on a copy of the install tree.

  run_sh_test.py <stage> <output folder>

The programs of the stage are copied into a temporary tree (libraries, web
root, translation tables and word lists linked), which run.sh runs as it is
(QORV_RUN_STAGE: nothing installed or built) on free loopback ports:
- the first run makes the sample knowledge base and brings the site up;
- a second run while the site runs, with the same ports and with others,
  says that the tree's site runs, where, and how to stop it, and ends at
  once, leaving the site and its server list as they were; the stop it
  names (the manager's /SHUTDOWN) ends the first run;
- a knowledge base removed to start over is made again with a new
  administrator password, on the same ports, and the operator's own entry
  of the server list (ahead of the sample's) and setting stay;
- other ports on a later run move the sample's two servers, and the
  operator's entry stays as it was.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "webserver",
                                "pages"))
from site_programs_test import Curl, check, entries, free_port, login  # noqa: E402

RUN_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "run.sh")
# What the site needs besides the programs, linked from the stage.
LINKED = ("server/dlls", "server/plugins", "TamselWWW", "lang", "words")
PROGRAMS = ("TamselServer", "TamselDbServer", "TamselWebServer", "TamselSampleKb",
            "TamselManager", "ContentTypes.txt", "SampleAnswers.txt")
# An operator's web server of another site, ahead of the sample's entries
# and disabled (the host starts none of it).
OPERATORS_ENTRY = ('<server enabled="false" listen_port="%d" server_addr="10.0.0.5:9091" '
                   'username="far" type="web_server"/>')


class Tree:
    def __init__(self, stage, folder):
        self.root = tempfile.mkdtemp(prefix="qorv-run-sh-")
        self.folder = folder
        self.bin = os.path.join(self.root, "server", "bin")
        os.makedirs(self.bin)
        os.makedirs(os.path.join(self.root, "server", "logs"))
        for name in LINKED:
            if os.path.exists(os.path.join(stage, name)):
                os.symlink(os.path.join(stage, name), os.path.join(self.root, name))
        for name in PROGRAMS:
            shutil.copy2(os.path.join(stage, "server", "bin", name), self.bin)
        self.started = []
        self.web_port = None

    def run(self, web_port=None, db_port=None):
        """Starts run.sh; its output goes into a file of the output folder."""
        environment = dict(os.environ, QORV_RUN_STAGE=self.root)
        for name in ("QORV_WEB_PORT", "QORV_DB_PORT", "QORV_SERVICE_REGISTRY", "DISPLAY"):
            environment.pop(name, None)
        if web_port:
            environment["QORV_WEB_PORT"] = str(web_port)
        if db_port:
            environment["QORV_DB_PORT"] = str(db_port)
        path = os.path.join(self.folder, "run-%d.txt" % (len(self.started) + 1))
        output = open(path, "w")
        process = subprocess.Popen(["/bin/bash", RUN_SH], env=environment, stdout=output,
                                   stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
        process.output_path = path
        self.started.append(process)
        return process

    @staticmethod
    def output(process):
        with open(process.output_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_up(self, process):
        """Waits until run.sh says the site is up (False when it ended
        first), and notes the address it gives."""
        end = time.time() + 240
        while time.time() < end:
            match = re.search(r"The site is up: open http://127\.0\.0\.1:(\d+)/",
                              self.output(process))
            if match:
                self.web_port = int(match.group(1))
                return True
            if process.poll() is not None:
                return False
            time.sleep(0.1)
        return False

    def stop(self, process):
        """SIGTERM to run.sh (as Ctrl-C stops it); its exit status."""
        if process.poll() is None:
            os.kill(process.pid, signal.SIGTERM)
        try:
            return process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            return process.wait()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.web_port, path)

    def servers(self):
        with open(os.path.join(self.bin, "Servers.xml"), encoding="utf-8") as f:
            return f.read()

    def password(self):
        with open(os.path.join(self.root, "AdminPassword.txt")) as f:
            return f.read().split("\n")[1]

    def settings(self):
        with open(os.path.join(self.bin, "SystemConfig.cfg")) as f:
            return f.read()


def said(condition, what, output):
    """check, with run.sh's output in the message when it fails."""
    check(condition, what if condition else what + ": " + output)


def answers(tree, folder):
    status, _, body = Curl(tree, folder).request("/Index.html")
    return status == 200 and "__qorv_token" in body


def main():
    stage, folder = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.makedirs(folder, exist_ok=True)
    tree = Tree(stage, folder)
    try:
        db_port, web_port = free_port(), free_port()
        first = tree.run(web_port, db_port)
        said(tree.wait_up(first), "the first run brings the site up", tree.output(first))
        check(tree.web_port == web_port and answers(tree, folder),
              "the site answers on the port given")
        servers = tree.servers()

        # A second run while the site runs: same ports, then other ones.
        for label, ports in (("the same ports", ()), ("other ports", (free_port(), free_port()))):
            second = tree.run(*ports)
            status = second.wait(timeout=120)
            output = tree.output(second)
            said(status == 1, "a second run with %s ends at once with status 1" % label, output)
            said("The site of this tree already runs at http://127.0.0.1:%d/" % web_port in output,
                 "a second run with %s says the tree's site runs, and where" % label, output)
            said('TamselManager /SHUTDOWN"' in output and "Ctrl-C" in output,
                 "it says how to stop the site", output)
            said("in use" not in output and "QORV_WEB_PORT" not in output,
                 "it speaks of no port in use and suggests no move", output)
            check(first.poll() is None and answers(tree, folder) and tree.servers() == servers,
                  "the site still runs, its list as it was")

        # The stop the message names.
        stopped = subprocess.run([os.path.join(tree.bin, "TamselManager"), "/SHUTDOWN"],
                                 env={k: v for k, v in os.environ.items() if k != "DISPLAY"},
                                 capture_output=True,
                                 timeout=120)
        said(stopped.returncode == 0 and first.wait(timeout=120) == 0 and
             "The service has stopped." in tree.output(first),
             "the manager's /SHUTDOWN stops the site and the first run ends",
             tree.output(first) + stopped.stderr.decode("utf-8", "replace"))

        # Start over: the knowledge base removed; meanwhile the operator put
        # an entry of his own first in the list and changed a setting.
        old_password = tree.password()
        operators_port = free_port()
        with open(os.path.join(tree.bin, "Servers.xml"), "w", encoding="utf-8") as f:
            f.write(servers.replace("<servers>", "<servers>\n    " +
                                    OPERATORS_ENTRY % operators_port, 1))
        with open(os.path.join(tree.bin, "SystemConfig.cfg"), "a") as f:
            f.write("WebSessionTimeout=600\n")
        for name in os.listdir(tree.bin):
            if name.startswith("SampleKb.rbtdb"):
                os.remove(os.path.join(tree.bin, name))
        again = tree.run()
        said(tree.wait_up(again), "the site comes up with a new knowledge base",
             tree.output(again))
        check("Created the sample knowledge base." in tree.output(again) and
              tree.password() != old_password, "a new administrator password is made")
        check(tree.web_port == web_port, "on the same ports")
        admin = Curl(tree, folder)
        check(login(admin, "admin", tree.password()) == 301, "the new password logs in")
        listed = entries(tree.servers())
        operators = {"type": "web_server", "enabled": "false", "listen_port": str(operators_port),
                     "server_addr": "10.0.0.5:9091", "username": "far"}
        kept = len(listed) == 3 and all(listed[0].get(name) == value
                                        for name, value in operators.items())
        check(kept, "the operator's entry stays first and as it was" +
              ("" if kept else ": %r" % listed))
        settings = tree.settings()
        check("WebSessionTimeout=600" in settings and
              settings.count("WebServerListenAddress=") == 1, "the settings are kept")
        check(tree.stop(again) == 0 and "Stopped." in tree.output(again), "Ctrl-C stops the site")

        # Other ports on a later run: the sample's servers move, the
        # operator's entry stays.
        new_db, new_web = free_port(), free_port()
        moved = tree.run(new_web, new_db)
        said(tree.wait_up(moved), "the site comes up on other ports", tree.output(moved))
        check(tree.web_port == new_web and answers(tree, folder) and
              login(Curl(tree, folder), "admin", tree.password()) == 301,
              "it answers there from the same knowledge base")
        after = entries(tree.servers())
        check(after[0] == listed[0], "the operator's entry is left as it was")
        check(after[1]["listen_port"] == str(new_db) and after[2]["listen_port"] == str(new_web) and
              after[2]["server_addr"] == "127.0.0.1:%d" % new_db, "the sample's entries moved")
        check(tree.stop(moved) == 0, "Ctrl-C stops the site")
        return 0
    finally:
        for process in tree.started:
            tree.stop(process)
        shutil.rmtree(tree.root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
