#include "webserver/pages/page_pieces.h"

#include <gtest/gtest.h>

#include "foundation/strings.h"

namespace {

TEST(PagePieces, DisarmEventAttributesRenamesOnlyTheTagsEventAttributes) {
  struct Case {
    const char16_t* html;
    const char16_t* disarmed;
  } cases[] = {
      // As the servers write them: robot icons, keyword tips, article links.
      {u"<img src=\"r.png\" onMouseOver=\"showTips('a&gt;b');\" onMouseOut=\"hideTips();\" />",
       u"<img src=\"r.png\" data-qorv-onMouseOver=\"showTips('a&gt;b');\" "
       u"data-qorv-onMouseOut=\"hideTips();\" />"},
      {u"<div class=\"STYLE_ARTICLE_LINK\" onclick=\"ToogleDivInnerHtml('idArticle_1','x');\">T</div>",
       u"<div class=\"STYLE_ARTICLE_LINK\" data-qorv-onclick=\"ToogleDivInnerHtml('idArticle_1','x');\">T</div>"},
      // Single quotes, no quotes, a '>' inside a value, several on one tag.
      {u"<a href='/' ONCLICK='go(\"x>y\")'>x</a>",
       u"<a href='/' data-qorv-ONCLICK='go(\"x>y\")'>x</a>"},
      {u"<img src=x onerror=alert(1)>", u"<img src=x data-qorv-onerror=alert(1)>"},
      {u"<p\nonload=\"a()\"\tonfocus='b()'>", u"<p\ndata-qorv-onload=\"a()\"\tdata-qorv-onfocus='b()'>"},
      // Not event attributes: names that only begin with "on" and no letter
      // after it, text outside tags, comments, closing tags.
      {u"<input name=\"one\" on=\"1\" on-x=\"2\">", u"<input name=\"one\" on=\"1\" on-x=\"2\">"},
      {u"Say onclick=\"x\" &lt;b onclick=1&gt;", u"Say onclick=\"x\" &lt;b onclick=1&gt;"},
      {u"<!-- <b onclick=\"x\"> --></b><", u"<!-- <b onclick=\"x\"> --></b><"},
      // A tag cut off at the end stays cut off.
      {u"<b onclick=\"x", u"<b data-qorv-onclick=\"x"},
      {u"", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DisarmEventAttributes(c.html), c.disarmed) << ToUtf8(c.html);
  }
}

}  // namespace
