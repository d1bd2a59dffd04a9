/* The one script of the site's pages, plain JavaScript.
 *
 * - the password digest: every form marked data-digest sends, in place of
 *   each typed password, the digest the server keeps (MD5 hex of
 *   (n mod 3) + password + (n mod 5), n the password's UTF-16 units, the
 *   text as UTF-8), so a typed password never leaves the browser;
 * - the tool tips of robots and dictionary words (showTips, hideTips);
 * - the article view inside an answer (ToogleDivInnerHtml);
 * - row selection of the list pages (refresh_controls, select all);
 * - the message box's focused button.
 * The pages are sent with a Content-Security-Policy that runs no inline
 * script: the site's own markup asks for script through data- attributes
 * (data-select-all, data-confirm, data-refresh, data-href), and the calls
 * that answers and articles carry as event attributes (showTips, hideTips,
 * ToogleDivInnerHtml, refresh_controls, written by the servers and handed
 * to the page as data-qorv-on... attributes) are read from those
 * attributes as data and bound here; any other event attribute is dropped
 * unrun. Under node the digest functions and the reader of those
 * calls are exported for tests.
 */
(function (global) {
  "use strict";

  /* ---- MD5 (RFC 1321) over a byte array ---- */

  var S = [7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
           5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21];
  var K = [];
  for (var i = 0; i < 64; i++) {
    K[i] = Math.floor(Math.abs(Math.sin(i + 1)) * 4294967296) >>> 0;
  }

  function md5Bytes(bytes) {
    var length = bytes.length;
    var total = ((length + 8) >>> 6) * 64 + 64;
    var buffer = new Uint8Array(total);
    buffer.set(bytes);
    buffer[length] = 0x80;
    var bitsLow = (length * 8) >>> 0;
    var bitsHigh = Math.floor(length / 536870912) >>> 0;
    for (var b = 0; b < 4; b++) {
      buffer[total - 8 + b] = (bitsLow >>> (8 * b)) & 0xff;
      buffer[total - 4 + b] = (bitsHigh >>> (8 * b)) & 0xff;
    }
    var a0 = 0x67452301, b0 = 0xefcdab89, c0 = 0x98badcfe, d0 = 0x10325476;
    var M = new Array(16);
    for (var offset = 0; offset < total; offset += 64) {
      for (var j = 0; j < 16; j++) {
        var p = offset + j * 4;
        M[j] = (buffer[p] | (buffer[p + 1] << 8) | (buffer[p + 2] << 16) |
                (buffer[p + 3] << 24)) >>> 0;
      }
      var A = a0, B = b0, C = c0, D = d0;
      for (var r = 0; r < 64; r++) {
        var F, g;
        if (r < 16) { F = (B & C) | (~B & D); g = r; }
        else if (r < 32) { F = (D & B) | (~D & C); g = (5 * r + 1) % 16; }
        else if (r < 48) { F = B ^ C ^ D; g = (3 * r + 5) % 16; }
        else { F = C ^ (B | ~D); g = (7 * r) % 16; }
        F = (F + A + K[r] + M[g]) >>> 0;
        A = D; D = C; C = B;
        B = (B + ((F << S[r]) | (F >>> (32 - S[r])))) >>> 0;
      }
      a0 = (a0 + A) >>> 0; b0 = (b0 + B) >>> 0;
      c0 = (c0 + C) >>> 0; d0 = (d0 + D) >>> 0;
    }
    var hex = "";
    [a0, b0, c0, d0].forEach(function (word) {
      for (var k = 0; k < 4; k++) {
        var byte = (word >>> (8 * k)) & 0xff;
        hex += (byte < 16 ? "0" : "") + byte.toString(16);
      }
    });
    return hex;
  }

  /* UTF-8 bytes of a text; a lone surrogate becomes U+FFFD, as the
     server's own encoder writes it. */
  function utf8Bytes(text) {
    if (typeof TextEncoder !== "undefined") {
      return new TextEncoder().encode(text);
    }
    var out = [];
    for (var n = 0; n < text.length; n++) {
      var c = text.charCodeAt(n);
      if (c >= 0xd800 && c <= 0xdbff && n + 1 < text.length) {
        var low = text.charCodeAt(n + 1);
        if (low >= 0xdc00 && low <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
          n++;
        } else {
          c = 0xfffd;
        }
      } else if (c >= 0xd800 && c <= 0xdfff) {
        c = 0xfffd;
      }
      if (c < 0x80) out.push(c);
      else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63),
                    0x80 | (c & 63));
    }
    return new Uint8Array(out);
  }

  function md5Hex(text) {
    return md5Bytes(utf8Bytes(text));
  }

  /* The password digest: String.length counts UTF-16 units. */
  function passwordDigest(password) {
    var n = password.length;
    return md5Hex(String(n % 3) + password + String(n % 5));
  }

  /* ---- the calls of event attributes, read as data ----
     A call is a known function's name and its arguments, each a quoted
     text (with the escapes of a script string) or a number, as the servers
     write them: showTips('...');  ToogleDivInnerHtml('a','b');
     refresh_controls(12). Null for anything else. */
  var CALLABLE = { showTips: 1, hideTips: 1, ToogleDivInnerHtml: 1, refresh_controls: 1 };

  function readCall(text) {
    var match = /^\s*([A-Za-z_]+)\s*\(([\s\S]*)\)\s*;?\s*$/.exec(String(text));
    if (!match || !CALLABLE.hasOwnProperty(match[1])) return null;
    var source = match[2], args = [], at = 0;
    function skipBlanks() { while (at < source.length && /\s/.test(source[at])) at++; }
    skipBlanks();
    while (at < source.length) {
      var c = source[at];
      if (c === "'" || c === '"') {
        var value = "";
        at++;
        while (at < source.length && source[at] !== c) {
          var ch = source[at++];
          if (ch !== "\\") { value += ch; continue; }
          if (at >= source.length) return null;
          var e = source[at++];
          if (e === "u" && /^[0-9a-fA-F]{4}$/.test(source.substr(at, 4))) {
            value += String.fromCharCode(parseInt(source.substr(at, 4), 16));
            at += 4;
          } else if (e === "x" && /^[0-9a-fA-F]{2}$/.test(source.substr(at, 2))) {
            value += String.fromCharCode(parseInt(source.substr(at, 2), 16));
            at += 2;
          } else {
            value += { n: "\n", r: "\r", t: "\t", b: "\b", f: "\f", v: "\v", "0": "\0" }[e] || e;
          }
        }
        if (at >= source.length) return null;
        at++;
        args.push(value);
      } else {
        var number = /^-?\d+/.exec(source.substring(at));
        if (!number) return null;
        args.push(Number(number[0]));
        at += number[0].length;
      }
      skipBlanks();
      if (at < source.length) {
        if (source[at] !== ",") return null;
        at++;
        skipBlanks();
      }
    }
    return { name: match[1], args: args };
  }

  var api = { md5Hex: md5Hex, passwordDigest: passwordDigest, readCall: readCall };
  if (typeof module !== "undefined" && module.exports) {
    module.exports = api;
  }
  global.QorvDigest = api;

  if (typeof document === "undefined") {
    return;
  }

  /* ---- forms that send password digests ----
     A visible password field carries data-digest-into="<name>": the name
     of the hidden field that is posted. The visible field has no name, so
     the typed text is never sent, also not when the script fails early. */
  function digestForm(form) {
    var fields = form.querySelectorAll("input[data-digest-into]");
    for (var f = 0; f < fields.length; f++) {
      var target = form.querySelector("input[type=hidden][name='" +
                                      fields[f].getAttribute("data-digest-into") + "']");
      if (target) {
        target.value = passwordDigest(fields[f].value);
      }
    }
  }

  /* ---- tool tips ---- */

  var tips = null;
  var mouseX = 0, mouseY = 0;
  document.addEventListener("mousemove", function (e) {
    mouseX = e.pageX;
    mouseY = e.pageY;
    if (tips && tips.style.display !== "none") placeTips();
  });

  function placeTips() {
    var x = mouseX + 14, y = mouseY + 16;
    var right = window.scrollX + document.documentElement.clientWidth;
    if (x + tips.offsetWidth > right - 8) x = Math.max(8, right - tips.offsetWidth - 8);
    tips.style.left = x + "px";
    tips.style.top = y + "px";
  }

  /* The hint is HTML written by the server (escaped robot remarks, or a
     dictionary word's hint maintained by an administrator). */
  global.showTips = function (html) {
    if (!html) return;
    if (!tips) {
      tips = document.createElement("div");
      tips.id = "qorvTips";
      tips.setAttribute("role", "tooltip");
      document.body.appendChild(tips);
    }
    tips.innerHTML = html;
    tips.style.display = "block";
    placeTips();
  };

  global.hideTips = function () {
    if (tips) tips.style.display = "none";
  };

  /* ---- article view inside an answer ----
     The first click fetches the article fragment into the hidden element
     and shows it; later clicks show or hide it. Only same-site page
     addresses are fetched. */
  global.ToogleDivInnerHtml = function (divId, url) {
    var div = document.getElementById(divId);
    if (!div || typeof url !== "string" || /^[a-z][a-z0-9+.-]*:|^\/\//i.test(url)) return;
    var link = div.previousElementSibling;
    if (div.getAttribute("data-loaded") === "1") {
      var hidden = div.style.display === "none";
      div.style.display = hidden ? "block" : "none";
      if (link) link.classList.toggle("open", hidden);
      return;
    }
    div.style.display = "block";
    div.textContent = "\u2026";
    if (link) link.classList.add("open");
    fetch(url, { credentials: "same-origin" })
      .then(function (r) { return r.text(); })
      .then(function (html) {
        div.innerHTML = html;
        adoptEventAttributes(div);
        div.setAttribute("data-loaded", "1");
      })
      .catch(function (err) {
        div.textContent = String(err);
      });
  };

  /* ---- list pages: row selection ----
     refresh_controls(id) follows the check box "chk_sel_<id>": the row is
     marked, and the row's other inputs marked data-row="<id>" (such as the
     purview boxes of the users list) are enabled while it is selected, so
     that the browser posts them. */
  global.refresh_controls = function (id) {
    var box = document.getElementById("chk_sel_" + id);
    if (!box) return;
    var row = box.closest("tr");
    if (row) row.classList.toggle("STYLE_TR_SELECTED", box.checked);
    var inputs = document.querySelectorAll("[data-row='" + String(id).replace(/'/g, "") + "']");
    for (var n = 0; n < inputs.length; n++) {
      inputs[n].disabled = !box.checked;
    }
  };

  /* The event attributes of an element and of everything inside it become
     bound calls (see readCall). The server hands its HTML over with them
     renamed to data-qorv-on...; an event attribute that reaches the page
     as it is goes too, unrun. */
  var EVENTS = ["onmouseover", "onmouseout", "onclick"];
  var EVENT_SELECTOR = EVENTS.map(function (e) {
    return "[data-qorv-" + e + "],[" + e + "]";
  }).join(",");
  function adoptEventAttributes(root) {
    if (!root || !root.querySelectorAll) return;
    var elements = Array.prototype.slice.call(root.querySelectorAll(EVENT_SELECTOR));
    if (root.matches && root.matches(EVENT_SELECTOR)) elements.push(root);
    elements.forEach(function (element) {
      EVENTS.forEach(function (name) {
        var text = element.getAttribute("data-qorv-" + name);
        if (text === null) text = element.getAttribute(name);
        element.removeAttribute("data-qorv-" + name);
        element.removeAttribute(name);
        var call = text === null ? null : readCall(text);
        if (!call) return;
        element.addEventListener(name.substring(2), function () {
          global[call.name].apply(null, call.args);
        });
      });
    });
  }
  global.QorvAdoptEventAttributes = adoptEventAttributes;

  function selectAll(form, on) {
    var boxes = form.querySelectorAll("input[type=checkbox][id^='chk_sel_']");
    for (var n = 0; n < boxes.length; n++) {
      boxes[n].checked = on;
      global.refresh_controls(boxes[n].id.substring(8));
    }
  }
  global.select_all = function (button, on) {
    if (button && button.form) selectAll(button.form, on !== false);
  };

  document.addEventListener("DOMContentLoaded", function () {
    adoptEventAttributes(document.body);
    /* The site's own markup: select all, confirmations, row check boxes. */
    document.addEventListener("click", function (e) {
      var target = e.target.closest ? e.target.closest("[data-select-all],[data-confirm]") : null;
      if (!target) return;
      if (target.hasAttribute("data-select-all")) {
        global.select_all(target, target.getAttribute("data-select-all") !== "0");
      } else {
        var question = target.getAttribute("data-confirm") || target.textContent.trim() + "?";
        if (!window.confirm(question)) e.preventDefault();
      }
    });
    document.addEventListener("change", function (e) {
      if (e.target && e.target.hasAttribute && e.target.hasAttribute("data-refresh")) {
        global.refresh_controls(e.target.getAttribute("data-refresh"));
      }
    });
    var forms = document.querySelectorAll("form[data-digest]");
    for (var f = 0; f < forms.length; f++) {
      forms[f].addEventListener("submit", function () { digestForm(this); });
    }
    /* Buttons that lead somewhere carry data-href (message box, cancel). */
    var links = document.querySelectorAll("[data-href]");
    for (var l = 0; l < links.length; l++) {
      links[l].addEventListener("click", function (e) {
        e.preventDefault();
        window.location.href = this.getAttribute("data-href");
      });
    }
    var focus = document.body.getAttribute("data-focus");
    if (focus && document.getElementById(focus)) document.getElementById(focus).focus();
    /* The newest talk sits at the bottom of the conversation. */
    var talks = document.getElementById("talks");
    if (talks) talks.scrollTop = talks.scrollHeight;
    /* The question field takes the focus on wide screens only: on a phone
       it would open the keyboard over the conversation. */
    var ask = document.getElementById("txtAsk");
    if (ask && window.innerWidth > 720) ask.focus({ preventScroll: true });
  });
})(typeof window !== "undefined" ? window : globalThis);
