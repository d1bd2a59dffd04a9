// The pages' script computes the password digest in the browser; the
// server compares what it sends with digests the C++ code made (the
// add-administrator dialog, the manager). Both must agree on every text.
// The script also reads, as data, the calls the servers write into event
// attributes (the pages run no inline script): it must read back exactly
// the texts the servers' script-string escaping wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/dll_knl.h"
#include "foundation/html_escape.h"
#include "foundation/strings.h"
#include "support/knl/qorvknl_exports.h"

namespace {

const std::u16string kStageDlls = FromUtf8(QORV_STAGE_DLLS_DIR);
const std::string kScript = std::string(QORV_STAGE_DIR) + "/TamselWWW/qorv.js";

// Runs the staged qorv.js in node on the passwords (given to it as UTF-16
// code units, so lone surrogates arrive as they are) and returns one digest
// per password.
// The lines node prints for the command (its standard error too).
std::vector<std::string> NodeLines(const std::string& command) {
  std::vector<std::string> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
      text.pop_back();
    }
    out.push_back(text);
  }
  pclose(pipe);
  return out;
}

std::vector<std::string> ScriptDigests(const std::vector<std::u16string>& passwords) {
  std::string units = "[";
  for (size_t i = 0; i < passwords.size(); ++i) {
    units += i ? ",[" : "[";
    for (size_t j = 0; j < passwords[i].size(); ++j) {
      units += (j ? "," : "") + std::to_string(static_cast<unsigned>(passwords[i][j]));
    }
    units += "]";
  }
  units += "]";
  const std::string command = "node -e 'const q = require(process.argv[1]); for (const u of " +
                              units +
                              ") console.log(q.passwordDigest(String.fromCharCode(...u)));' '" +
                              kScript + "' 2>&1";
  return NodeLines(command);
}

TEST(PasswordDigestScriptTest, ScriptAndServerGiveTheSameDigest) {
#ifndef QORV_HAS_QORVKNL
  GTEST_SKIP() << "the kernel library is not built in this tree";
#endif
  CQorvDllKnl knl;
  std::u16string error;
  ASSERT_TRUE(knl.LoadByName(kQorvKnlFileName, error, kStageDlls)) << ToUtf8(error);

  std::vector<std::u16string> passwords = {
      u"", u"abc", u"pässwörd1", u"问答系统密码", u"密码 with blanks & \"quotes\"",
      u"\U0001F511key",        // a surrogate pair counts two units
      u"pw\U00020BB7",         // a CJK character outside the BMP
      std::u16string(1, static_cast<char16_t>(0xD800)) + u"x",  // a lone surrogate
      std::u16string(200, u'z'),
  };
  // Lengths 0 to 15 give every pair of (n mod 3, n mod 5).
  for (int n = 0; n <= 15; ++n) {
    passwords.push_back(std::u16string(static_cast<size_t>(n), u'a'));
  }
  const std::vector<std::string> script = ScriptDigests(passwords);
  ASSERT_EQ(script.size(), passwords.size()) << (script.empty() ? "" : script[0]);
  for (size_t i = 0; i < passwords.size(); ++i) {
    const std::string expected = knl.PasswordDigest(passwords[i]);
    ASSERT_EQ(expected.size(), 32u);
    EXPECT_EQ(script[i], expected) << "password #" << i << " " << ToUtf8(passwords[i]);
  }
  // The known value: "1abcd4" for "abcd".
  EXPECT_EQ(knl.PasswordDigest(u"abcd"), "010cf75f669adf17777fe06aa507cdf6");
}

// The UTF-16 units of a text as decimals joined by ",", as the script
// side below prints an argument.
std::string Units(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    out += (i ? "," : "") + std::to_string(static_cast<unsigned>(text[i]));
  }
  return out;
}

// The attribute value a server writes for a call with text arguments (each
// escaped as a script string) is read back by the script as that call with
// the texts as they were; anything that is not such a call is refused.
TEST(PageScriptTest, EventAttributeCallsReadAsTheServerWritesThem) {
  struct Case {
    std::u16string attribute;  // the call as the attribute holds it
    std::string read;          // name ":" arguments (units) joined by "|", or "null"
  };
  std::vector<Case> cases;
  for (const std::u16string& text :
       {std::u16string(u"plain"), std::u16string(u"<b>bold</b> & 'single' \"double\" \\ back"),
        std::u16string(u"line\r\nbreak\ttab"), std::u16string(u"中文提示"),
        std::u16string(u"\u2028\u2029"), std::u16string(u"</script><script>alert(1)</script>")}) {
    cases.push_back({u"showTips('" + QorvJsStringEscape(text) + u"');", "showTips:" + Units(text)});
  }
  cases.push_back({u"ToogleDivInnerHtml('idArticle_3','" +
                       QorvJsStringEscape(u"GetArticle.html?id=7&x=1") + u"');",
                   "ToogleDivInnerHtml:" + Units(u"idArticle_3") + "|" +
                       Units(u"GetArticle.html?id=7&x=1")});
  cases.push_back({u"refresh_controls(12)", "refresh_controls:12"});
  cases.push_back({u"hideTips();", "hideTips:"});
  for (const char16_t* refused : {u"alert(1)", u"showTips('a'+alert(1))", u"showTips('open",
                                  u"this.className='x';"}) {
    cases.push_back({refused, "null"});
  }
  std::string calls = "[";
  for (size_t i = 0; i < cases.size(); ++i) {
    calls += (i ? ",[" : "[") + Units(cases[i].attribute) + "]";
  }
  calls += "]";
  const std::string command =
      "node -e 'const q = require(process.argv[1]); for (const u of " + calls +
      ") { const c = q.readCall(String.fromCharCode(...u)); console.log(c === null ? \"null\" : "
      "c.name + \":\" + c.args.map(a => typeof a === \"string\" ? a.split(\"\").map(x => "
      "x.charCodeAt(0)).join(\",\") : String(a)).join(\"|\")); }' '" +
      kScript + "' 2>&1";
  const std::vector<std::string> lines = NodeLines(command);
  ASSERT_EQ(lines.size(), cases.size()) << (lines.empty() ? "" : lines[0]);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], cases[i].read) << ToUtf8(cases[i].attribute);
  }
}

}  // namespace
