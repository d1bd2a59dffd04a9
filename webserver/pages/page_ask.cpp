// The ask page ("Index.html") and the article view ("GetArticle.html").
#include "foundation/clocks.h"
#include "foundation/content_items.h"
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "serverlist/client_pool.h"
#include "webserver/pages/robot_web_server_handler.h"

namespace {

// Questions longer than this many UTF-16 units are refused before the session is loaded or any
// server is asked.
constexpr int32_t kMaxQuestionLength = 256;
constexpr int32_t kPagerWindow = 10;

// A code answer of the robot (or of no robot) to a question.
bool AddCodeAnswer(CRobotSocketClient& client, int64_t robotId, int64_t userId,
                   const char16_t* code, int64_t& talkId, std::u16string& message) {
  // Writes a text talk from robotId (possibly -1) to userId whose content is a fixed code. It
  // returns the id assigned by AddTalk in talkId, so the caller can add that id to the session's
  // history.
  CTalkItem answer;
  answer.SetFromId(robotId);
  answer.SetToId(userId);
  answer.SetContentType(kContentTypeText);
  answer.SetAnswerType(kAnswerTypeCode);
  answer.SetContent(code);
  answer.SetAttributes(0);
  if (!client.AddTalk(false, answer, message)) {
    return false;
  }
  talkId = answer.GetId();
  return true;
}

}  // namespace

// Checks the question, picks the robot and loads the session. It then applies a page choice,
// stores the question and its answer, and reloads the history. It writes the session back before
// the page is sent, then fills the template.
bool CRobotWebServerHandler::HandleIndex(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                         std::u16string& message) {
  CQorvTimeMeter stopwatch;
  // The limit counts UTF-16 units, as the page's field does.
  const std::u16string question = RequestParam(request, u"txtAsk");
  if (question.size() > static_cast<size_t>(kMaxQuestionLength)) {
    message = QorvFormatText(u"The question length must less than %d characters.",
                             kMaxQuestionLength);
    return false;
  }
  std::u16string robotName = RequestParam(request, u"robot");
  if (robotName.empty()) {
    GetDefaultRobot(robotName);
  }
  CRobotPageSession session(*this, request);
  if (!session.Load(message)) {
    return false;
  }
  CRobotWebSessionData& data = session.Data();
  // A page choice counts from 1 and is applied only when no question is posted. For example,
  // page=0 or 1 gives index 0 and page=3 gives index 2; with 4 pages, page=9 gives index 3.
  if (question.empty() && request.HasParam(u"page")) {
    int32_t page = request.GetParamInt(u"page", 0);
    page = page > 1 ? page - 1 : 0;
    // A page past the end shows the last one.
    const int32_t pageCount = data.GetPager().GetPageCount();
    if (pageCount > 0 && page >= pageCount) {
      page = pageCount - 1;
    }
    data.GetPager().SetPageIndex(page);
    session.MarkChanged();
  }

  std::u16string url;
  request.GetUrl(url);
  CRobotClientLease client(*g_RobotClientManager, message);
  if (!client) {
    return false;
  }

  CUserItem robot;
  int64_t robotId = -1;
  if (!robotName.empty()) {
    bool notExist = false;
    // For a user that doesn't exist, the lease is released and the session saved first. An error
    // box then replaces the page and the call still returns true. Other read failures show their
    // own message.
    if (!client->ReadUserByUsername(robotName, robot, notExist, message)) {
      client.Release();
      session.WriteBack();
      if (notExist) {
        message = QorvFormatText(
            u"You can't talk to the user %s which doesn't exist,please select another user.",
            robotName);
      }
      ShowErrorBox(request, response, message, u"Index.html");
      return true;
    }
    // A named user who is not a robot counts as no robot, so the question gets the "select robot"
    // answer.
    robotId = robot.IsRobot() ? robot.GetId() : -1;
  }
  const int64_t userId = data.GetUserId();

  if (!question.empty()) {
    // The repeat check runs before this question is recorded.
    const bool replicated = data.IsReplicatedQuestion(question);
    const bool noRobot = robotId == -1;
    CTalkItem ask;
    ask.SetFromId(userId);
    ask.SetToId(robotId);
    std::u16string address;
    request.GetRemoteAddress(address);
    ask.SetIp(address);
    ask.SetContentType(kContentTypeItems);
    CQorvContentItems content;
    std::u16string contentXml;
    // The question is HTML-encoded into a content-items XML document, which becomes the stored
    // content of the talk.
    content.AddTextItem(QorvHtmlEncodeText(question));
    content.GetXmlText(contentXml);
    ask.SetContent(contentXml);
    ask.SetAnswerType(kAnswerTypeQuestion);
    // With no robot or a repeated question, the question is stored already flagged as answered. A
    // fixed code answer is then written instead of asking a robot.
    ask.SetAttributes((noRobot || replicated) ? (int64_t{1} << kTalkFlagAnswered) : 0);
    if (!client->AddTalk(true, ask, message)) {
      return false;
    }
    data.AddTalkId(ask.GetId());
    data.GetPager().GoLastPage();
    session.MarkChanged();

    int64_t answerId = -1;
    bool answered = false;
    if (noRobot) {
      answered = AddCodeAnswer(*client.Get(), robotId, userId, u"$ASK_SELECT_ROBOT", answerId,
                               message);
    } else if (replicated) {
      answered = AddCodeAnswer(*client.Get(), robotId, userId, u"$REPLICATED_QUESTION",
                               answerId, message);
    } else {
      answered = client->AskAndWriteAnswers(question, ask.GetId(), robotId, userId, answerId,
                                            message);
    }
    if (!answered) {
      return false;
    }
    // An answer id of -1 means no answer talk was written, so nothing is added to the history.
    if (answerId != -1) {
      data.AddTalkId(answerId);
    }
    data.GetPager().GoLastPage();
  }

  if (data.IsLoggedIn()) {
    bool loadedNow = false;
    // Loading the last talks marks the session changed only when they were loaded by this call.
    if (!data.LoadLastTalkIds(*client.Get(), loadedNow, message)) {
      return false;
    }
    if (loadedNow) {
      session.MarkChanged();
    }
  }

  std::u16string history;
  if (!data.BuildTalkHistoryHtml(url, robotName, *client.Get(), history, message)) {
    return false;
  }
  std::u16string robotsHtml;
  if (!client->GetRobotsHtml(u"", userId, robotId, robotsHtml, message)) {
    return false;
  }
  client.Release();
  if (history.empty()) {
    history = QorvTranslate(u"No talk history,please select proper robot and ask questions.");
  }
  // The session is written back before SendFile, so the new question and talks are kept even if
  // sending the page fails.
  data.SetLastQuestion(question);
  session.MarkChanged();
  session.WriteBack();

  if (!SendFile(true, true, message, response, u"Index.html")) {
    return false;
  }
  std::u16string userLink;
  data.GetUserInfoLink(url, robotName, userLink);
  std::u16string robotLink;
  if (robotId != -1) {
    robot.GetInfoLink(false, url, robotLink, robotName);
  }
  std::u16string greeting;
  if (robotId == -1) {
    greeting = data.GetUser() != nullptr
                   ? QorvFormatText(u"Hi %s,please select robot to ask question!", userLink)
                   : QorvTranslate(u"Hi guest,please select robot to ask question!");
  } else {
    greeting = data.GetUser() != nullptr
                   ? QorvFormatText(u"Hi %s,I am robot %s,please ask questions at any time!",
                                    userLink, robotLink)
                   : QorvFormatText(u"Hi guest,I am robot %s,please ask questions at any time!",
                                    robotLink);
  }
  const std::u16string encodedRobot = UrlEncodeParam(robotName);
  std::u16string pager;
  // The pager index counts from 0 and the links count from 1, so one is added here.
  BuildPageLinks(request, robotName.empty() ? std::u16string() : u"robot=" + encodedRobot,
                 data.GetPager().GetPageIndex() + 1, data.GetPager().GetPageCount(),
                 kPagerWindow, pager);
  std::u16string elapsed;
  stopwatch.GetElapsedText(elapsed);

  CQorvStringMap slots;
  AddCommonSlots(request, data, slots);
  slots.Set(u"<%robots%>", DisarmEventAttributes(robotsHtml));
  slots.Set(u"<%answers%>",
            history.empty() ? std::u16string(u"&nbsp;") : DisarmEventAttributes(history));
  slots.Set(u"<%ask_input_question_status%>",
            QorvHtmlEscape(QorvTranslate(u"Please input your question here and to ask...")));
  slots.Set(u"<%robot_status%>", greeting);
  slots.Set(u"<%search_button_title%>",
            QorvHtmlEscape(QorvTranslate(u"Web.Talk.Post.Button->Start Ask")));
  // The ask form posts to a URL with the encoded robot, so the next question goes to the same
  // robot.
  slots.Set(u"<%search_post_url%>", u"Index.html?robot=" + encodedRobot);
  slots.Set(u"<%pager_nav%>", pager);
  slots.Set(u"<%spent_millis%>",
            QorvHtmlEscape(QorvFormatText(u"The access spent %s milli-seconds", elapsed)));
  response.ApplyTemplate(slots);
  return true;
}

// Answers with a bare HTML fragment instead of a template page. Every failure becomes escaped text
// in that fragment, and the call still returns true.
bool CRobotWebServerHandler::HandleGetArticle(CQorvHttpRequest& request,
                                              CQorvHttpResponse& response,
                                              std::u16string& message) {
  CRobotPageSession session(*this, request);
  if (!session.Load(message)) {
    return false;
  }
  const int64_t id = request.GetParamInt64(u"id", -1);
  std::u16string body;
  if (id == -1) {
    body = QorvHtmlEscape(QorvTranslate(u"No article ID assigned."));
  } else {
    std::u16string error;
    CRobotClientLease client(*g_RobotClientManager, error);
    if (!client) {
      body = QorvHtmlEscape(error);
    } else {
      // The article is read for this visitor: the receiver of its
      // variables is the session's own user (a guest: -1), never a number
      // of the request, so a contact card expands only as the database
      // server allows it for this reader. The sender (the robot of the
      // answer) comes from the link.
      CArticleItem article;
      const bool ok = client->ReadArticle(id, true, request.GetParamInt64(u"from_user_id", -1),
                                          session->GetUserId(), article, error);
      client.Release();
      if (ok) {
        CQorvContentItems content;
        content.AddTitleItem(article.GetTitle());
        content.AddTextItem(article.GetContent());
        content.RenderHtml(false, false, body);
        body = DisarmEventAttributes(body);
      } else {
        body = QorvHtmlEscape(error);
      }
    }
  }
  // Any earlier body is cleared, so the response holds only this fragment.
  response.ClearBody();
  response.Write(body);
  // The fragment is the HTML of an article (written by holders of "$ART").
  response.m_contentType = u"text/html; charset=utf-8";
  return true;
}
