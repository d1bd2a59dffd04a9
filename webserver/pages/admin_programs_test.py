#!/usr/bin/python3
"""The administrators' pages and the user pages of the two real programs.

Uses the harness of site_programs_test.py (the program folder laid out in a
temporary folder, the sample knowledge base, both servers on free loopback
ports, curl visitors with their own cookie jars, headless Chromium).

  admin_programs_test.py curl <stage> <output folder>
      each page's gate for a guest, a user and an administrator, its main
      action and its failure message; changes by GET or without the form
      token refused; stored markup shown as text; another user's profile
      out of reach;
  admin_programs_test.py browser <stage> <output folder>
      an administrator adds a class and an article, edits it, moves it by
      cut and paste, sets a user's purviews with the row's boxes, changes
      his own password and logs in with it; a screenshot of each page.
"""
import os
import re
import sys
from urllib.parse import quote

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_programs_test import Curl, Site, check, digest, header  # noqa: E402

EXPIRED = "This form has expired"


def token_of(body):
    match = re.search(r'name="__qorv_token" value="([0-9a-f]+)"', body)
    assert match, "no form token in the page"
    return match.group(1)


def login(visitor, name, password):
    token = visitor.token("/Login.html")
    status, head, body = visitor.request("/Login.html", {
        "__qorv_token": token, "btnLogin": "1", "txtUsername": name,
        "txtPassword": digest(password)})
    return status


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
        "txtNickname": "<script>alert(2)</script>", "txtRemark": 'Line "one"\n<b>two</b>'})
    check(status == 301, "eve saves her profile")
    _, _, body = eve2.request("/UserInfo.html?username=eve")
    check("&lt;script&gt;alert(2)&lt;/script&gt;" in body and "<script>alert(2)" not in body and
          "Line &quot;one&quot;" in body, "eve's profile is shown as text")
    _, _, body = eve2.request("/UserInfo.html?username=admin")
    check("Administrator" in body and "alert(2)" not in body,
          "the profile page changed eve's record, not another user's")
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


def run_browser(site, folder):
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By

    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless", "--no-sandbox", "--disable-gpu", "--window-size=1280,900",
                     "--lang=en-US", "--disable-dev-shm-usage"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)

    def shot(name):
        driver.save_screenshot(os.path.join(folder, name + ".png"))

    def fill(field, text):
        element = driver.find_element(By.ID, field)
        element.clear()
        element.send_keys(text)

    def click(name):
        driver.find_element(By.NAME, name).click()

    def accept_confirm():
        driver.switch_to.alert.accept()

    def log_in(name, password):
        driver.get(site.url("/Login.html"))
        fill("txtUsername", name)
        fill("txtPasswordTyped", password)
        click("btnLogin")

    try:
        # eve registers so that there is a user to manage.
        driver.get(site.url("/Register.html"))
        fill("txtUsername", "eve")
        fill("txtNickname", "Eve")
        fill("txtPassword1Typed", "eve-pass-1")
        fill("txtPassword2Typed", "eve-pass-1")
        click("btnRegister")
        click("btnLogout")

        log_in("admin", Site.ADMIN)
        driver.get(site.url("/Articles.html"))
        shot("10-articles-root")
        driver.find_element(By.ID, "lnkAddArticle").click()
        fill("txtTitle", "Shipping")
        driver.find_element(By.ID, "chkIsClass").click()
        shot("11-edit-class")
        click("btnSave")
        check("Shipping" in driver.page_source, "the new class is listed")
        driver.find_element(By.LINK_TEXT, "Shipping").click()
        driver.find_element(By.ID, "lnkAddArticle").click()
        fill("txtTitle", "How long does delivery take?")
        fill("txtContent", "Two to <b>three</b> days.")
        click("btnSave")
        check("How long does delivery take?" in driver.page_source, "the article is listed in the class")
        shot("12-articles-class")
        driver.find_element(By.LINK_TEXT, "Modify").click()
        fill("txtTitle", "How long does delivery take in Europe?")
        shot("13-edit-article")
        click("btnSave")
        check("in Europe?" in driver.page_source, "the edited title is listed")
        # Cut it here, paste it at the root.
        boxes = driver.find_elements(By.CSS_SELECTOR, "input[id^='chk_sel_']")
        boxes[0].click()
        click("btnCut")
        check("cuted" in driver.page_source, "the article is cut")
        driver.find_element(By.CSS_SELECTOR, ".class-path a").click()
        click("btnPaste")
        check("in Europe?" in driver.page_source and "cuted" not in driver.page_source,
              "the article is pasted at the root")
        shot("14-articles-pasted")

        # eve gets the articles purview through the row's boxes.
        driver.get(site.url("/Users.html"))
        row = driver.find_element(By.XPATH, "//a[text()='eve']/ancestor::tr")
        selector = row.find_element(By.CSS_SELECTOR, "input[id^='chk_sel_']")
        eve_id = selector.get_attribute("id")[len("chk_sel_"):]
        box = driver.find_element(By.NAME, "chk_p_d_" + eve_id)
        check(not box.is_enabled(), "the purview boxes are disabled until the row is selected")
        selector.click()
        check(box.is_enabled(), "selecting the row enables its purview boxes")
        box.click()
        shot("15-users-edit")
        click("btnSave")
        box = driver.find_element(By.NAME, "chk_p_d_" + eve_id)
        check(box.is_selected(), "eve holds the articles purview after the save")
        shot("16-users-saved")

        driver.get(site.url("/UserInfo.html?username=eve"))
        shot("17-user-info")
        driver.get(site.url("/Profile.html"))
        fill("txtRemark", "The site's administrator.")
        shot("18-profile")
        click("btnSave")

        driver.get(site.url("/ChangePassword.html"))
        fill("txtOldPasswordTyped", Site.ADMIN)
        fill("txtPassword1Typed", "admin-new-2")
        fill("txtPassword2Typed", "admin-new-2")
        shot("19-change-password")
        click("btnSave")
        click("btnLogout")
        log_in("admin", "admin-new-2")
        check("Logout" in driver.page_source, "the administrator logs in with the new password")
        driver.get(site.url("/Articles.html"))
        check("in Europe?" in driver.page_source, "the moved article is still at the root")
    finally:
        driver.quit()
    return 0


def main():
    mode, stage, folder = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    site = Site(stage)
    try:
        site.start()
        code = run_curl(site, folder) if mode == "curl" else run_browser(site, folder)
        codes = site.stop()
        check(codes.get("TamselWebServer") == 0, "the web server ends with exit code 0 on SIGTERM")
    finally:
        site.cleanup()
    return code


if __name__ == "__main__":
    sys.exit(main())
