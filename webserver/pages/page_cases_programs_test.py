#!/usr/bin/python3
"""Cases of the two real programs of the install tree that a visitor or an
administrator meets, on the harness of site_programs_test.py (the program
folder in a temporary folder, the sample knowledge base, both servers on
free loopback ports, curl visitors, headless Chromium).

  page_cases_programs_test.py policy <stage> <output folder>
      the page policy in headless Chromium: an article that shows a frame,
      a video, a picture, a style sheet and a font of another site (a second
      loopback server on another address, started by the test) shows them
      all, its script from that site does not run, and none of the site's
      own pages raises a policy report; screenshots in the output folder;
  page_cases_programs_test.py cancel <stage> <output folder>
      with the database server gone, so that no visitor's record can be read
      again, Cancel on every form page that has one still only goes back,
      while the pages themselves say what failed;
  page_cases_programs_test.py sample <stage> <output folder>
      the sample robot answers ten questions in English and ten in Chinese,
      each worded as a visitor asks it (not as the article's title), with
      the article about it.
"""
import base64
import glob
import html
import http.server
import os
import re
import signal
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from admin_programs_test import row_id  # noqa: E402
from site_programs_test import Browser, Curl, Site, check, digest, header  # noqa: E402


def token_of(body):
    match = re.search(r'name="__qorv_token" value="([0-9a-f]+)"', body)
    assert match, "no form token in the page"
    return match.group(1)


def log_in(visitor, name, password):
    visitor.request("/")  # the session the login form's token belongs to
    status, _, _ = visitor.request("/Login.html", {
        "__qorv_token": visitor.token("/Login.html"), "btnLogin": "1", "txtUsername": name,
        "txtPassword": digest(password)})
    return status


def upload_answers(site, folder, text):
    """Stores question-and-answer text through the sample tool's upload."""
    path = os.path.join(folder, "answers-%d.txt" % len(text))
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    site.run_tool("fill", "127.0.0.1:%d" % site.db_port, digest(Site.ADMIN), path)


# ---------------------------------------------------------------- policy

class OtherSite:
    """Another site: a loopback HTTP server on 127.0.0.2 (another address,
    so another origin than the web server's) that serves what the test puts
    and notes every path asked for."""

    def __init__(self):
        self.files = {}
        self.asked = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802 - the library's name
                path = self.path.split("?")[0]
                outer.asked.append(path)
                found = outer.files.get(path)
                if found is None:
                    self.send_error(404)
                    return
                kind, body = found
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        try:
            self.server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Handler)
            self.host = "127.0.0.2"
        except OSError:
            # No second loopback address here: the same address on another
            # port is another origin too.
            self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
            self.host = "127.0.0.1"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://%s:%d%s" % (self.host, self.server.server_address[1], path)

    def put(self, path, kind, body):
        self.files[path] = (kind, body if isinstance(body, bytes) else body.encode("utf-8"))

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def png_picture(width, height, rgb):
    """A PNG of one colour."""
    import struct
    import zlib

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def font_file():
    """A TrueType font of the machine's (the browser's own fonts)."""
    for pattern in ("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                    "/usr/share/fonts/truetype/*/*.ttf", "/usr/share/fonts/**/*.ttf"):
        found = sorted(glob.glob(pattern, recursive=True))
        if found:
            with open(found[0], "rb") as f:
                return f.read()
    raise AssertionError("no TrueType font on this machine")


# Records a second of a drawn canvas as a WebM video in the browser (the
# machine has no video encoder of its own); the video's Base64 text.
RECORD_VIDEO = """
const done = arguments[arguments.length - 1];
const canvas = document.createElement('canvas');
canvas.width = 160; canvas.height = 120;
document.body.appendChild(canvas);
const g = canvas.getContext('2d');
const recorder = new MediaRecorder(canvas.captureStream(25), {mimeType: 'video/webm;codecs=vp8'});
const parts = [];
recorder.ondataavailable = e => { if (e.data.size) parts.push(e.data); };
recorder.onstop = () => {
  const reader = new FileReader();
  reader.onload = () => done(reader.result.split(',')[1]);
  reader.readAsDataURL(new Blob(parts, {type: 'video/webm'}));
};
let frame = 0;
function draw() {
  g.fillStyle = frame % 2 ? '#d04010' : '#1060d0';
  g.fillRect(0, 0, 160, 120);
  g.fillStyle = '#ffffff';
  g.font = '20px sans-serif';
  g.fillText('video ' + frame, 20, 65);
  frame++;
  if (frame < 25) { setTimeout(draw, 40); } else { recorder.stop(); }
}
recorder.start(100);
draw();
"""

# Waits until the video has its first frame (or failed): "loaded" or "error".
VIDEO_STATE = """
const done = arguments[arguments.length - 1];
const video = document.getElementById('otherVideo');
if (!video) { done('missing'); return; }
if (video.readyState >= 2) { done('loaded'); return; }
if (video.error) { done('error'); return; }
video.addEventListener('loadeddata', () => done('loaded'));
video.addEventListener('error', () => done('error'));
"""

# Waits until the fonts in use have loaded or failed: the state of the
# other site's face.
FONT_STATE = """
const done = arguments[arguments.length - 1];
document.fonts.ready.then(() => {
  const states = [];
  document.fonts.forEach(face => { if (face.family.includes('OtherSiteFont')) states.push(face.status); });
  done(states.join(','));
});
"""


def run_policy(site, folder):
    other = OtherSite()
    browser = Browser(folder, 1200, 1400)
    By = browser.By
    try:
        other.put("/blank.html", "text/html", "<!DOCTYPE html><html><body></body></html>")
        browser.get(other.url("/blank.html"))
        browser.driver.set_script_timeout(Browser.WAIT)
        video = base64.b64decode(browser.driver.execute_async_script(RECORD_VIDEO))
        check(len(video) > 1000, "the browser recorded a video of %d bytes for the other site" % len(video))
        browser.policy_reports()  # the other site's page has no policy: nothing to keep

        # None of the site's own pages raises a policy report, for a guest
        # and for the administrator.
        pages = ["/Index.html", "/Login.html", "/Register.html", "/UserInfo.html?username=robby"]
        for page in pages:
            browser.get(site.url(page))
            reports = browser.policy_reports()
            check(reports == [], "%s raises no policy report for a guest %r" % (page, reports))
        browser.get(site.url("/Login.html"))
        browser.fill("txtUsername", "admin")
        browser.fill("txtPasswordTyped", Site.ADMIN)
        browser.press("btnLogin")
        admin_pages = ["/Index.html", "/Profile.html", "/ChangePassword.html", "/Options.html",
                       "/Words.html", "/EditWord.html", "/Articles.html", "/EditArticle.html",
                       "/UploadArticles.html", "/DownloadArticles.html", "/Talks.html",
                       "/Users.html", "/Logs.html", "/SystemInfo.html"]
        for page in admin_pages:
            browser.get(site.url(page))
            if page == "/Articles.html":
                browser.shot("03-articles-page")
            reports = browser.policy_reports()
            check(reports == [], "%s raises no policy report for the administrator %r" % (page, reports))
        # A list answer and an article opened in place (the pages' script).
        browser.get(site.url("/Index.html?robot=robby"))
        browser.fill("txtAsk", "password")
        browser.press("btnAsk")
        links = browser.driver.find_elements(By.CLASS_NAME, "STYLE_ARTICLE_LINK")
        check(links, "a list answer links its articles")
        links[0].click()
        content = links[0].find_element(By.XPATH, "following-sibling::div[1]")
        browser.wait.until(lambda d: content.get_attribute("data-loaded") == "1")
        browser.shot("04-list-answer-open")
        check(browser.policy_reports() == [], "the ask page and an article opened in place raise no"
                                              " policy report")
        browser.press("btnLogout")
        browser.policy_reports()

        other.put("/frame.html", "text/html",
                  "<!DOCTYPE html><html><body style='background:#2a7a40;color:#fff;font:20px sans-serif'>"
                  "<p id='framed'>A map of the other site</p></body></html>")
        other.put("/clip.webm", "video/webm", video)
        other.put("/picture.png", "image/png", png_picture(40, 40, (200, 30, 160)))
        other.put("/font.ttf", "font/ttf", font_file())
        other.put("/style.css", "text/css",
                  "@font-face { font-family: OtherSiteFont; src: url(%s); }\n"
                  ".fromOtherSheet { color: rgb(1, 2, 3); font-family: OtherSiteFont; }\n"
                  % other.url("/font.ttf"))
        other.put("/script.js", "text/javascript",
                  "document.documentElement.setAttribute('data-other-script', 'ran');")
        question = "Which pieces of other sites does an article show"
        content = ("<link rel=\"stylesheet\" href=\"%s\">"
                   "<p class=\"fromOtherSheet\" id=\"styled\">Styled by the other site's sheet</p>"
                   "<iframe id=\"otherFrame\" src=\"%s\" width=\"320\" height=\"120\"></iframe> "
                   "<video id=\"otherVideo\" src=\"%s\" width=\"160\" height=\"120\" preload=\"auto\" "
                   "muted></video> <img id=\"otherPicture\" src=\"%s\" width=\"40\" height=\"40\">"
                   "<script src=\"%s\"></script>") % (
                       other.url("/style.css"), other.url("/frame.html"), other.url("/clip.webm"),
                       other.url("/picture.png"), other.url("/script.js"))
        upload_answers(site, folder, "Q: %s\nA: %s\n" % (question, content))

        # A visitor asks; the answer is the article, shown in the talk.
        browser.get(site.url("/Index.html?robot=robby"))
        browser.fill("txtAsk", question + "?")
        browser.press("btnAsk")
        frame = browser.find(By.ID, "otherFrame")
        state = browser.driver.execute_async_script(VIDEO_STATE)
        fonts = browser.driver.execute_async_script(FONT_STATE)
        browser.driver.execute_script("arguments[0].scrollIntoView()", frame)
        browser.shot("01-article-with-other-sites-pieces")
        check(state == "loaded" and browser.driver.execute_script(
            "return document.getElementById('otherVideo').videoWidth") == 160,
            "the video of the other site shows (%s)" % state)
        check(browser.driver.execute_script(
            "const p = document.getElementById('otherPicture'); return p.complete && p.naturalWidth"
        ) == 40, "the picture of the other site shows")
        check(browser.driver.execute_script(
            "return getComputedStyle(document.getElementById('styled')).color") == "rgb(1, 2, 3)",
            "the style sheet of the other site applies")
        check(fonts == "loaded", "the font of the other site loads (%r)" % fonts)
        browser.driver.switch_to.frame(frame)
        framed = browser.find(By.ID, "framed").text
        browser.driver.switch_to.default_content()
        check(framed == "A map of the other site", "the frame shows the other site's page")
        check(browser.driver.execute_script(
            "return document.documentElement.getAttribute('data-other-script')") is None and
            "/script.js" not in other.asked, "the other site's script is neither fetched nor run")
        reports = browser.policy_reports()
        refused = [r for r in reports if "script.js" not in r]
        check(any("script.js" in r for r in reports) and refused == [],
              "the policy refuses the script only: %r" % reports)
        for path in ("/frame.html", "/clip.webm", "/picture.png", "/style.css", "/font.ttf"):
            check(path in other.asked, "the browser fetched %s from the other site" % path)

        # The article read on its own page (GetArticle.html) is under the
        # same policy.
        administrator = Curl(site, folder)
        check(log_in(administrator, "admin", Site.ADMIN) == 301, "the administrator logs in")
        article_id = None
        for number in range(1, 20):  # the root's list is paged
            _, _, body = administrator.request("/Articles.html?page=%d" % number)
            if question in body:
                article_id = row_id(body, question)
                break
        check(article_id is not None, "the article is listed")
        asked_before = len(other.asked)
        browser.get(site.url("/GetArticle.html?id=%s" % article_id))
        state = browser.driver.execute_async_script(VIDEO_STATE)
        frame = browser.find(By.ID, "otherFrame")
        browser.driver.switch_to.frame(frame)
        framed = browser.find(By.ID, "framed").text
        browser.driver.switch_to.default_content()
        browser.shot("02-article-page")
        check(state == "loaded" and framed == "A map of the other site",
              "the article's own page shows the frame and the video")
        check(browser.driver.execute_script(
            "return document.documentElement.getAttribute('data-other-script')") is None and
            "/script.js" not in other.asked[asked_before:], "and does not run the script")
        reports = browser.policy_reports()
        check(reports and all("script.js" in r for r in reports),
              "the policy refuses the script only: %r" % reports)
    finally:
        browser.quit()
        other.stop()
    return 0


# ---------------------------------------------------------------- cancel

def run_cancel(site, folder):
    admin = Curl(site, folder)
    check(log_in(admin, "admin", Site.ADMIN) == 301, "the administrator logs in")
    forms = [  # page, its address, the way back that address names
        ("UploadArticles.html", "/UploadArticles.html?id=4&redirect_url=Articles.html%3Fid%3D4",
         "Articles.html?id=4"),
        ("EditArticle.html", "/EditArticle.html?id=4&redirect_url=Articles.html%3Fid%3D4",
         "Articles.html?id=4"),
        ("EditWord.html", "/EditWord.html?id=2&redirect_url=Words.html", "Words.html"),
        ("Options.html", "/Options.html?redirect_url=Articles.html", "Articles.html"),
        ("Profile.html", "/Profile.html?redirect_url=Articles.html", "Articles.html"),
        ("ChangePassword.html", "/ChangePassword.html?redirect_url=Articles.html", "Articles.html"),
    ]
    tokens = {}
    for page, _, _ in forms:
        status, _, body = admin.request("/" + page)
        check(status == 200 and "btnCancel" in body, "the administrator opens " + page)
        tokens[page] = token_of(body)

    # The database server goes: the web server cannot read the visitor's
    # record again.
    process = site.processes.pop("TamselDbServer")
    process.send_signal(signal.SIGTERM)
    check(process.wait(timeout=60) == 0, "the database server is stopped")

    for page, address, back in forms:
        if page == "UploadArticles.html":
            # The upload form is multipart.
            command = ["curl", "-s", "-i", "-b", admin.jar, "-c", admin.jar, "--max-time", "30",
                       "-F", "__qorv_token=" + tokens[page], "-F", "btnCancel=1", site.url(address)]
            out = subprocess.run(command, capture_output=True, timeout=60).stdout.decode("utf-8", "replace")
            head = out.partition("\r\n\r\n")[0]
            status = int(head.split(" ")[1]) if head.startswith("HTTP/") else 0
        else:
            status, head, _ = admin.request(address, {"__qorv_token": tokens[page], "btnCancel": "1"})
        check(status == 301 and header(head, "Location") == back,
              "Cancel on %s goes back to %s without the visitor's record (%d %s)" %
              (page, back, status, header(head, "Location")))
    # The pages themselves, opened without Cancel, cannot go on without the
    # record: each shows the message box instead of its form.
    for page, address, _ in forms:
        status, _, body = admin.request(address)
        check(status == 200 and 'class="msgbox-text"' in body and "btnCancel" not in body,
              "%s opened without the record shows the message box" % page)
    return 0


# ---------------------------------------------------------------- sample

# Questions about the sample's own topics, worded as visitors ask them
# (not as the articles' titles), and the title of the article each must get.
SAMPLE_QUESTIONS = [
    ("How do I add an article?", "How do I add an article, and who can add articles?"),
    ("How can I add articles?", "How do I add an article, and who can add articles?"),
    ("How do I upload an article?", "How do I upload an article file or many articles at once?"),
    ("How can I ask the robot something?", "How do I ask the robot a question?"),
    ("How do I create an account?", "How do I register or sign up for an account?"),
    ("How do I sign in?", "How do I log in (sign in)?"),
    ("How can I sign out?", "How do I log out (sign out)?"),
    ("How do I select a robot?", "How do I choose or select a robot?"),
    ("Where can I change my nickname?", "How do I edit my profile or change my nickname?"),
    ("How do I stop the server?", "How do I stop the site or its server?"),
    ("怎么向机器人提问？", "怎样向机器人提问？"),
    ("如何上传文章？", "怎样一次上传多篇文章？"),
    ("怎样添加文章？", "谁可以添加文章？"),
    ("新用户怎么注册？", "怎样注册账号？"),
    ("怎么登录网站", "怎样登录网站？"),
    ("如何注销？", "怎样退出登录（注销）？"),
    ("怎么改密码？", "怎样修改密码？"),
    ("在哪里改昵称？", "怎样修改个人资料或昵称？"),
    ("以前的对话记录在哪里？", "在哪里查看对话记录？"),
    ("网站怎么停止？", "怎样停止网站？"),
]


def last_answer(site, folder, question):
    """Asks Robby as a new visitor; the last answer of the conversation: the
    titles of a list answer's articles, or the text of a one-article
    answer."""
    visitor = Curl(site, folder)
    token = visitor.token("/Index.html?robot=robby")
    _, _, body = visitor.request("/Index.html?robot=robby", {"__qorv_token": token, "txtAsk": question})
    talks = body.split('id="talks"', 1)[-1].split('<nav class="pager">', 1)[0]
    answer = talks[talks.rfind("STYLE_ANSWER_TITLE"):]
    answer = answer[answer.find("</div>") + len("</div>"):]
    titles = [html.unescape(re.sub(r"<[^>]*>", "", title)).strip()
              for title in re.findall(r'class="STYLE_ARTICLE_LINK"[^>]*>(.*?)</div>', answer, re.S)]
    text = " ".join(html.unescape(re.sub(r"<[^>]*>", " ", answer)).split())
    return titles, text


def run_sample(site, folder):
    titles = set()
    for line in open(os.path.join(site.bin, "SampleAnswers.txt"), encoding="utf-8"):
        if line[:2] in ("Q:", "问："):
            titles.add(line[2:].strip())
    missed = []
    for question, title in SAMPLE_QUESTIONS:
        check(title in titles, "the sample has the article %r" % title)
        listed, text = last_answer(site, folder, question)
        # The article itself, or a list led by it.
        got = listed[0] == title if listed else text.startswith(title)
        print("%s: %r -> %s" % ("ok" if got else "MISSED", question,
                                "list %r" % listed if listed else text[:80]))
        if not got:
            missed.append(question)
    check(missed == [], "every question gets its article (missed: %r)" % missed)
    return 0


def main():
    mode, stage, folder = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    site = Site(stage)
    try:
        site.start()
        code = {"policy": run_policy, "cancel": run_cancel, "sample": run_sample}[mode](site, folder)
    finally:
        site.cleanup()
    return code


if __name__ == "__main__":
    sys.exit(main())
