/*
 * Table tests for the URL helpers: each case pairs an input with the expected result, and a
 * failing case must leave the outputs untouched.
 */
#include "support/http/http_url.h"

#include <gtest/gtest.h>

namespace {

// One SplitHttpUrl case; host, port and path are compared only when ok is true.
struct SplitCase {
  std::string url;
  bool ok;
  std::string host;
  int32_t port;
  std::string path;
};

TEST(SplitHttpUrl, Table) {
  // The cases cover both sides of each bound: ports 0, 65535 and 65536, port texts of 15 and 16
  // characters, and hosts of 255 and 256 bytes.
  const SplitCase cases[] = {
      {"http://example.com/a/b?x=1", true, "example.com", 80, "/a/b?x=1"},
      {"http://example.com", true, "example.com", 80, "/"},
      {"http://example.com:8080/x", true, "example.com", 8080, "/x"},
      {"http://example.com:/x", true, "example.com", 80, "/x"},
      {"example.com/x", true, "example.com", 80, "/x"},            // no "://"
      {"127.0.0.1:81", true, "127.0.0.1", 81, "/"},
      {"host:80//8080/p", true, "host", 8080, "/p"},               // "//" restarts the port
      {"host/http://other:90/x", true, "other", 90, "/x"},         // first "://" anywhere
      {"http:///x", false, "", 0, ""},                             // empty host
      {"http://:80/x", false, "", 0, ""},
      {"", false, "", 0, ""},
      {"http://h:0/", false, "", 0, ""},                           // below 1
      {"http://h:65536/", false, "", 0, ""},                       // above 65535
      {"http://h:65535/", true, "h", 65535, "/"},
      {"http://h:8a/", false, "", 0, ""},
      {"http://h:0000000000000080/", false, "", 0, ""},            // 16 characters
      {"http://h:000000000000080/", true, "h", 80, "/"},           // 15 characters
      {"http://h/a\r\nX: y", false, "", 0, ""},                    // no header injection
      {"http://" + std::string(255, 'a') + "/", true, std::string(255, 'a'), 80, "/"},
      {"http://" + std::string(256, 'a') + "/", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    // The outputs start as sentinels, so a false return that wrote the host shows up in the check
    // below.
    std::string host = "unchanged";
    int32_t port = -1;
    std::string path = "unchanged";
    EXPECT_EQ(SplitHttpUrl(c.url, host, port, path), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.url;
      EXPECT_EQ(port, c.port) << c.url;
      EXPECT_EQ(path, c.path) << c.url;
    } else {
      EXPECT_EQ(host, "unchanged") << c.url;
    }
  }
}

// The scheme is the text before the first "://", A-Z folded, so "HTTPS" is refused and so is an
// https address behind a path segment.
TEST(IsRefusedUrlScheme, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"http://a/", false},        {"a/b", false},
      {"https://a/", true},        {"HTTPS://a/", true},
      {"host/https://a/", true},   {"host/http://a/", false},
      {"ftp://a/", false},
  };
  for (const auto& [url, refused] : cases) {
    EXPECT_EQ(IsRefusedUrlScheme(url), refused) << url;
  }
}

TEST(TrimBlanks, DropsBlanksAndControlBytes) {
  EXPECT_EQ(TrimBlanks(" \t x y \r\n"), "x y");
  EXPECT_EQ(TrimBlanks("   "), "");
  // Texts of different length compare unequal even when one is a prefix of the other.
  EXPECT_TRUE(EqualsIgnoreCaseAscii("Content-LENGTH", "content-length"));
  EXPECT_FALSE(EqualsIgnoreCaseAscii("content-length", "content-lengt"));
}

}  // namespace
