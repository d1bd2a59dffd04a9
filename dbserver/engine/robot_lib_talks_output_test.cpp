/*
 * Tests how the engine turns talks and text into what a page shows. Code answers and article-list
 * answers become content-items documents. Dictionary words get underlines, hint spans and links,
 * and <%name%> variables expand to time-of-day phrases, user names, contact cards, options, a help
 * list and plugin values. The fixture replaces the library's URL-encode hook with an identity
 * function and resets robot options around each test, so expected addresses can be written
 * literally. Helpers reduce each result to a string, with "(unchanged)" for a conversion that
 * reported no change, or to content items copied out of the document.
 */
#include <gtest/gtest.h>

#include "dbserver/engine/engine_test_support.h"
#include "dbserver/storage/robot_additions.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "serverlist/robot_options.h"

namespace {

// Copies the text unchanged and always reports success, so a link such as
// "Index.html?robot=robbie" shows in the output exactly as the name was given.
bool PlainUrlEncode(const std::u16string& text, std::u16string& out) {
  out = text;
  return true;
}

class TalkOutputTest : public EngineTest {
protected:
  // The hook is saved before it is replaced so TearDown can put it back, and both happen before
  // InitEngine, so any encoding the engine does from then on goes through PlainUrlEncode.
  void SetUp() override {
    EngineTest::SetUp();
    RobotOptionsStart();
    g_RobotOptions->Set(COptionItem());
    savedEncode = g_QorvLibraryHooks.UrlEncode;
    g_QorvLibraryHooks.UrlEncode = PlainUrlEncode;
    InitEngine();
  }
  // Restores the saved hook and empties the options again, so a change such as the one in
  // SystemVariables does not reach the next test; the base teardown runs only after these globals
  // are back.
  void TearDown() override {
    g_QorvLibraryHooks.UrlEncode = savedEncode;
    g_RobotOptions->Set(COptionItem());
    EngineTest::TearDown();
  }

  // Adds a user through the engine and returns the id the item holds after the add. A failed add
  // is an EXPECT failure, so the test continues. The purview string "$RBT;" is what the tests give
  // every robot user.
  int64_t AddUser(const std::u16string& name, const std::u16string& purviews,
                  const std::u16string& nickname = u"", const std::u16string& tel = u"") {
    CUserItem user;
    user.SetUsername(name);
    user.SetNickname(nickname);
    user.SetTel(tel);
    user.SetPassword(u"0123456789abcdef0123456789abcdef");
    user.SetStringPurviews(purviews);
    std::u16string err;
    EXPECT_TRUE(engine->AddUser(user, err)) << ToUtf8(err);
    return user.GetId();
  }

  // A word with an empty hint and an empty url is only underlined, as the MarkupOfDictionaryWords
  // cases show; the ASSERT ends only this helper on failure, not the calling test.
  void AddDictionaryWord(const std::u16string& text, const std::u16string& hint,
                         const std::u16string& url) {
    CQorvWordItem word;
    word.SetWord(text);
    word.SetHint(hint);
    word.SetUrl(url);
    bool duplicated = false;
    std::u16string err;
    ASSERT_TRUE(engine->AddWord(word, duplicated, err)) << ToUtf8(err);
  }

  // Returns the literal "(unchanged)" when the engine reports no change, so a test can tell
  // "nothing done" apart from an output that happens to equal the input.
  std::u16string Markup(bool keep, const std::u16string& text) {
    bool changed = false;
    std::u16string out;
    engine->MarkupKeywords(keep, text, changed, out);
    return changed ? out : u"(unchanged)";
  }

  // Without a reader the overload that takes none is used; the contact-card cases show that this
  // call reveals the to-user's card in full.
  std::u16string Convert(bool markup, bool variables, const std::u16string& text, int64_t from,
                         int64_t to, const CRobotReader* reader = nullptr) {
    bool changed = false;
    std::u16string out;
    if (reader != nullptr) {
      engine->ConvertHtmlText(markup, variables, text, from, to, out, changed, *reader);
    } else {
      engine->ConvertHtmlText(markup, variables, text, from, to, out, changed);
    }
    return changed ? out : u"(unchanged)";
  }

  // Each item is copied by value before FreeContentItemArray releases the array the reader filled,
  // so the returned vector owns its items. A parse or read failure is an EXPECT failure, and the
  // vector then holds whatever was read.
  static std::vector<CContentItem> Items(const std::u16string& xml) {
    CQorvContentItemsEx document;
    EXPECT_TRUE(document.SetXmlText(xml)) << ToUtf8(xml);
    CContentItemArray items;
    std::u16string err;
    EXPECT_TRUE(document.ReadItemArray(items, err));
    std::vector<CContentItem> out;
    for (const CContentItem* item : items) {
      out.push_back(*item);
    }
    FreeContentItemArray(items);
    return out;
  }

  // Null until SetUp saves the library's hook; TearDown writes it back.
  bool (*savedEncode)(const std::u16string&, std::u16string&) = nullptr;
};

TEST_F(TalkOutputTest, CodeAnswersBecomeItems) {
  const int64_t robot = AddUser(u"robbie", u"$RBT;");
  struct Case {
    std::u16string content;
    int64_t contentType;
    int32_t firstType;
    std::u16string lastText;
  };
  // Known "$" codes become fixed sentences. An unknown code such as "$SOMETHING" comes out as its
  // own text, and content type 1 passes HTML through as an html item. "$ASK_SELECT_ROBOT" is the
  // only code whose first item is html.
  const Case cases[] = {
      {u"$NO_ANSWER", 0, CContentItem::kText,
       u"Sorry,I can't answer what you said yet,I will learn about it later."},
      {u"$MUST_LOGIN", 0, CContentItem::kText,
       u"Please login then ask question,if haven't account please register one."},
      {u"$REPLICATED_QUESTION", 0, CContentItem::kText,
       u"You already asked the question just now."},
      {u"$ASK_SELECT_ROBOT", 0, CContentItem::kHtml, u"Please select the robot to ask question."},
      {u"$SOMETHING", 0, CContentItem::kText, u"$SOMETHING"},
      {u"<i>raw</i>", 1, CContentItem::kHtml, u"<i>raw</i>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.content));
    CTalkItem talk;
    talk.SetFromId(robot);
    talk.SetAnswerType(kAnswerTypeCode);
    talk.SetContentType(c.contentType);
    talk.SetContent(c.content);
    std::u16string err;
    ASSERT_TRUE(engine->ConvertTalkForOutput(talk, err, -1)) << ToUtf8(err);
    auto items = Items(talk.GetContent());
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(c.firstType, items.front().type);
    EXPECT_EQ(c.lastText, items.back().text);
    // The address carries the robot's username; because of the identity encode hook it appears
    // literally.
    if (c.content == u"$ASK_SELECT_ROBOT") {
      EXPECT_NE(std::u16string::npos, items.front().text.find(u"Index.html?robot=robbie"));
    }
  }
  // Neither a list nor a code answer: unchanged.
  CTalkItem question;
  question.SetAnswerType(kAnswerTypeQuestion);
  question.SetContent(u"$NO_ANSWER");
  std::u16string err;
  // The conversion still succeeds, and the content stays the raw string rather than becoming a
  // document.
  ASSERT_TRUE(engine->ConvertTalkForOutput(question, err, -1));
  EXPECT_EQ(u"$NO_ANSWER", question.GetContent());
}

TEST_F(TalkOutputTest, ListAnswersBecomeLinksWithExactAddresses) {
  const int64_t robot = AddUser(u"robbie", u"$RBT;");
  const int64_t a = AddArticle(u"Reset password", u"Use the reset page.");
  const int64_t b = AddArticle(u"Change password", u"Use the profile page.");
  CTalkItem talk;
  talk.SetFromId(robot);
  // The to id -1 is carried into every article address as "&to_user_id=-1".
  talk.SetToId(-1);
  talk.SetAnswerType(kAnswerTypeArticleList);
  talk.SetContent(u"password");
  std::u16string err;
  ASSERT_TRUE(engine->ConvertTalkForOutput(talk, err, -1)) << ToUtf8(err);
  auto items = Items(talk.GetContent());
  ASSERT_EQ(2u, items.size());
  // A set is used because the order of the two found articles is not checked.
  std::set<std::u16string> links;
  for (const CContentItem& item : items) {
    EXPECT_EQ(CContentItem::kLink, item.type);
    links.insert(item.title + u" " + item.text);
  }
  // Each entry is the title, a space and the address. For example, robot id 7 and article id 3
  // give "GetArticle.html?id=3&from_user_id=7&to_user_id=-1".
  const std::u16string users =
      u"&from_user_id=" + FromUtf8(std::to_string(robot)) + u"&to_user_id=-1";
  EXPECT_EQ((std::set<std::u16string>{
                u"Reset password GetArticle.html?id=" + FromUtf8(std::to_string(a)) + users,
                u"Change password GetArticle.html?id=" + FromUtf8(std::to_string(b)) + users}),
            links);

  // A question that no longer finds articles.
  talk.SetContent(u"zzqqxx");
  // The same talk is converted again from new raw content; when the search finds no article, the
  // answer is a single text item with a fixed sentence.
  ASSERT_TRUE(engine->ConvertTalkForOutput(talk, err, -1)) << ToUtf8(err);
  items = Items(talk.GetContent());
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ(CContentItem::kText, items[0].type);
  EXPECT_EQ(u"No proper answer for your question.", items[0].text);
}

TEST_F(TalkOutputTest, MarkupOfDictionaryWords) {
  AddDictionaryWord(u"pass", u"", u"");
  AddDictionaryWord(u"password", u"Your secret", u"");
  AddDictionaryWord(u"login", u"", u"https://example.test/login?a=1&b=\"2\"");
  AddDictionaryWord(u"evil", u"", u"javascript:alert(1)");
  AddDictionaryWord(u"help", u"Read <b>this</b>", u"/help.html");
  struct Case {
    bool keep;
    std::u16string text;
    std::u16string expected;
  };
  const Case cases[] = {
      // The longest word wins; a word with neither hint nor link is underlined.
      {false, u"password pass",
       u"<span onMouseOver=\"showTips('Your\\u0026nbsp;secret');\" onMouseOut=\"hideTips();\">"
       u"<u>password</u></span> <u>pass</u>"},
      // Line breaks: CR LF and LF become "<br />" unless kept; a lone CR stays.
      {false, u"a\r\nb\nc\rd", u"a<br />b<br />c\rd"},
      {true, u"a\r\nb\nc", u"a\r\nb\nc"},
      // A link is attribute-encoded; a non-web scheme is no link.
      {false, u"login",
       u"<a href=\"https://example.test/login?a=1&amp;b=&quot;2&quot;\" target=\"_blank\">"
       u"login</a>"},
      {false, u"evil", u"<u>evil</u>"},
      {false, u"nothing here", u"(unchanged)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.text));
    EXPECT_EQ(c.expected, Markup(c.keep, c.text));
  }
  // Hint and link together; the hint keeps only its harmless tags.
  const std::u16string help = Markup(false, u"help");
  EXPECT_NE(std::u16string::npos, help.find(u"<a href=\"/help.html\" target=\"_blank\">help</a>"));
  // The span begins the output at position 0, so it wraps the link; the hint's bold tag does not
  // survive.
  EXPECT_EQ(0u, help.find(u"<span onMouseOver=\"showTips('"));
  EXPECT_EQ(std::u16string::npos, help.find(u"<b>"));
}

TEST_F(TalkOutputTest, HtmlTextVariablesAndMarkup) {
  AddDictionaryWord(u"password", u"", u"");
  const int64_t robot = AddUser(u"robbie", u"$RBT;", u"Robbie", u"555-ROBOT");
  // The visitor's nickname holds HTML, so every expected value made from it appears
  // entity-escaped.
  const int64_t visitor = AddUser(u"visitor", u"", u"<b>Vis</b>", u"555-1234");
  const int64_t other = AddUser(u"other", u"", u"Other", u"555-9999");
  // Time of day is in seconds since midnight: 12*3600+59*60 is 12:59, which SystemVariables maps
  // to "Good noon."
  engine->SetTimeOfDay(12 * 3600 + 59 * 60);

  // A word inside a link's text is not marked; one after it is.
  EXPECT_EQ(u"<a href=\"x\">password</a> <u>password</u>",
            Convert(true, false, u"<a href=\"x\">password</a> password", robot, visitor));
  // Variables on, markup off: values as encoded text, unknown names kept.
  EXPECT_EQ(u"<p>Good noon. &lt;b&gt;Vis&lt;/b&gt; from Robbie <%no_such%></p>",
            Convert(false, true, u"<p><%hello%> <%talk_to_user%> from <%talk_from_user%> "
                                 u"<%no_such%></p>",
                    robot, visitor));
  // A value made from a variable is marked up like any text.
  AddDictionaryWord(u"noon", u"", u"");
  // The greeting expands first and markup then finds "noon" inside it, so variables are expanded
  // before keywords are marked.
  EXPECT_EQ(u"<p>Good <u>noon</u>.</p>", Convert(true, true, u"<p><%hello%></p>", robot, visitor));
  // Variables off: nothing expands.
  EXPECT_EQ(u"(unchanged)", Convert(false, false, u"<%hello%>", robot, visitor));
  // Empty text is reported as no change even with both flags on.
  EXPECT_EQ(u"(unchanged)", Convert(true, true, u"", robot, visitor));

  // Contact cards: the reader's own and a robot's expand, another user's
  // shows the name only, unless the reader may see every contact.
  const std::u16string card = u"<%talk_to_user_info%>";
  // With no reader, the to-user's card includes that user's tel.
  EXPECT_NE(std::u16string::npos, Convert(false, true, card, robot, visitor).find(u"555-1234"));
  // The stranger is neither side of the talk, so it gets only the visitor's escaped nickname,
  // while the robot's card on the from side still shows its tel.
  CRobotReader stranger;
  stranger.userId = other;
  EXPECT_EQ(u"&lt;b&gt;Vis&lt;/b&gt;", Convert(false, true, card, robot, visitor, &stranger));
  EXPECT_NE(std::u16string::npos,
            Convert(false, true, u"<%talk_from_user_info%>", robot, visitor, &stranger)
                .find(u"555-ROBOT"));
  // Only seesAllContacts is set, and that alone is enough for the full card.
  CRobotReader admin;
  admin.seesAllContacts = true;
  EXPECT_NE(std::u16string::npos,
            Convert(false, true, card, robot, visitor, &admin).find(u"555-1234"));
  // Multi-line values keep their lines.
  EXPECT_NE(std::u16string::npos,
            Convert(false, true, card, robot, visitor).find(u"My contact info:<br />Name:"));
}

TEST_F(TalkOutputTest, PluginVariable) {
  CQorvLocale locale;
  locale.SetDefaultLanguage(u"enu");
  // The manager loads from the test plugins directory with a locale whose default language is
  // "enu", and the engine takes ownership through the move.
  auto plugins = std::make_unique<CRobotPluginManager>(FromUtf8(QORV_TEST_PLUGINS_DIR));
  plugins->SetLocale(&locale);
  engine->SetPluginManager(std::move(plugins));
  // "<%name@module%>" asks that plugin for the value, and here the value includes the locale's
  // language.
  EXPECT_EQ(u"<i>Hello, enu</i>", Convert(false, true, u"<i><%hello@testplug.so%></i>", -1, -1));
  // A name the plugin does not know leaves the whole conversion unchanged.
  EXPECT_EQ(u"(unchanged)", Convert(false, true, u"<%unknown@testplug.so%>", -1, -1));
  // The loaded plugins are released at the end of the test, before the fixture tears the engine
  // down.
  engine->GetPluginManager().FreeAll();
}

TEST_F(TalkOutputTest, SystemVariables) {
  struct TimeCase {
    int32_t minutes;
    const char16_t* name;
    const char16_t* value;
  };
  // The greeting switches at 05:00, 09:00, 13:00 and 18:00, with 04:59 still counted as evening.
  // The dinner question gives one phrase up to 07:30, another for 07:31 to 07:45, and then changes
  // again at 10:00, 16:00, 18:30 and 18:31.
  const TimeCase times[] = {
      {4 * 60 + 59, u"hello", u"Good evening."},
      {5 * 60, u"hello", u"Good mornning."},
      {9 * 60, u"hello", u"Good mornning,its forenoon."},
      {12 * 60 + 59, u"hello", u"Good noon."},
      {13 * 60, u"hello", u"Good afternoon."},
      {18 * 60, u"hello", u"Good evening."},
      {7 * 60 + 30, u"ask_have_you_had_your_dinner", u"Its not breakfast time,its early yet."},
      {7 * 60 + 31, u"ask_have_you_had_your_dinner",
       u"It will be breakfast time after wait a minute."},
      {7 * 60 + 45, u"ask_have_you_had_your_dinner",
       u"It will be breakfast time after wait a minute."},
      {10 * 60, u"ask_have_you_had_your_dinner", u"Its already past breakfast time."},
      {16 * 60, u"ask_have_you_had_your_dinner",
       u"It already past lunch time,but to have supper is too early."},
      {18 * 60 + 30, u"ask_have_you_had_your_dinner", u"Its supper time now."},
      {18 * 60 + 31, u"ask_have_you_had_your_dinner", u"Its already evening now."},
  };
  for (const TimeCase& c : times) {
    SCOPED_TRACE(c.minutes);
    // The table holds minutes, and the engine's clock takes seconds.
    engine->SetTimeOfDay(c.minutes * 60);
    std::u16string value;
    ASSERT_TRUE(engine->SystemVariable(c.name, value, -1, -1));
    EXPECT_EQ(c.value, value);
  }
  // 07:30 and half a minute is past the line that ends at 07:30.
  engine->SetTimeOfDay((7 * 60 + 30) * 60 + 30);
  std::u16string value;
  ASSERT_TRUE(engine->SystemVariable(u"ask_have_you_had_your_dinner", value, -1, -1));
  EXPECT_EQ(u"It will be breakfast time after wait a minute.", value);

  // With to id -1 the to-user is "guest".
  ASSERT_TRUE(engine->SystemVariable(u"talk_to_user", value, -1, -1));
  EXPECT_EQ(u"guest", value);
  // Id 424242 was never added; the value is only checked to be non-empty text wrapped in double
  // quotes.
  ASSERT_TRUE(engine->SystemVariable(u"talk_from_user", value, 424242, -1));
  EXPECT_EQ(u'"', value.front());
  EXPECT_EQ(u'"', value.back());
  EXPECT_GT(value.size(), 2u);

  // Options are set directly in the global; company_info gives six labelled fields joined by CR
  // LF, leaves unset fields blank and takes the company name from Name.
  COptionItem options;
  options.SetName(u"Qorv");
  options.SetEmail(u"a@b.test");
  g_RobotOptions->Set(options);
  ASSERT_TRUE(engine->SystemVariable(u"company_info", value, -1, -1));
  EXPECT_EQ(u"Company Name:Qorv\r\nCompany Addr:\r\nCompany Tel:\r\nCompany Mobile:\r\n"
            u"Company Homepage:\r\nCompany Email:a@b.test",
            value);
  ASSERT_TRUE(engine->SystemVariable(u"help", value, -1, -1));
  EXPECT_EQ(0u, value.find(u"System variables list:\r\nhelp\r\nhello\r\n"));
  // The name searched for is 21 characters long, so this check puts it at the very end of the list
  // with nothing after it.
  EXPECT_EQ(value.size() - 21, value.rfind(u"getlunar@plugwell.dll"));
  // Variable names are case-sensitive: "Hello" is not found and the call returns false.
  EXPECT_FALSE(engine->SystemVariable(u"Hello", value, -1, -1));
}

TEST_F(TalkOutputTest, ConvertKeywordsTouchesTextItemsOnly) {
  AddDictionaryWord(u"password", u"", u"");
  CQorvContentItemsEx document;
  ASSERT_TRUE(document.AddTitleItem(u"password"));
  ASSERT_TRUE(document.AddTextItem(u"your password"));
  ASSERT_TRUE(document.AddLinkItem(u"password", u"GetArticle.html?id=1"));
  std::u16string xml;
  ASSERT_TRUE(document.GetXmlText(xml));
  CTalkItem talk;
  talk.SetContentType(kContentTypeItems);
  talk.SetContent(xml);
  std::u16string err;
  // Only the text item is marked; the title item and the link item keep their plain text.
  ASSERT_TRUE(engine->ConvertKeywords(true, false, talk, err)) << ToUtf8(err);
  auto items = Items(talk.GetContent());
  ASSERT_EQ(3u, items.size());
  EXPECT_EQ(u"password", items[0].title);
  EXPECT_EQ(u"your <u>password</u>", items[1].text);
  EXPECT_EQ(u"password", items[2].title);
  EXPECT_EQ(u"GetArticle.html?id=1", items[2].text);
  // No content-items document: unchanged, no failure.
  CTalkItem plain;
  plain.SetContent(u"plain password");
  ASSERT_TRUE(engine->ConvertKeywords(true, false, plain, err));
  EXPECT_EQ(u"plain password", plain.GetContent());
}

// The talks a page shows are converted on every view and the engine keeps
// what the markup made of each content: every change of the dictionary must
// show in the next conversion of the same content, however often it was
// converted before.
TEST_F(TalkOutputTest, ConvertKeywordsFollowsEveryChangeOfTheDictionary) {
  CQorvContentItemsEx document;
  ASSERT_TRUE(document.AddTextItem(u"your password and login"));
  std::u16string xml;
  ASSERT_TRUE(document.GetXmlText(xml));
  // The text item of the content as a page shows it now, converted twice
  // (the second from what the engine kept), both the same.
  auto shown = [&]() {
    std::u16string texts[2];
    for (std::u16string& text : texts) {
      CTalkItem talk;
      talk.SetContentType(kContentTypeItems);
      talk.SetContent(xml);
      std::u16string err;
      EXPECT_TRUE(engine->ConvertKeywords(true, false, talk, err)) << ToUtf8(err);
      auto items = Items(talk.GetContent());
      // "(items)" stands for any item count other than one, so a wrong shape fails the comparison
      // visibly.
      text = items.size() == 1 ? items[0].text : u"(items)";
    }
    EXPECT_EQ(texts[0], texts[1]);
    return texts[1];
  };
  // Fetches the stored word with its id, so its fields can be edited and passed back to
  // UpdateWord.
  auto word = [&](const std::u16string& text) {
    CQorvWordItem found;
    EXPECT_TRUE(engine->FindDictionaryWord(text, found)) << ToUtf8(text);
    return found;
  };
  std::u16string err;
  // Before any word is added, nothing is marked.
  EXPECT_EQ(u"your password and login", shown());
  AddDictionaryWord(u"password", u"", u"");
  EXPECT_EQ(u"your <u>password</u> and login", shown());
  // A new hint of the same word.
  CQorvWordItem hinted = word(u"password");
  hinted.SetHint(u"secret");
  ASSERT_TRUE(engine->UpdateWord(hinted, err)) << ToUtf8(err);
  EXPECT_EQ(u"your <span onMouseOver=\"showTips('secret');\" onMouseOut=\"hideTips();\">"
            u"<u>password</u></span> and login",
            shown());
  // Renamed to a word of the same length elsewhere in the text.
  CQorvWordItem renamed = word(u"password");
  renamed.SetWord(u"and");
  renamed.SetHint(u"");
  ASSERT_TRUE(engine->UpdateWord(renamed, err)) << ToUtf8(err);
  // The old "password" markup must go and "and" must now be marked, which shows that a result kept
  // for the old word is not reused.
  EXPECT_EQ(u"your password <u>and</u> login", shown());
  // A longer word than any before: the longest word at a place wins.
  AddDictionaryWord(u"and login", u"", u"");
  EXPECT_EQ(u"your password <u>and login</u>", shown());
  CQorvArray<int64_t> ids;
  ASSERT_TRUE(engine->DeleteWords(Ids(ids, {word(u"and login").GetId()}), err)) << ToUtf8(err);
  // Once the longer word is deleted, the shorter "and" at the same place wins again.
  EXPECT_EQ(u"your password <u>and</u> login", shown());
  // Stored behind the engine's back, then loaded again.
  CQorvWordItem stored;
  stored.SetWord(u"your");
  bool duplicated = false;
  // db.AddWord writes straight to storage, so the engine's dictionary and its kept results stay as
  // they were until LoadUserWords reads the words again.
  ASSERT_TRUE(db.AddWord(true, stored, duplicated, err)) << ToUtf8(err);
  EXPECT_EQ(u"your password <u>and</u> login", shown());
  ASSERT_TRUE(engine->LoadUserWords(err)) << ToUtf8(err);
  EXPECT_EQ(u"<u>your</u> password <u>and</u> login", shown());
}

}  // namespace
