/*
 * Checks that UrlEncodeParam goes through g_QorvLibraryHooks.UrlEncode. With no encoder installed,
 * or when the encoder returns false after writing partial text, the result is empty. Otherwise it
 * is the encoder's text, and the out form replaces stale content.
 */
#include "foundation/library_hooks.h"

#include <gtest/gtest.h>

#include "foundation/test_item_support.h"

namespace {

bool EncodeBlankAsPlus(const std::u16string& text, std::u16string& out) {
  out.clear();
  for (char16_t c : text) {
    out += c == u' ' ? u'+' : c;
  }
  return true;
}

bool FailingEncoder(const std::u16string&, std::u16string& out) {
  out = u"partial";
  return false;
}

TEST(UrlEncodeParam, ThroughTheHttpLibraryOrEmpty) {
  ScopedLibraryHooks hooks;
  EXPECT_EQ(UrlEncodeParam(u"a b"), u"");

  g_QorvLibraryHooks.UrlEncode = EncodeBlankAsPlus;
  EXPECT_EQ(UrlEncodeParam(u"a b"), u"a+b");
  std::u16string out = u"stale";
  UrlEncodeParam(u"", out);
  EXPECT_EQ(out, u"");

  g_QorvLibraryHooks.UrlEncode = FailingEncoder;
  EXPECT_EQ(UrlEncodeParam(u"a b"), u"");
}

}  // namespace
