#include "webserver/http/web_form_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "webserver/http/web_session.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int ModeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// A session's token is its id's keyed hash: the site tells it from the
// token of any other id, from a token it did not make, and from one made
// under another key.
TEST(WebFormKeyTest, ATokenProvesOnlyItsOwnIdUnderItsKey) {
  CQorvWebSessionData session;
  ASSERT_TRUE(session.NewId());
  CQorvWebSessionData other;
  ASSERT_TRUE(other.NewId());
  const std::u16string id = session.GetIdText();
  std::u16string token;
  session.GetToken(token);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(ToUtf8(token).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(QorvIsFormTokenOf(id, token));
  std::u16string otherToken;
  other.GetToken(otherToken);
  std::u16string firstFlipped = token;
  firstFlipped[0] = firstFlipped[0] == u'a' ? u'b' : u'a';
  std::u16string lastFlipped = token;
  lastFlipped[31] = lastFlipped[31] == u'a' ? u'b' : u'a';
  std::u16string upper = token;
  for (char16_t& c : upper) c = (c >= u'a' && c <= u'f') ? static_cast<char16_t>(c - 32) : c;
  const struct {
    const char* what;
    std::u16string id;
    std::u16string token;
  } refused[] = {
      {"another session's token", id, otherToken},
      {"the first character changed", id, firstFlipped},
      {"the last character changed", id, lastFlipped},
      {"upper case", id, upper},
      {"cut short", id, token.substr(1)},
      {"one more character", id, token + u"0"},
      {"empty", id, u""},
      {"no id", u"", token},
      {"the token as the id", token, id},
  };
  for (const auto& c : refused) {
    if (c.token == token && c.id == id) continue;  // upper of a digit-only token
    EXPECT_FALSE(QorvIsFormTokenOf(c.id, c.token)) << c.what;
  }
  QorvResetFormKeyForTest();
  EXPECT_FALSE(QorvIsFormTokenOf(id, token)) << "a token made under another key";
  std::string remade;
  ASSERT_TRUE(QorvFormTokenOf(ToUtf8(id), remade));
  EXPECT_NE(FromUtf8(remade), token);
  EXPECT_FALSE(QorvFormTokenOf("", remade));
  EXPECT_TRUE(remade.empty());
}

// The key file: made owner-only at the first start and taken again at the
// next, so that a token made before a restart still proves its id; one that
// others may read, that holds no key, or that is a link, is replaced by a
// new key (the link's target untouched); one that cannot be written leaves
// the process with a key of its own.
TEST(WebFormKeyTest, TheKeyFileOutlivesARestartAndIsReplacedWhenUnfit) {
  TestTempFolder folder;
  ASSERT_TRUE(folder.IsValid());
  const std::string path = folder.Path() + "/" + ToUtf8(kQorvFormKeyFileName);
  std::u16string note;
  ASSERT_TRUE(QorvUseFormKeyFile(FromUtf8(path), note)) << ToUtf8(note);
  EXPECT_NE(note.find(u"A new form key was written"), std::u16string::npos) << ToUtf8(note);
  EXPECT_EQ(ModeOf(path), 0600);
  const std::string kept = ReadAll(path);
  ASSERT_EQ(kept.size(), 65u);
  EXPECT_EQ(kept.substr(0, 64).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(kept.back(), '\n');
  EXPECT_EQ(note.find(FromUtf8(kept.substr(0, 64))), std::u16string::npos);
  std::string token;
  ASSERT_TRUE(QorvFormTokenOf("0123456789abcdef0123456789abcdef", token));
  const std::u16string id = u"0123456789abcdef0123456789abcdef";

  // The next start: another key in memory until the file is read.
  QorvResetFormKeyForTest();
  EXPECT_FALSE(QorvIsFormTokenOf(id, FromUtf8(token)));
  ASSERT_TRUE(QorvUseFormKeyFile(FromUtf8(path), note));
  EXPECT_TRUE(note.empty()) << ToUtf8(note);
  EXPECT_TRUE(QorvIsFormTokenOf(id, FromUtf8(token)));
  EXPECT_EQ(ReadAll(path), kept);

  const std::string target = folder.Path() + "/elsewhere.txt";
  std::ofstream(target) << kept;
  chmod(target.c_str(), 0600);
  const struct {
    const char* what;
    std::function<void()> spoil;
  } unfit[] = {
      {"readable by the group", [&] { chmod(path.c_str(), 0640); }},
      {"writable by others", [&] { chmod(path.c_str(), 0602); }},
      {"not hexadecimal", [&] {
         std::ofstream(path, std::ios::trunc) << std::string(64, 'g') << "\n";
         chmod(path.c_str(), 0600);
       }},
      {"too short", [&] {
         std::ofstream(path, std::ios::trunc) << kept.substr(0, 63);
         chmod(path.c_str(), 0600);
       }},
      {"a link to a file holding a key", [&] {
         fs::remove(path);
         fs::create_symlink(target, path);
       }},
  };
  for (const auto& c : unfit) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(QorvUseFormKeyFile(FromUtf8(path), note));  // a key that the tests know
    ASSERT_TRUE(QorvFormTokenOf("0123456789abcdef0123456789abcdef", token));
    const std::string before = ReadAll(path);
    c.spoil();
    ASSERT_TRUE(QorvUseFormKeyFile(FromUtf8(path), note));
    EXPECT_NE(note.find(u"a new key replaces it"), std::u16string::npos) << ToUtf8(note);
    EXPECT_EQ(ModeOf(path), 0600);
    EXPECT_NE(ReadAll(path), before);
    EXPECT_FALSE(QorvIsFormTokenOf(id, FromUtf8(token)));
  }
  EXPECT_EQ(ReadAll(target), kept);

  // A folder that is not there: the key is the process's own.
  const std::string nowhere = folder.Path() + "/missing/" + ToUtf8(kQorvFormKeyFileName);
  EXPECT_FALSE(QorvUseFormKeyFile(FromUtf8(nowhere), note));
  EXPECT_NE(note.find(u"could not be written"), std::u16string::npos) << ToUtf8(note);
  EXPECT_FALSE(fs::exists(nowhere));
  std::string own;
  EXPECT_TRUE(QorvFormTokenOf("0123456789abcdef0123456789abcdef", own));
  EXPECT_TRUE(QorvIsFormTokenOf(id, FromUtf8(own)));
}

}  // namespace
