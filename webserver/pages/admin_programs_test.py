#!/usr/bin/python3
"""The administrators' pages and the user pages of the two real programs.

Uses the harness of site_programs_test.py (the program folder laid out in a
temporary folder, the sample knowledge base, both servers on free loopback
ports, curl visitors with their own cookie jars, headless Chromium).

  admin_programs_test.py <mode> <stage> <output folder>

with the modes (each a test of its own, on a site of its own, so that a
busy machine runs them side by side):
  curl          the gates of the article, user, profile and password pages
                for a guest, a user and an administrator, their main actions
                and failure messages; changes by GET or without the form
                token refused; stored markup shown as text; another user's
                profile out of reach;
  curl-lists    the same for words, talks, logs and the system information;
  curl-files    article upload and download;
  curl-actions  purviews changed under an open session, Clear Password and
                Delete, the update buttons, Delete on the edit pages, the
                search forms, contact cards;
  browser       an administrator adds a class and an article, edits it,
                moves it by cut and paste, changes his own password (which
                logs his other session out) and logs in with it;
  browser-users the web server's own account listed without a check box,
                the last administrator refused deletion; he sets a user's
                purviews with the row's boxes and clears her password (which
                logs her other session out), adds a word and sees its hint,
                deletes a log item, opens the talks, the system information,
                uploads questions and answers into a class and opens a
                user's page;
a screenshot of each page in the browser modes.
"""
import os
import re
import sys
import time
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_programs_test import Browser, Curl, Site, check, digest, header, login  # noqa: E402

EXPIRED = "This form has expired"


def token_of(body):
    match = re.search(r'name="__qorv_token" value="([0-9a-f]+)"', body)
    assert match, "no form token in the page"
    return match.group(1)


def post(visitor, page, form, path=None):
    """Posts a form of a page with the token read from that page."""
    _, _, body = visitor.request(path or page)
    fields = {"__qorv_token": token_of(body)}
    fields.update(form)
    return visitor.request(page, fields)


def row_id(body, title_html):
    """The id of the list row whose title is the given HTML."""
    for row in body.split("<tr"):
        if title_html in row:
            match = re.search(r'name="chk_sel_(-?\d+)"', row)
            if match:
                return match.group(1)
    raise AssertionError("no row with " + title_html)


def run_curl(site, folder):
    guest = Curl(site, folder)
    guest.request("/")
    for page in ("Articles.html", "EditArticle.html", "Users.html", "Profile.html",
                 "ChangePassword.html"):
        status, head, _ = guest.request("/" + page)
        check(status == 301 and header(head, "Location").startswith("/Login.html?redirect_url="),
              "a guest is sent to the login page from " + page)

    # A user without purviews: eve, with markup in her nickname.
    eve = Curl(site, folder)
    token = eve.token()
    status, _, _ = eve.request("/Register.html", {
        "__qorv_token": token, "btnRegister": "1", "txtUsername": "eve",
        "txtNickname": "<img src=x onerror=alert(1)>", "txtPassword1": digest("eve-pass-1"),
        "txtPassword2": digest("eve-pass-1")})
    check(status == 301, "eve registers")
    for page in ("Articles.html", "EditArticle.html", "Users.html"):
        status, head, _ = eve.request("/" + page)
        check(status == 301 and "/Login.html" in header(head, "Location"),
              "a user without purviews is sent to the login page from " + page)

    admin = Curl(site, folder)
    check(login(admin, "admin", Site.ADMIN) == 301, "the administrator logs in")

    # ---- articles ----
    status, _, body = admin.request("/Articles.html")
    check(status == 200 and "tblArticles" in body and "Root class" in body,
          "the administrator opens the article tree at the root")
    status, head, _ = post(admin, "/EditArticle.html?id=-1&parent_id=-1&redirect_url=Articles.html",
                           {"btnSave": "1", "txtTitle": "Class <b>one</b>", "chkIsClass": "1"},
                           path="/EditArticle.html")
    check(status == 301 and header(head, "Location") == "Articles.html", "a class is added")
    _, _, body = admin.request("/Articles.html")
    check("Class &lt;b&gt;one&lt;/b&gt;" in body and "Class <b>one</b>" not in body and
          "images/folder.png" in body, "the class is listed, its title as text")
    class_id = row_id(body, "Class &lt;b&gt;one&lt;/b&gt;")
    title = 'Q "quoted" & <i>x</i>'
    status, head, _ = post(admin, "/EditArticle.html?id=-1&parent_id=%s&redirect_url=%s" %
                           (class_id, quote("Articles.html?id=" + class_id, safe="")),
                           {"btnSave": "1", "txtTitle": title,
                            "txtContent": "Answer with &amp; and <b>bold</b>"},
                           path="/EditArticle.html?parent_id=" + class_id)
    check(status == 301 and header(head, "Location") == "Articles.html?id=" + class_id,
          "an article is added to the class")
    _, _, body = admin.request("/Articles.html?id=" + class_id)
    escaped = "Q &quot;quoted&quot; &amp; &lt;i&gt;x&lt;/i&gt;"
    check(escaped in body and "images/back.png" in body and "Articles.html?id=-1" in body,
          "the class lists the article escaped, with a way back to the root")
    article_id = row_id(body, escaped)
    status, _, body = admin.request("/EditArticle.html?id=%s&parent_id=%s" % (article_id, class_id))
    check(status == 200 and 'value="%s"' % escaped in body and
          "Answer with &amp;amp; and &lt;b&gt;bold&lt;/b&gt;</textarea>" in body,
          "the edit form shows the stored title and content escaped")
    status, head, _ = post(admin, "/EditArticle.html?id=%s&parent_id=%s&redirect_url=Articles.html" %
                           (article_id, class_id),
                           {"btnSave": "1", "txtTitle": title + " 2",
                            "txtContent": "Answer with &amp; and <b>bold</b>"},
                           path="/EditArticle.html?id=" + article_id)
    check(status == 301, "the article is saved")
    _, _, body = admin.request("/EditArticle.html?id=%s&parent_id=%s" % (article_id, class_id))
    check('value="%s 2"' % escaped in body, "the saved title comes back unchanged but for the edit")
    status, _, body = post(admin, "/EditArticle.html?id=%s&redirect_url=Articles.html" % article_id,
                           {"btnSave": "1", "txtTitle": ""}, path="/EditArticle.html?id=" + article_id)
    check("Title can&#39;t be empty." in body or "Title can't be empty." in body,
          "an empty title is refused with its message")

    # Changes by GET, or posted without the token, are refused.
    _, _, body = admin.request("/Articles.html?id=%s&btnDelete=1&ids=%s&chk_sel_%s=on" %
                               (class_id, article_id, article_id))
    check(EXPIRED in body, "a delete sent by GET is refused")
    _, _, body = admin.request("/Articles.html?id=" + class_id, {
        "btnDelete": "1", "ids": article_id, "chk_sel_" + article_id: "on"})
    check(EXPIRED in body, "a delete posted without the form token is refused")
    _, _, body = admin.request("/Articles.html?id=" + class_id)
    check(escaped in body, "the article is still there")

    # Cut in the class, paste at the root.
    _, _, body = post(admin, "/Articles.html?id=" + class_id,
                      {"btnCut": "1", "ids": article_id, "chk_sel_" + article_id: "on"})
    check("Total 1 articles cuted.," in body and "<em><b>" + escaped in body,
          "the cut article is marked and counted")
    _, _, body = post(admin, "/Articles.html", {"btnPaste": "1", "ids": ""})
    check(escaped in body and "cuted" not in body, "the article is pasted at the root")
    # A class pasted into itself is refused.
    post(admin, "/Articles.html", {"btnCut": "1", "ids": class_id, "chk_sel_" + class_id: "on"})
    _, _, body = post(admin, "/Articles.html?id=" + class_id, {"btnPaste": "1", "ids": ""})
    check("can&#39;t be pasted into itself" in body, "a class is not pasted into itself")
    post(admin, "/Articles.html", {"btnClearCut": "1", "ids": ""})
    _, _, body = post(admin, "/Articles.html",
                      {"btnDelete": "1", "ids": article_id, "chk_sel_" + article_id: "on"})
    check(escaped not in body, "the article is deleted")

    # ---- users ----
    _, _, body = admin.request("/Users.html")
    check("&lt;img src=x onerror=alert(1)&gt;" in body and "<img src=x" not in body,
          "the users list shows eve's nickname as text")
    eve_id = row_id(body, "username=eve")
    check('name="chk_p_d_%s" data-row="%s" value="1" Disabled/>' % (eve_id, eve_id) in body,
          "eve's purview boxes are written disabled and unchecked")
    _, _, body = admin.request("/Users.html?btnSave=1&ids=%s&chk_sel_%s=on&chk_p_d_%s=on" %
                               (eve_id, eve_id, eve_id))
    check(EXPIRED in body, "a purview change sent by GET is refused")
    _, _, body = post(admin, "/Users.html", {"btnSave": "1", "ids": eve_id,
                                              "chk_sel_" + eve_id: "on",
                                              "chk_p_d_" + eve_id: "1"})
    check('name="chk_p_d_%s" data-row="%s" value="1" Disabled Checked/>' % (eve_id, eve_id) in body,
          "eve gets the articles purview")
    _, _, body = admin.request("/Users.html?pv=4")
    check("username=eve" in body and "username=robby" not in body,
          "the articles filter lists eve and not robby")
    eve2 = Curl(site, folder)
    login(eve2, "eve", "eve-pass-1")
    status, _, _ = eve2.request("/Articles.html")
    check(status == 200, "after logging in again eve opens the articles")

    # ---- profile, user information, password ----
    status, head, _ = post(eve2, "/Profile.html?username=admin", {
        "btnSave": "1", "username": "admin", "txtUsername": "admin",
        "txtNickname": "<script>alert(2)</script>", "txtRemark": 'Line "one"\n<b>two</b>',
        "txtEmail": "<script>x</script>", "txtAddr": "1 Eve Street", "txtIM": "eve-im",
        "txtTel": "555-0101", "txtMobile": "555-0199"})
    check(status == 301, "eve saves her profile")
    _, _, body = eve2.request("/UserInfo.html?username=eve")
    check("&lt;script&gt;alert(2)&lt;/script&gt;" in body and "<script>alert(2)" not in body and
          "Line &quot;one&quot;" in body, "eve's profile is shown as text")
    check("&lt;script&gt;x&lt;/script&gt;" in body and "<script>x" not in body,
          "eve's e-mail is shown as text")
    _, _, body = eve2.request("/UserInfo.html?username=admin")
    check("Administrator" in body and "alert(2)" not in body,
          "the profile page changed eve's record, not another user's")
    # The page is eve's public data, the same to every visitor: what she
    # filled in on her profile for it.
    for who, visitor in (("a guest", guest), ("the administrator", admin)):
        _, _, body = visitor.request("/UserInfo.html?username=eve")
        check(all(text in body for text in ("Line &quot;one&quot;", "&lt;script&gt;x&lt;/script&gt;",
                                           "1 Eve Street", "eve-im", "555-0101", "555-0199")),
              "%s sees eve's introduction, e-mail, address, messenger, telephone and mobile" % who)
    _, _, body = eve2.request("/Profile.html")
    check('value="&lt;script&gt;alert(2)&lt;/script&gt;"' in body, "the profile form shows the stored text escaped")
    status, _, body = eve2.request("/UserInfo.html?username=nobody")
    check("nobody" in body and "STYLE_TR_ERROR_TITLE" in body, "an unknown user gives the error box")

    _, _, body = post(eve2, "/ChangePassword.html", {
        "btnSave": "1", "txtOldPassword": digest("eve-pass-1"),
        "txtPassword1": digest("new-1"), "txtPassword2": digest("new-2")})
    check("must be the same" in body, "two different new passwords are refused")
    _, _, body = post(eve2, "/ChangePassword.html", {
        "btnSave": "1", "txtOldPassword": digest("wrong"),
        "txtPassword1": digest("new-1"), "txtPassword2": digest("new-1")})
    check("class=\"msg\"" in body and re.search(r'class="msg" role="alert">[^<]+<', body),
          "a wrong old password shows the database server's message")
    status, _, _ = post(eve2, "/ChangePassword.html", {
        "btnSave": "1", "txtOldPassword": digest("eve-pass-1"),
        "txtPassword1": digest("new-1"), "txtPassword2": digest("new-1")})
    check(status == 301, "eve changes her password")
    eve3 = Curl(site, folder)
    check(login(eve3, "eve", "eve-pass-1") != 301, "the old password no longer logs in")
    check(login(eve3, "eve", "new-1") == 301, "the new password logs in")
    return 0


def admin_and_user(site, folder):
    """The administrator, logged in, and eve, a user without purviews,
    registered and logged in."""
    eve = Curl(site, folder)
    status, _, _ = eve.request("/Register.html", {
        "__qorv_token": eve.token(), "btnRegister": "1", "txtUsername": "eve",
        "txtPassword1": digest("eve-pass-1"), "txtPassword2": digest("eve-pass-1")})
    check(status == 301, "eve registers")
    admin = Curl(site, folder)
    check(login(admin, "admin", Site.ADMIN) == 301, "the administrator logs in")
    return admin, eve


def multipart(visitor, path, fields, files):
    """A multipart form posted with curl -F, in the visitor's cookie jar."""
    import subprocess
    command = ["curl", "-s", "-i", "-b", visitor.jar, "-c", visitor.jar, "--max-time", "60"]
    for name, value in fields.items():
        command += ["--form-string", "%s=%s" % (name, value)]
    for name, file in files.items():
        command += ["-F", "%s=@%s" % (name, file)]
    command.append(visitor.site.url(path))
    out = subprocess.run(command, capture_output=True, timeout=90).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    while re.match(rb"HTTP/1\.1 1\d\d ", head):  # an interim answer ("100 Continue")
        head, _, body = body.partition(b"\r\n\r\n")
    head = head.decode("latin-1")
    status = int(head.split(" ")[1]) if head.startswith("HTTP/") else 0
    return status, head, body


def run_curl_lists(site, folder, admin, user):
    """Words, talks, logs and the system information."""
    for page in ("Words.html", "EditWord.html", "Talks.html", "Logs.html", "SystemInfo.html"):
        status, head, _ = user.request("/" + page)
        check(status == 301 and "/Login.html" in header(head, "Location"),
              "a user without the purview is sent to the login page from " + page)

    # ---- words ----
    status, _, body = admin.request("/Words.html")
    check(status == 200 and "lnkAddWord" in body, "the administrator opens the words")
    status, head, _ = post(admin, "/EditWord.html?id=-1&redirect_url=Words.html", {
        "btnSave": "1", "txtWord": "<b>zyx</b>", "txtHint": 'hint "q"',
        "txtUrl": 'http://example.invalid/?a="b"'}, path="/EditWord.html")
    check(status == 301 and header(head, "Location") == "Words.html", "a word is added")
    _, _, body = admin.request("/Words.html")
    check("&lt;b&gt;zyx&lt;/b&gt;" in body and "<b>zyx</b>" not in body and
          "?a=&quot;b&quot;" in body, "the word and its link are listed as text")
    word_id = row_id(body, "&lt;b&gt;zyx&lt;/b&gt;")
    _, _, body = admin.request("/EditWord.html?id=" + word_id)
    check('value="&lt;b&gt;zyx&lt;/b&gt;"' in body and "hint &quot;q&quot;</textarea>" in body,
          "the edit-word form shows the stored texts escaped")
    _, _, body = post(admin, "/EditWord.html?id=%s&redirect_url=Words.html" % word_id,
                      {"btnSave": "1", "txtWord": ""}, path="/EditWord.html")
    check("Word can&#39;t be empty." in body, "an empty word is refused with its message")
    _, _, body = admin.request("/Words.html?btnDelete=1&ids=%s&chk_sel_%s=on" % (word_id, word_id))
    check(EXPIRED in body, "a word delete sent by GET is refused")
    _, _, body = post(admin, "/Words.html", {"btnDelete": "1", "ids": word_id,
                                              "chk_sel_" + word_id: "on"})
    check("zyx" not in body, "the word is deleted")

    # ---- talks ----
    guest = Curl(site, folder)
    token = guest.token("/Index.html?robot=robby")
    guest.request("/Index.html?robot=robby", {"__qorv_token": token,
                                                            "txtAsk": "<i>marked</i> question"})
    status, _, body = admin.request("/Talks.html")
    check(status == 200 and "tbody" in body, "the administrator opens the talks")
    check("&lt;i&gt;marked&lt;/i&gt;" in body and "<i>marked</i>" not in body,
          "the talks list shows the question's markup as text")
    total = int(re.search(r"Total (\d+) talks\.", body).group(1))
    talk_id = row_id(body, "&lt;i&gt;marked&lt;/i&gt;")
    _, _, body = admin.request("/Talks.html?btnDelete=1&ids=%s&chk_sel_%s=on" %
                               (talk_id, talk_id))
    check(EXPIRED in body, "a talk delete sent by GET is refused")
    _, _, body = post(admin, "/Talks.html", {"btnDelete": "1", "ids": talk_id,
                                              "chk_sel_" + talk_id: "on"})
    check("Total %d talks." % (total - 1) in body and "&lt;i&gt;marked" not in body,
          "the talk is deleted")
    _, _, body = guest.request("/Index.html?robot=robby")
    check("STYLE_TR_ERROR_TITLE" not in body, "the guest's conversation survives the deleted talk")
    status, _, body = admin.request("/Talks.html?u_from=%3Cb%3Enobody")
    check(status == 200 and "STYLE_TR_ERROR_TITLE" in body and "<b>nobody" not in body,
          "an unknown sender shows the database server's message in place of the rows")

    # ---- logs ----
    status, _, body = admin.request("/Logs.html")
    check(status == 200 and "Total" in body, "the administrator opens the logs")
    _, _, body = post(admin, "/Logs.html", {"txtUsername": "eve"})
    rows = re.findall(r'name="chk_sel_(\d+)"', body)
    check(rows and "username=eve" in body, "the logs filtered by eve")
    total = int(re.search(r"Total (\d+) log items\.", body).group(1))
    _, _, body = post(admin, "/Logs.html?username=eve", {
        "btnDelete": "1", "ids": rows[0], "chk_sel_" + rows[0]: "on"})
    check("Total %d log items." % (total - 1) in body, "a log item is deleted")

    # ---- system information ----
    status, _, body = admin.request("/SystemInfo.html")
    check(status == 200 and 'id="article_count"' in body and 'id="parseError"></p>' in body,
          "the system information shows both servers' figures")
    _, _, body = post(admin, "/SystemInfo.html", {"btnStartParseArticle": "1"})
    check('id="parseError"></p>' in body, "the parsing task is started without an error")
    _, _, body = admin.request("/SystemInfo.html?btnStopParseArticle=1")
    check(EXPIRED in body, "a parse command sent by GET is refused")
    _, _, body = post(admin, "/SystemInfo.html", {"btnStopParseArticle": "1"})
    check('id="parse_state"' in body, "the parsing task is stopped")
    return 0


def run_curl_files(site, folder, admin, user):
    """Article upload and download."""
    status, head, _ = user.request("/DownloadArticles.html?id=1")
    sample = os.path.join(site.bin, "SampleAnswers.txt")
    _, _, body = post(admin, "/EditArticle.html?id=-1&parent_id=-1&redirect_url=Articles.html",
                      {"btnSave": "1", "txtTitle": "Imported", "chkIsClass": "1"},
                      path="/EditArticle.html")
    _, _, body = admin.request("/Articles.html")
    class_id = row_id(body, "Imported")
    _, _, body = admin.request("/UploadArticles.html?id=%s&redirect_url=Articles.html" % class_id)
    check("Imported" in body and 'enctype="multipart/form-data"' in body,
          "the upload page shows the owner class")
    token = token_of(body)
    status, _, body = admin.request("/DownloadArticles.html?id=%s&redirect_url=Articles.html" % class_id)
    check("DownloadArticles.html?id=%s&amp;redirect_url=Articles.html&amp;confirm=true" % class_id in body
          and 'id="btnMsgOkB" class="button secondary button" href="Articles.html"' in body,
          "the download asks first, Cancel leading back")
    path = "/UploadArticles.html?id=%s&redirect_url=Articles.html" % class_id
    status, _, body = multipart(admin, path, {"__qorv_token": token, "btnUpload": "1"}, {})
    check(b"File name can&#39;t be empty." in body, "an upload without a file is refused")
    big = os.path.join(folder, "big.txt")
    with open(big, "wb") as f:
        # Past the page's cap (the web server's 20 MiB request limit less
        # 64 KiB) while the whole body still fits that request limit.
        f.write((b"Q: x\nA: y\n" * (2 * 1024 * 1024 + 1))[:20 * 1024 * 1024 - 32 * 1024])
    started = time.monotonic()
    status, _, body = multipart(admin, path, {"__qorv_token": token, "btnUpload": "1"},
                                {"txtFileName": big})
    check(b"too large" in body, "a file over the database server's cap is refused with a clear message"
          " (status %d after %.1f s: %r)" % (status, time.monotonic() - started, body[-300:]))
    for button in ("1", ""):
        status, _, body = multipart(admin, path, {"btnUpload": button}, {"txtFileName": sample})
        check(EXPIRED.encode() in body,
              "an upload without the form token is refused (btnUpload=%r)" % button)
    status, _, body = multipart(admin, path, {"__qorv_token": token, "btnUpload": "1"},
                                {"txtFileName": sample})
    match = re.search(rb"Total (\d+) articles,success upload (\d+) articles,(\d+) duplicated ignored\.", body)
    check(match and int(match.group(2)) > 0, "the question-and-answer text is uploaded into the class")

    command = ["curl", "-s", "-D", "-", "-o", os.path.join(folder, "download.rbtarts"),
               "-b", admin.jar, site.url("/DownloadArticles.html?id=%s&confirm=true" % class_id)]
    import subprocess
    head = subprocess.run(command, capture_output=True, timeout=60).stdout.decode("latin-1")
    data = open(os.path.join(folder, "download.rbtarts"), "rb").read()
    check(data.startswith(b"LZWC01") and 'filename="Articles_%s.rbtarts"' % class_id in head,
          "the class is downloaded as a packed article file")
    command[-1] = site.url("/DownloadArticles.html?id=%s&confirm=1&filename=%s" %
                           (class_id, quote('a"b\r\nSet-Cookie: x=1.rbtarts', safe="")))
    head = subprocess.run(command, capture_output=True, timeout=60).stdout.decode("latin-1")
    check("\nSet-Cookie: x=1" not in head and 'filename="abSet-Cookie: x=1.rbtarts"' in head,
          "the asked file name is cleaned before it reaches the header")
    status, _, body = multipart(admin, "/UploadArticles.html?redirect_url=Articles.html",
                                {"__qorv_token": token, "btnUpload": "1"},
                                {"txtFileName": os.path.join(folder, "download.rbtarts")})
    match = re.search(rb"Total (\d+) articles,success upload (\d+) articles,(\d+) duplicated ignored\.", body)
    check(match is not None, "the downloaded file is accepted back by the upload page")
    return 0


def set_purviews(admin, user_id, letters):
    """Saves a user's row of the users page with the boxes of the letters
    ticked (a $RBT, b $SYSINFO, c $USR, d $ART, e $TLK, f $SET)."""
    form = {"btnSave": "1", "ids": user_id, "chk_sel_" + user_id: "on"}
    for letter in letters:
        form["chk_p_%s_%s" % (letter, user_id)] = "1"
    return post(admin, "/Users.html", form)


def run_curl_actions(site, folder, admin, eve):
    """Purviews changed under an open session; the users page's Clear
    Password and Delete; the system information's update buttons; Delete on
    the edit pages; saving an existing word; the search forms of words and
    talks."""
    zed = Curl(site, folder)
    status, _, _ = zed.request("/Register.html", {
        "__qorv_token": zed.token(), "btnRegister": "1", "txtUsername": "zed",
        "txtPassword1": digest("zed-pass-1"), "txtPassword2": digest("zed-pass-1")})
    check(status == 301, "zed registers and is logged in")
    _, _, body = admin.request("/Users.html")
    zed_id = row_id(body, "username=zed")

    # ---- purviews of an open session ----
    set_purviews(admin, zed_id, "cd")
    check(zed.request("/Articles.html")[0] == 200 and zed.request("/Users.html")[0] == 200,
          "purviews granted while zed is logged in count at his next request")
    _, _, zed_users = zed.request("/Users.html")
    set_purviews(admin, zed_id, "")
    status, head, _ = zed.request("/Articles.html")
    check(status == 301 and "/Login.html" in header(head, "Location"),
          "a purview withdrawn while zed is logged in refuses his next request")
    status, head, _ = zed.request("/Users.html", {
        "__qorv_token": token_of(zed_users), "btnSave": "1", "ids": zed_id,
        "chk_sel_" + zed_id: "on", "chk_p_c_" + zed_id: "1", "chk_p_d_" + zed_id: "1"})
    check(status == 301 and "/Login.html" in header(head, "Location"),
          "zed cannot save the withdrawn purviews back onto himself")
    _, _, body = admin.request("/Users.html?pv=3")
    check("username=zed" not in body, "zed holds no users purview")

    # ---- system information: the update buttons need "$ART" too ----
    set_purviews(admin, zed_id, "b")
    status, _, body = zed.request("/SystemInfo.html")
    check(status == 200 and 'id="article_count"' in body, "zed with the system purview opens it")
    status, head, _ = post(zed, "/SystemInfo.html", {"btnUpdateAllArticlesToParsed": "1"})
    check(status == 301 and "/Login.html" in header(head, "Location"),
          "marking every article parsed needs the articles purview too")
    for button, text in (("btnUpdateAllArticlesToNotParsed", "to not parsed success."),
                         ("btnUpdateAllArticlesToParsed", "to parsed success.")):
        _, _, body = post(admin, "/SystemInfo.html", {button: "1"})
        check('id="parseError"></p>' in body, "the administrator's %s goes through" % button)
        # The database server logs it for the account the web server acts
        # for.
        _, _, body = post(admin, "/Logs.html", {"txtUsername": "tamselweb"})
        check(text in body, "the log says what %s did" % button)

    # ---- the users page: Clear Password, then Delete ----
    post(admin, "/Users.html", {"btnClearPassword": "1", "ids": zed_id,
                                "chk_sel_" + zed_id: "on"})
    check(login(Curl(site, folder), "zed", "zed-pass-1") != 301,
          "zed's password no longer logs in once it is cleared")
    _, _, body = post(admin, "/Users.html", {"btnDelete": "1", "ids": zed_id,
                                              "chk_sel_" + zed_id: "on"})
    check("username=zed" not in body, "zed is deleted")
    _, _, body = zed.request("/Index.html")
    check("Logout" not in body and "Login.html" in body,
          "a deleted user's open session is logged out at its next request")

    # ---- Delete on the edit-article page ----
    post(admin, "/EditArticle.html?id=-1&parent_id=-1&redirect_url=Articles.html",
         {"btnSave": "1", "txtTitle": "Doomed article"}, path="/EditArticle.html")
    _, _, body = admin.request("/Articles.html")
    doomed = row_id(body, "Doomed article")
    status, head, _ = post(admin, "/EditArticle.html?id=%s&redirect_url=Articles.html" % doomed,
                           {"btnDelete": "1"}, path="/EditArticle.html?id=" + doomed)
    _, _, body = admin.request("/Articles.html")
    check(status == 301 and "Doomed article" not in body, "Delete on the edit page removes the article")

    # ---- words: saving an existing word, the search form, Delete ----
    for word, hint in (("alpha1", "first"), ("beta2", "second")):
        post(admin, "/EditWord.html?id=-1&redirect_url=Words.html",
             {"btnSave": "1", "txtWord": word, "txtHint": hint, "txtUrl": ""}, path="/EditWord.html")
    _, _, body = admin.request("/Words.html")
    alpha = row_id(body, "alpha1")
    status, _, _ = post(admin, "/EditWord.html?id=%s&redirect_url=Words.html" % alpha,
                        {"btnSave": "1", "txtWord": "alpha1", "txtHint": "changed hint",
                         "txtUrl": ""}, path="/EditWord.html?id=" + alpha)
    _, _, body = admin.request("/EditWord.html?id=" + alpha)
    check(status == 301 and "changed hint</textarea>" in body, "an existing word is saved")
    _, _, body = admin.request("/Words.html")
    check(body.count(">alpha1<") == 1, "saving an existing word adds none")
    _, _, body = post(admin, "/Words.html", {"txtKeywords": "beta"})
    check("beta2" in body and "alpha1" not in body, "the words' search form finds the word")
    status, _, _ = post(admin, "/EditWord.html?id=%s&redirect_url=Words.html" % alpha,
                        {"btnDelete": "1"}, path="/EditWord.html?id=" + alpha)
    _, _, body = admin.request("/Words.html")
    check(status == 301 and "alpha1" not in body and "beta2" in body,
          "Delete on the edit-word page removes the word")

    # ---- contact cards in an article ----
    post(eve, "/Profile.html", {"btnSave": "1", "txtNickname": "Eve", "txtTel": "555-EVE"})
    _, _, body = admin.request("/Users.html")
    eve_id = row_id(body, "username=eve")
    post(admin, "/EditArticle.html?id=-1&parent_id=-1&redirect_url=Articles.html",
         {"btnSave": "1", "txtTitle": "Contact card", "txtContent": "<p><%talk_to_user_info%></p>"},
         path="/EditArticle.html")
    _, _, body = admin.request("/Articles.html")
    card = row_id(body, "Contact card")
    stranger = Curl(site, folder)
    _, _, body = stranger.request("/GetArticle.html?id=%s&from_user_id=-1&to_user_id=%s" %
                                  (card, eve_id))
    check("Contact card" in body and "555-EVE" not in body,
          "a visitor naming another user's id sees no contact card")
    _, _, body = eve.request("/GetArticle.html?id=%s&from_user_id=-1&to_user_id=-1" % card)
    check("555-EVE" in body, "the user himself sees his own contact card")

    # ---- talks: the search form ----
    token = eve.token("/Index.html?robot=robby")
    eve.request("/Index.html?robot=robby", {"__qorv_token": token, "txtAsk": "evequestion"})
    _, _, body = post(admin, "/Talks.html", {"txtUsernameFrom": "eve"})
    rows = re.findall(r'name="chk_sel_(\d+)"', body)
    check(len(rows) == 1 and "evequestion" in body,
          "the talks' search form lists eve's question alone (%d rows)" % len(rows))
    return 0


def in_browser(steps):
    """A run of the steps in headless Chromium, given the browser and a
    login through the site's login form; the pages they went through raise
    nothing the page policy refuses."""
    def run(site, folder):
        browser = Browser(folder, 1280, 900)

        def log_in(name, password):
            browser.get(site.url("/Login.html"))
            browser.fill("txtUsername", name)
            browser.fill("txtPasswordTyped", password)
            browser.press("btnLogin")

        try:
            steps(site, browser, log_in)
            reports = browser.policy_reports()
            check(reports == [], "the administrators' pages run without anything refused by the"
                                 " policy %r" % reports)
        finally:
            browser.quit()
        return 0
    return run


def run_browser(site, browser, log_in):
    """Articles: a class, an article added, edited, cut and pasted, an
    article with script; then the administrator's profile and password."""
    By, fill, shot, press, follow = browser.By, browser.fill, browser.shot, browser.press, browser.follow
    log_in("admin", Site.ADMIN)
    browser.get(site.url("/Articles.html"))
    shot("10-articles-root")
    follow(By.ID, "lnkAddArticle")
    fill("txtTitle", "Shipping")
    browser.find(By.ID, "chkIsClass").click()
    shot("11-edit-class")
    press("btnSave")
    check("Shipping" in browser.page(), "the new class is listed")
    follow(By.LINK_TEXT, "Shipping")
    follow(By.ID, "lnkAddArticle")
    fill("txtTitle", "How long does delivery take?")
    fill("txtContent", "Two to <b>three</b> days.")
    press("btnSave")
    check("How long does delivery take?" in browser.page(), "the article is listed in the class")
    shot("12-articles-class")
    follow(By.LINK_TEXT, "Modify")
    fill("txtTitle", "How long does delivery take in Europe?")
    shot("13-edit-article")
    press("btnSave")
    check("in Europe?" in browser.page(), "the edited title is listed")
    # Cut it here, paste it at the root.
    browser.find(By.CSS_SELECTOR, "input[id^='chk_sel_']").click()
    press("btnCut")
    check("cuted" in browser.page(), "the article is cut")
    follow(By.CSS_SELECTOR, ".class-path a")
    press("btnPaste")
    check("in Europe?" in browser.page() and "cuted" not in browser.page(),
          "the article is pasted at the root")
    shot("14-articles-pasted")

    # An article whose content carries script: its page shows the text,
    # and the page policy keeps the script from running.
    follow(By.ID, "lnkAddArticle")
    fill("txtTitle", "Scripted answer")
    fill("txtContent", '<p>Plain words</p><script>window.__qorvRan = 1;</script>'
                       '<img src="missing-image.png" onerror="window.__qorvRan = 2">')
    press("btnSave")
    box = browser.find(By.XPATH, "//tr[td[contains(., 'Scripted answer')]]"
                                 "//input[starts-with(@id, 'chk_sel_')]")
    scripted_id = box.get_attribute("id")[len("chk_sel_"):]
    browser.policy_reports()
    browser.get(site.url("/GetArticle.html?id=" + scripted_id))
    browser.wait.until(lambda d: "Plain words" in d.find_element(By.TAG_NAME, "body").text)
    # Until the image has failed: its error event, and whatever it would
    # run, comes before the page's load is complete.
    browser.wait.until(lambda d: d.execute_script(
        "var image = document.querySelector('img[src$=\"missing-image.png\"]');"
        "return document.readyState === 'complete' && image !== null && image.complete"))
    reports = browser.policy_reports()
    check(browser.driver.execute_script("return window.__qorvRan === undefined"),
          "a script in an article does not run")
    check(any("inline script" in r for r in reports),
          "the page policy refused the article's script")
    shot("25-article-with-script")

    browser.get(site.url("/Profile.html"))
    fill("txtRemark", "The site's administrator.")
    shot("18-profile")
    press("btnSave")

    # The administrator is logged in elsewhere too (another browser): the
    # change of password ends that session at once, not the one that made it.
    elsewhere = Curl(site, browser.folder)
    check(login(elsewhere, "admin", Site.ADMIN) == 301, "the administrator logs in elsewhere")
    check(elsewhere.request("/Users.html")[0] == 200, "the other session opens the users")
    browser.get(site.url("/ChangePassword.html"))
    fill("txtOldPasswordTyped", Site.ADMIN)
    fill("txtPassword1Typed", "admin-new-2")
    fill("txtPassword2Typed", "admin-new-2")
    shot("19-change-password")
    press("btnSave")
    status, head, _ = elsewhere.request("/Users.html")
    check(status == 301 and "/Login.html" in header(head, "Location"),
          "the password change logged the other session out at once")
    browser.get(site.url("/Users.html"))
    check("tblUsers" in browser.page(), "the session that changed the password stays")
    press("btnLogout")
    log_in("admin", "admin-new-2")
    check("Logout" in browser.page(), "the administrator logs in with the new password")
    browser.get(site.url("/Articles.html"))
    check("in Europe?" in browser.page(), "the moved article is still at the root")


def run_browser_users(site, browser, log_in):
    """A user's purviews, a word and its hint, the logs, the talks, the
    system information, the upload page and a user's page."""
    By, fill, shot, press, follow = browser.By, browser.fill, browser.shot, browser.press, browser.follow
    # eve registers so that there is a user to manage.
    browser.get(site.url("/Register.html"))
    fill("txtUsername", "eve")
    fill("txtNickname", "Eve")
    fill("txtPassword1Typed", "eve-pass-1")
    fill("txtPassword2Typed", "eve-pass-1")
    press("btnRegister")
    press("btnLogout")

    # eve is logged in elsewhere too, until her password is cleared.
    eve = Curl(site, browser.folder)
    check(login(eve, "eve", "eve-pass-1") == 301, "eve logs in in another browser")

    log_in("admin", Site.ADMIN)
    # The web server's own account is listed without a check box: Select
    # All leaves it out, and its boxes never open.
    browser.get(site.url("/Users.html"))
    web_row = browser.find(By.XPATH, "//a[text()='tamselweb']/ancestor::tr")
    check(web_row.find_elements(By.CSS_SELECTOR, "input[id^='chk_sel_']") == [],
          "the web server's own row has no check box")
    check("the web server's own account" in web_row.text, "its row says whose account it is")
    browser.find(By.CSS_SELECTOR, "button[data-select-all='1']").click()
    check(not any(b.is_enabled() for b in web_row.find_elements(By.CSS_SELECTOR,
                                                                "input[type='checkbox']")),
          "Select All leaves its purview boxes closed")
    shot("15a-users-web-account")
    browser.find(By.CSS_SELECTOR, "button[data-select-all='0']").click()
    # The last administrator is refused, with the reason.
    admin_row = browser.find(By.XPATH, "//a[text()='admin']/ancestor::tr")
    admin_row.find_element(By.CSS_SELECTOR, "input[id^='chk_sel_']").click()
    press("btnDelete", confirm=True)
    check("admin is the last administrator" in browser.page(),
          "deleting the last administrator is refused with the reason: " + browser.describe())
    shot("15b-users-last-administrator")
    # eve gets the articles purview through the row's boxes.
    browser.get(site.url("/Users.html"))
    row = browser.find(By.XPATH, "//a[text()='eve']/ancestor::tr")
    selector = row.find_element(By.CSS_SELECTOR, "input[id^='chk_sel_']")
    eve_id = selector.get_attribute("id")[len("chk_sel_"):]
    box = browser.find(By.NAME, "chk_p_d_" + eve_id)
    check(not box.is_enabled(), "the purview boxes are disabled until the row is selected")
    selector.click()
    check(box.is_enabled(), "selecting the row enables its purview boxes")
    box.click()
    shot("15-users-edit")
    press("btnSave")
    box = browser.find(By.NAME, "chk_p_d_" + eve_id)
    check(box.is_selected(), "eve holds the articles purview after the save")
    shot("16-users-saved")
    check(eve.request("/Profile.html")[0] == 200, "eve's other session is still logged in")
    browser.find(By.ID, "chk_sel_" + eve_id).click()
    press("btnClearPassword", confirm=True)
    check("tblUsers" in browser.page(), "eve's password is cleared: " + browser.describe())
    status, head, _ = eve.request("/Profile.html")
    check(status == 301 and "/Login.html" in header(head, "Location"),
          "clearing eve's password logged her other session out at once")

    # A word, the logs, the talks, the system information, the upload page.
    browser.get(site.url("/Words.html"))
    follow(By.ID, "lnkAddWord")
    fill("txtWord", "delivery")
    fill("txtHint", "How parcels reach you")
    press("btnSave")
    check("delivery" in browser.page(), "a word is added through its form")
    shot("20-words")
    # A word of the dictionary shows its hint where a conversation uses it.
    browser.get(site.url("/Index.html?robot=robby"))
    fill("txtAsk", "delivery time")
    press("btnAsk")
    word = browser.find(By.XPATH, "//div[@id='talks']//u[text()='delivery']")
    from selenium.webdriver.common.action_chains import ActionChains
    ActionChains(browser.driver).move_to_element(word).perform()
    tips = browser.find(By.ID, "qorvTips")
    browser.wait.until(lambda d: tips.is_displayed())
    check("How parcels reach you" in tips.text, "the word's hint shows as a tool tip")
    shot("26-word-tip")

    browser.get(site.url("/Logs.html"))
    before = re.search(r"Total (\d+) log items\.", browser.page()).group(1)
    boxes = browser.driver.find_elements(By.CSS_SELECTOR, "input[id^='chk_sel_']")
    browser.find(By.CSS_SELECTOR, "button[data-select-all='1']").click()
    check(boxes and all(b.is_selected() for b in boxes), "Select All ticks every row")
    browser.find(By.CSS_SELECTOR, "button[data-select-all='0']").click()
    check(not any(b.is_selected() for b in boxes), "Unselect All clears them")
    browser.find(By.CSS_SELECTOR, "input[id^='chk_sel_']").click()
    shot("21-logs")
    press("btnDelete", confirm=True)
    after = re.search(r"Total (\d+) log items\.", browser.page()).group(1)
    check(int(after) == int(before) - 1, "a selected log item is deleted")
    browser.get(site.url("/Talks.html"))
    shot("22-talks")
    browser.get(site.url("/SystemInfo.html"))
    press("btnStartParseArticle")
    check(browser.find(By.ID, "parseError").text == "", "the parsing task starts")
    shot("23-system-info")
    # The upload page of a class.
    browser.get(site.url("/Articles.html"))
    follow(By.ID, "lnkAddArticle")
    fill("txtTitle", "Shipping")
    browser.find(By.ID, "chkIsClass").click()
    press("btnSave")
    follow(By.LINK_TEXT, "Shipping")
    follow(By.ID, "lnkUpload")
    check("Shipping" in browser.page(), "the upload page names its class")
    shot("24-upload")
    answers = os.path.join(browser.folder, "shipping.txt")
    with open(answers, "w", encoding="utf-8") as f:
        f.write("Q: How long does shipping take?\nA: Three to five days.\n"
                "Q: Do you ship abroad?\nA: To every country of Europe.\n")
    browser.find(By.ID, "txtFileName").send_keys(answers)
    press("btnUpload")
    status_text = browser.find(By.ID, "uploadStatus").text
    check("Total 2 articles" in status_text and "success upload 2 articles" in status_text,
          "the upload page says what was stored: %r" % status_text)
    shot("24b-upload-stored")
    browser.get(site.url("/UserInfo.html?username=eve"))
    check("Eve" in browser.page(), "eve's page shows her nickname")
    shot("17-user-info")

def with_admin_and_user(run):
    def start(site, folder):
        admin, eve = admin_and_user(site, folder)
        return run(site, folder, admin, eve)
    return start


MODES = {
    "curl": run_curl,
    "curl-lists": with_admin_and_user(run_curl_lists),
    "curl-files": with_admin_and_user(run_curl_files),
    "curl-actions": with_admin_and_user(run_curl_actions),
    "browser": in_browser(run_browser),
    "browser-users": in_browser(run_browser_users),
}


def main():
    mode, stage, folder = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    site = Site(stage)
    try:
        # The article pages are checked on a root that holds only what the
        # test adds (twenty rows make a page).
        site.start(fill=False)
        code = MODES[mode](site, folder)
        codes = site.stop()
        check(codes.get("TamselWebServer") == 0, "the web server ends with exit code 0 on SIGTERM")
    finally:
        site.cleanup()
    return code


if __name__ == "__main__":
    sys.exit(main())
