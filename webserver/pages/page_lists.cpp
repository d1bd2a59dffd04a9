// The administrator's lists of talks ("Talks.html", "$TLK"), log items
// ("Logs.html", "$USR") and user words ("Words.html" with its edit page
// "EditWord.html", "$SET").
//
// User names, words, links, log texts and the filters typed in the search
// forms are HTML-escaped wherever they are shown; the talk contents (the
// database server's rendered answers) and the words' prepared hints are
// HTML by design. A failed delete or query of the talks and logs lists is
// shown in place of the rows; a failure on the words pages ends in the
// error box.
#include <string>

#include "foundation/content_items.h"
#include "foundation/datetime.h"
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "serverlist/client_pool.h"
#include "webserver/http/page_links.h"
#include "webserver/pages/admin_lists.h"
#include "webserver/pages/page_pieces.h"
#include "webserver/pages/robot_web_server_handler.h"

namespace {

// Builds a single table row whose one cell spans the list's columns and shows the escaped message.
// Talks passes 5 and logs pass 4, which matches their five (sender, receiver, status, content,
// created) and four (user name, content, address, created) column labels.
std::u16string ErrorRow(int columns, const std::u16string& message) {
  return u"<tr><td colspan=\"" + DecimalText(columns) + u"\" class=\"STYLE_TR_ERROR_TITLE\">" +
         QorvHtmlEscape(message) + u"</td></tr>";
}

}  // namespace

// Deletes any rows posted for deletion, queries one page of talks filtered by sender and receiver,
// then fills the Talks.html template. It returns false only when OpenListPage fails. A delete or
// query failure still returns true and shows the failure as the table's only row.
bool CRobotWebServerHandler::HandleTalks(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                         std::u16string& message) {
  CRobotPageSession session(*this, request);
  CRobotPageClient client;
  if (!OpenListPage(session, response, u"Talks.html", client, message)) {
    return false;
  }
  std::u16string failure;
  // The delete runs before the query so the rows it removes are gone from the page shown. A delete
  // failure does not stop the query. If both fail, the query's message replaces the delete's.
  bool ok = DeletePostedRows(request, *client.Get(), &CRobotSocketClient::DeleteTalks, failure);
  CQorvPager pager = ListPager(RequestedPageIndex(request));
  const std::u16string sender = ListFilter(request, u"txtUsernameFrom", u"u_from");
  const std::u16string receiver = ListFilter(request, u"txtUsernameTo", u"u_to");
  const std::u16string robot = RequestParam(request, u"robot");
  CQorvArray<CTalkItem*> talks;
  CQorvIdObjectMap<CUserItem*> users;
  std::u16string queryFailure;
  // Fills talks and also users, a map from user id to user record. The map supplies the sender and
  // receiver links below.
  if (!client->GetTalksByUsername(sender, receiver, true, session->GetUserId(), pager, talks,
                                  users, queryFailure)) {
    ok = false;
    failure = queryFailure;
  }
  // Gives up the client before the rows are built; nothing after this line uses it.
  client.Release();

  // Carries the robot, sender and receiver filters into the pager's links, so moving to another
  // page keeps the same search.
  const std::u16string pagerQuery =
      JoinQuery(JoinQuery(QueryPart(u"robot", robot), QueryPart(u"u_from", sender)),
                QueryPart(u"u_to", receiver));
  std::u16string url;
  request.GetUrl(url);
  std::u16string rows;
  CQorvArray<int64_t> rowIds;
  CQorvContentItems content;
  for (int32_t i = 0; i < talks.Count(); ++i) {
    const CTalkItem* talk = talks.GetAt(i);
    std::u16string from;
    std::u16string to;
    // A sender or receiver id missing from the users map leaves that cell empty rather than
    // failing the row.
    if (const CUserItem* user = users.Get(talk->GetFromId())) {
      user->GetInfoLink(false, url, from, robot);
    }
    if (const CUserItem* user = users.Get(talk->GetToId())) {
      user->GetInfoLink(false, url, to, robot);
    }
    // The not-answered icon appears only for a question without the answered flag. A plain talk or
    // an answered question gets a blank cell.
    const bool question = (talk->GetAnswerType() & kAnswerTypeQuestionBit) != 0;
    const bool answered = (talk->GetAttributes() & (int64_t{1} << kTalkFlagAnswered)) != 0;
    std::u16string rendered;
    // One content object is reused for every row. SetXmlText replaces the previous talk's text
    // before each render.
    content.SetXmlText(talk->GetContent());
    content.RenderHtml(question, false, rendered);
    // The rendered talk is inserted as HTML without escaping. Event attributes are disarmed here
    // so the content cannot carry them into the page.
    rendered = DisarmEventAttributes(rendered);
    // AppendListRow records each talk id in rowIds alongside the row. AddListSlots later receives
    // those ids with the pager.
    AppendListRow(rows, rowIds, talk->GetId(), u"<td valign=\"top\">",
                  from + u"</td><td valign=\"top\">" + to + u"</td><td valign=\"top\">" +
                      ((question && !answered) ? u"<img src=\"images/talk_not_answered.png\" />"
                                               : u"&nbsp;") +
                      u"</td><td valign=\"top\">" + rendered + u"</td><td valign=\"top\">" +
                      FormatDateTimeText(talk->GetCreated()) +
                      (talk->GetIp().empty() ? std::u16string()
                                             : u"<br />" + QorvHtmlEscape(talk->GetIp())) +
                      u"</td></tr>");
  }
  // Frees the talk items once their rows are built. The rows hold only copied text, so nothing
  // below refers to the items.
  talks.FreeAll();

  CQorvStringMap slots;
  AddListSlots(request, session.Data(), rowIds, pager, pagerQuery, slots);
  static const PageLabel labels[] = {
      {u"<%Web.Talks.Column.SenderUsername%>", u"Web.Talks.Column->Sender Username"},
      {u"<%Web.Talks.Column.ReceiverUsername%>", u"Web.Talks.Column->Receiver Username"},
      {u"<%Web.Talks.Column.Sender%>", u"Web.Talks.Column->Sender"},
      {u"<%Web.Talks.Column.Receiver%>", u"Web.Talks.Column->Receiver"},
      {u"<%Web.Talks.Button.Query%>", u"Web.Talks.Button->Query"},
      {u"<%Web.Talks.Column.Content%>", u"Web.Talks.Column->Content"},
      {u"<%Web.Talks.Column.Status%>", u"Web.Talks.Column->Status"},
      {u"<%Web.Talks.Column.Created%>", u"Web.Talks.Column->Created"},
      {u"<%Web.Talks.Button.SelectAll%>", u"Web.Talks.Button->Select All"},
      {u"<%Web.Talks.Button.UnselectAll%>", u"Web.Talks.Button->Unselect All"},
      {u"<%Web.Talks.Button.Delete%>", u"Web.Talks.Button->Delete"},
  };
  AddLabelSlots(labels, slots);
  slots.Set(u"<%u_from%>", QorvHtmlEscape(sender));
  slots.Set(u"<%u_to%>", QorvHtmlEscape(receiver));
  AddSearchListUrls(u"Talks.html", robot, pager.GetPageIndex(), pagerQuery, slots);
  // When ok is false, the built rows are dropped and the error row stands in their place.
  slots.Set(u"<%talks%>", ok ? rows : ErrorRow(5, failure));
  // The total comes from the pager after the query has set its sum count.
  slots.Set(u"<%status%>", QorvHtmlEscape(QorvFormatText(u"Total %d talks.", pager.GetSumCount())));
  response.ApplyTemplate(slots);
  return true;
}

// Follows the same steps as the talks list, for log items filtered by user name, with the failure
// shown in a four-column error row.
bool CRobotWebServerHandler::HandleLogs(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                        std::u16string& message) {
  CRobotPageSession session(*this, request);
  CRobotPageClient client;
  if (!OpenListPage(session, response, u"Logs.html", client, message)) {
    return false;
  }
  std::u16string failure;
  bool ok = DeletePostedRows(request, *client.Get(), &CRobotSocketClient::DeleteLogs, failure);
  // A newly typed user name starts at page 0. Without this, a request for page 3 of an old search
  // would ask for page 3 of a new and possibly shorter result.
  CQorvPager pager =
      ListPager(IsNewSearch(request, u"txtUsername") ? 0 : RequestedPageIndex(request));
  const std::u16string filter = ListFilter(request, u"txtUsername", u"username");
  const std::u16string robot = RequestParam(request, u"robot");
  CQorvArray<CLogItem*> logs;
  std::u16string queryFailure;
  if (!client->GetLogs(filter, pager, logs, queryFailure)) {
    ok = false;
    failure = queryFailure;
  }
  client.Release();

  // Keeps the robot and user name filter in the pager's links.
  const std::u16string pagerQuery =
      JoinQuery(QueryPart(u"robot", robot), QueryPart(u"username", filter));
  std::u16string url;
  request.GetUrl(url);
  std::u16string rows;
  CQorvArray<int64_t> rowIds;
  for (int32_t i = 0; i < logs.Count(); ++i) {
    const CLogItem* log = logs.GetAt(i);
    std::u16string link;
    BuildUserInfoLink(true, log->GetUsername(), log->GetUsername(), link, robot, url);
    AppendListRow(rows, rowIds, log->GetId(), u"<td valign=\"top\">",
                  link + u"</td><td valign=\"top\">" + QorvHtmlEscape(log->GetContent()) +
                      u"</td><td valign=\"top\">" + QorvHtmlEscape(log->GetIp()) +
                      u"</td><td valign=\"top\">" + FormatDateTimeText(log->GetCreated()) +
                      u"</td></tr>");
  }
  logs.FreeAll();

  CQorvStringMap slots;
  AddListSlots(request, session.Data(), rowIds, pager, pagerQuery, slots);
  static const PageLabel labels[] = {
      {u"<%Web.Logs.Button.Query%>", u"Web.Logs.Button->Query"},
      {u"<%Web.Logs.Column.Username%>", u"Web.Logs.Column->User Name"},
      {u"<%Web.Logs.Column.Address%>", u"Web.Logs.Column->Address"},
      {u"<%Web.Logs.Column.Content%>", u"Web.Logs.Column->Content"},
      {u"<%Web.Logs.Column.Created%>", u"Web.Logs.Column->Created"},
      {u"<%Web.Logs.Button.SelectAll%>", u"Web.Logs.Button->Select All"},
      {u"<%Web.Logs.Button.UnselectAll%>", u"Web.Logs.Button->Unselect All"},
      {u"<%Web.Logs.Button.Delete%>", u"Web.Logs.Button->Delete"},
  };
  AddLabelSlots(labels, slots);
  slots.Set(u"<%username%>", QorvHtmlEscape(filter));
  AddSearchListUrls(u"Logs.html", robot, pager.GetPageIndex(), pagerQuery, slots);
  // A delete or query failure replaces the rows with one error row spanning the four columns.
  slots.Set(u"<%logs%>", ok ? rows : ErrorRow(4, failure));
  slots.Set(u"<%status%>",
            QorvHtmlEscape(QorvFormatText(u"Total %d log items.", pager.GetSumCount())));
  response.ApplyTemplate(slots);
  return true;
}

// Uses client.Open directly instead of OpenListPage. Every failure here, whether opening,
// deleting, querying or sending the file, returns false with the message for the error box instead
// of an error row.
bool CRobotWebServerHandler::HandleWords(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                         std::u16string& message) {
  CRobotPageSession session(*this, request);
  CRobotPageClient client;
  if (!client.Open(session, message)) {
    return false;
  }
  // A failed delete ends the page before any query runs.
  if (!DeletePostedRows(request, *client.Get(), &CRobotSocketClient::DeleteWords, message)) {
    return false;
  }
  CQorvPager pager =
      ListPager(IsNewSearch(request, u"txtKeywords") ? 0 : RequestedPageIndex(request));
  const std::u16string filter = ListFilter(request, u"txtKeywords", u"keywords");
  const std::u16string robot = RequestParam(request, u"robot");
  CQorvArray<CQorvWordItem*> words;
  // The array is freed on failure too, because the query may have filled part of it before
  // failing.
  if (!client->GetWords(filter, pager, words, message)) {
    words.FreeAll();
    return false;
  }
  client.Release();
  // The template is loaded only after the query succeeds. The words are freed on this path as
  // well, since the loop below never runs.
  if (!SendFile(true, true, message, response, u"Words.html")) {
    words.FreeAll();
    return false;
  }
  const std::u16string pagerQuery =
      JoinQuery(QueryPart(u"robot", robot), QueryPart(u"keywords", filter));
  std::u16string url;
  request.GetUrl(url);
  // The current URL, encoded once, becomes each Modify link's redirect_url so the edit page
  // returns to this same list page, filter and page index.
  const std::u16string encodedUrl = UrlEncodeParam(url);
  const std::u16string robotTail = RobotLinkTail(robot);
  // Translated and escaped once, outside the loop, and shared by every row.
  const std::u16string modify = QorvHtmlEscape(QorvTranslate(u"Web.Url->Modify"));
  std::u16string rows;
  CQorvArray<int64_t> rowIds;
  for (const CQorvWordItem* word : words) {
    // The word, its URL and the date are escaped. The prepared hint is inserted as HTML as it
    // stands.
    AppendListRow(rows, rowIds, word->GetId(), u"<td>",
                  QorvHtmlEscape(word->GetWord()) + u"</td><td>" + word->GetHtmlHint() +
                      u"</td><td>" + QorvHtmlEscape(word->GetUrl()) + u"</td><td>" +
                      FormatDateTimeText(word->GetCreated()) +
                      u"</td><td><a href=\"EditWord.html?id=" + DecimalText(word->GetId()) +
                      robotTail + u"&amp;redirect_url=" + encodedUrl + u"\">" + modify +
                      u"</a></td></tr>");
  }
  words.FreeAll();
  CQorvStringMap slots;
  AddListSlots(request, session.Data(), rowIds, pager, pagerQuery, slots);
  static const PageLabel labels[] = {
      {u"<%Web.Words.Column.Keywords%>", u"Web.Words.Column->Keywords"},
      {u"<%Web.Words.Button.Query%>", u"Web.Words.Button->Query"},
      {u"<%Web.Words.Column.Word%>", u"Web.Words.Column->Word"},
      {u"<%Web.Words.Column.Hint%>", u"Web.Words.Column->Hint"},
      {u"<%Web.Words.Column.ClickUrl%>", u"Web.Words.Column->Click Url"},
      {u"<%Web.Words.Column.Created%>", u"Web.Words.Column->Created"},
      {u"<%Web.Words.Column.Operator%>", u"Web.Words.Column->Operator"},
      {u"<%Web.Words.Button.AddNew%>", u"Web.Words.Button->Add New"},
      {u"<%Web.Words.Button.Select All%>", u"Web.Words.Button->Select All"},
      {u"<%Web.Words.Button.Unselect All%>", u"Web.Words.Button->Unselect All"},
      {u"<%Web.Words.Button.Delete%>", u"Web.Words.Button->Delete"},
  };
  AddLabelSlots(labels, slots);
  slots.Set(u"<%keywords%>", QorvHtmlEscape(filter));
  AddSearchListUrls(u"Words.html", robot, pager.GetPageIndex(), pagerQuery, slots);
  slots.Set(u"<%words%>", rows);
  // The Add New link carries the list's URL as redirect_url and is escaped as a whole because it
  // goes into an attribute.
  slots.Set(u"<%add_word_url%>", QorvHtmlEscape(AddUrlParamEncoded(u"EditWord.html", u"redirect_url", url)));
  slots.Set(u"<%status%>", QorvHtmlEscape(QorvFormatText(u"Total %d words.", pager.GetSumCount())));
  response.ApplyTemplate(slots);
  return true;
}

// Edits one word, or a new one when the request has no id. Save adds or updates, Delete removes,
// and either finishes through FinishFormChange with the redirect URL. With neither button it shows
// the form.
bool CRobotWebServerHandler::HandleEditWord(CQorvHttpRequest& request,
                                            CQorvHttpResponse& response,
                                            std::u16string& message) {
  const std::u16string redirectUrl = RequestParam(request, u"redirect_url");
  // A missing id yields -1, which marks a new word in every later branch.
  const int64_t id = request.GetParamInt64(u"id", -1);
  CRobotPageSession session(*this, request);
  CRobotPageClient client;
  if (!client.Open(session, message)) {
    return false;
  }
  CQorvWordItem word;
  // For an existing word, the stored record is read first. UpdateWord then sends it back with only
  // the word, hint and URL replaced.
  if (id != -1 && !client->ReadWord(id, word, message)) {
    return false;
  }
  // Save is checked before Delete, so a request carrying both buttons saves.
  if (request.HasParam(u"btnSave")) {
    const std::u16string text = RequestParam(request, u"txtWord");
    // An empty word is refused before any change. The message ends the request in the error box.
    if (text.empty()) {
      message = QorvTranslate(u"Word can't be empty.");
      return false;
    }
    word.SetWord(text);
    word.SetHint(RequestParam(request, u"txtHint"));
    word.SetUrl(RequestParam(request, u"txtUrl"));
    // The id decides the call: -1 adds a new word, any other id updates the one read above.
    if (!(id == -1 ? client->AddWord(word, message) : client->UpdateWord(word, message))) {
      return false;
    }
    return FinishFormChange(client, response, redirectUrl);
  }
  if (request.HasParam(u"btnDelete")) {
    if (!DeleteShownRow(*client.Get(), &CRobotSocketClient::DeleteWords, id, message)) {
      return false;
    }
    return FinishFormChange(client, response, redirectUrl);
  }
  // Reached only when neither button was posted. The client is released before the template is
  // read.
  client.Release();
  if (!SendFile(true, true, message, response, u"EditWord.html")) {
    return false;
  }
  static const PageLabel labels[] = {
      {u"<%Web.EditWords.Column.Word%>", u"Web.EditArticle.Column->Word"},
      {u"<%Web.EditWords.Column.Hint%>", u"Web.EditArticle.Column->Hint"},
      {u"<%Web.EditWords.Column.ClickUrl%>", u"Web.EditArticle.Column->Click Url"},
      {u"<%Web.EditWords.Button.Save%>", u"Web.EditArticle.Button->Save"},
      {u"<%Web.EditWords.Button.Delete%>", u"Web.EditArticle.Button->Delete"},
      {u"<%Web.EditWords.Button.Cancel%>", u"Web.EditArticle.Button->Cancel"},
  };
  CQorvStringMap slots;
  // The form posts back to its own id, for example "EditWord.html?id=-1" for a new word. The id ==
  // -1 flag tells the form slots whether this is a new word.
  AddEditFormSlots(request, session.Data(), labels, u"EditWord.html?id=" + DecimalText(id),
                   redirectUrl, id == -1, slots);
  // The stored values are escaped for the form's fields, including the hint, which the list page
  // shows unescaped.
  slots.Set(u"<%word%>", QorvHtmlEscape(word.GetWord()));
  slots.Set(u"<%word_hint%>", QorvHtmlEscape(word.GetHint()));
  slots.Set(u"<%word_url%>", QorvHtmlEscape(word.GetUrl()));
  response.ApplyTemplate(slots);
  return true;
}
