// The system-information page ("SystemInfo.html", "$SYSINFO"): the web
// server's own figures, the database server's status, and the buttons that
// start and stop the article parsing task or mark every article parsed or
// not parsed (those two also need "$ART").
//
// The status is read before the button's action runs, so the page shows
// the state from before it; "Refresh" reads it again.
#include <string>

#include "foundation/datetime.h"
#include "foundation/dll_netserver.h"
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "serverlist/client_pool.h"
#include "webserver/pages/admin_lists.h"
#include "webserver/pages/page_gates.h"
#include "webserver/pages/page_pieces.h"
#include "webserver/pages/robot_web_server_handler.h"

// Serves the system-information page. It opens a database client for the session, reads the server
// status, and runs at most one button action from the request before releasing the client. The two
// mass article actions also check the user's kPurviewArticles and send the visitor to the login
// URL without it. After SendFile loads the template, the slots are filled from the handler's
// counters, the session store, the network library's connection counts and the status read at the
// start. An action's failure is shown in red.
bool CRobotWebServerHandler::HandleSystemInfo(CQorvHttpRequest& request,
                                              CQorvHttpResponse& response,
                                              std::u16string& message) {
  CRobotPageSession session(*this, request);
  CRobotPageClient client;
  // Unlike the options page, the client is opened for the session; on failure message holds the
  // reason and the handler returns false.
  if (!client.Open(session, message)) {
    return false;
  }
  CRobotServerStatusItem status;
  // Without the status nothing is drawn: the handler returns false with the read's message.
  if (!client->GetServerStatus(status, message)) {
    return false;
  }
  // From here message only carries what SendFile reports; a button's failure goes into failure
  // instead.
  message.clear();
  bool ok = true;
  std::u16string failure;
  // The buttons are checked in order, so if several are posted only the first found runs: start,
  // then stop, then the two mass updates.
  if (request.HasParamText(u"btnStartParseArticle")) {
    ok = client->BeginParseArticles(failure);
  } else if (request.HasParamText(u"btnStopParseArticle")) {
    ok = client->CancelParseArticles(failure);
  } else if (request.HasParamText(u"btnUpdateAllArticlesToNotParsed") ||
             request.HasParamText(u"btnUpdateAllArticlesToParsed")) {
    // The client is released before the redirect, and the page is not drawn.
    if (!HasUserPurview(session->GetUser(), kPurviewArticles)) {
      client.Release();
      Redirect(response, LoginUrlFor(request));
      return true;
    }
    // If both mass-update buttons are posted, "not parsed" wins and parsed is false.
    const bool parsed = !request.HasParamText(u"btnUpdateAllArticlesToNotParsed");
    std::u16string address;
    // The visitor's address goes with the mass update to the database server.
    request.GetRemoteAddress(address);
    int64_t updated = 0;
    ok = client->SetAllArticlesParsed(address, parsed, updated, failure);
  }
  client.Release();
  // The template is loaded only after the client is released; a failure here ends the request with
  // false.
  if (!SendFile(true, true, message, response, u"SystemInfo.html")) {
    return false;
  }

  // The request URL becomes the form's action, HTML-escaped into "<%parse_article_action_url%>".
  const std::u16string url = request.GetUrl();
  const std::u16string robot = RequestParam(request, u"robot");
  CQorvStringMap slots;
  AddCommonSlots(request, session.Data(), slots);
  static const PageLabel labels[] = {
      {u"<%Web.SysInfo.Column.Username%>", u"Web.SysInfo.Column->User Name"},
      {u"<%Web.SysInfo.Column.BrowserIp%>", u"Web.SysInfo.Column->Browser Ip"},
      {u"<%Web.SysInfo.Column.AppName%>", u"Web.SysInfo.Column->App Name"},
      {u"<%Web.SysInfo.Column.SessionCount%>", u"Web.SysInfo.Column->Session Count"},
      {u"<%Web.SysInfo.Column.MaxSessionCount%>", u"Web.SysInfo.Column->Max Session Count"},
      {u"<%Web.SysInfo.Column.LoginCount%>", u"Web.SysInfo.Column->Login Count"},
      {u"<%Web.SysInfo.Column.MaxThreadCount%>", u"Web.SysInfo.Column->Max Thread Count"},
      {u"<%Web.SysInfo.Column.ActiveConnectionsCount%>",
       u"Web.SysInfo.Column->Active Connections Count"},
      {u"<%Web.SysInfo.Column.DatabaseVersion%>", u"Web.SysInfo.Column->Database Version"},
      {u"<%Web.SysInfo.Column.DatabaseSize%>", u"Web.SysInfo.Column->Database Size"},
      {u"<%Web.SysInfo.Column.Threads%>", u"Web.SysInfo.Column->Threads"},
      {u"<%Web.SysInfo.Column.HistoryMaxThread%>", u"Web.SysInfo.Column->History Max Thread"},
      {u"<%Web.SysInfo.Column.ExpiredSeconds%>", u"Web.SysInfo.Column->Expired Seconds"},
      {u"<%Web.SysInfo.Column.StartTime%>", u"Web.SysInfo.Column->Start Time"},
      {u"<%Web.SysInfo.Column.SystemTime%>", u"Web.SysInfo.Column->System Time"},
      {u"<%Web.SysInfo.Column.SessionUnique%>", u"Web.SysInfo.Column->Session Unique"},
      {u"<%Web.SysInfo.Column.KeywordCount%>", u"Web.SysInfo.Column->Keyword Count"},
      {u"<%Web.SysInfo.Column.ArticleCount%>", u"Web.SysInfo.Column->Article Count"},
      {u"<%Web.SysInfo.Column.ParseArticleRemainCount%>",
       u"Web.SysInfo.Column->Parse Article Remain Count"},
      {u"<%Web.SysInfo.Refresh%>", u"Web.SysInfo->Refresh"},
      {u"<%Web.SysInfo.StartParseArticles%>", u"Web.SysInfo->Start Parse Articles"},
      {u"<%Web.SysInfo.StopParseArticles%>", u"Web.SysInfo->Stop Parse Articles"},
      {u"<%Web.SysInfo.UpdateAllArticlesToNotParsed%>",
       u"Web.SysInfo->Update All Articles To Not Parsed"},
      {u"<%Web.SysInfo.UpdateAllArticlesToParsed%>",
       u"Web.SysInfo->Update All Articles To Parsed"},
      {u"<%Web.SysInfo.Column.CachedArticles%>", u"Web.SysInfo.Column->Cached Articles"},
      {u"<%Web.SysInfo.Column.CachedTalks%>", u"Web.SysInfo.Column->Cached Talks"},
      {u"<%Web.SysInfo.Column.CachedKeywords%>", u"Web.SysInfo.Column->Cached Keywords"},
      {u"<%Web.SysInfo.Column.StandardWords%>", u"Web.SysInfo.Column->Standard Words"},
      {u"<%Web.SysInfo.Column.IgnoreWords%>", u"Web.SysInfo.Column->Ignore Words"},
      {u"<%Web.SysInfo.Column.SimilarWords%>", u"Web.SysInfo.Column->Similar Words"},
      {u"<%Web.SysInfo.Column.UserWords%>", u"Web.SysInfo.Column->User Words"},
  };
  AddLabelSlots(labels, slots);
  std::u16string operatorLink;
  // A logged-in visitor's operator cell is the link GetUserInfoLink builds from the URL and robot;
  // others see the escaped translation of "Not login".
  if (session->IsLoggedIn()) {
    session->GetUserInfoLink(url, robot, operatorLink);
  } else {
    operatorLink = QorvHtmlEscape(QorvTranslate(u"Not login"));
  }
  std::u16string serverName;
  GetServerName(serverName);
  std::u16string address;
  request.GetRemoteAddress(address);
  const int32_t port = GetPort();
  int32_t maxConnections = 0;
  int32_t activeConnections = 0;
  // Each count stays 0 when the network library or its function is not loaded.
  if (g_QorvDllNetServer != nullptr && g_QorvDllNetServer->m_GetMaxConnections != nullptr) {
    maxConnections = g_QorvDllNetServer->m_GetMaxConnections(port);
  }
  if (g_QorvDllNetServer != nullptr && g_QorvDllNetServer->m_GetActiveConnections != nullptr) {
    activeConnections = g_QorvDllNetServer->m_GetActiveConnections(port);
  }
  const int32_t timeout = GetSessionTimeout();
  // The store is bounded by memory: the most sessions it holds are those of
  // a new visitor's size that its megabytes hold (or the number set, when
  // smaller).
  CRobotWebSessionData newVisitor;
  // Thirty-two characters each for id and token, plus this visitor's address, give the sizes
  // SessionsThatFit measures.
  newVisitor.m_id.assign(32, '0');
  newVisitor.m_token.assign(32, '0');
  newVisitor.m_address = ToUtf8(address);
  // Example: with a store limit of 67108864 bytes the text reads "N (64 MB)", where N is
  // SessionsThatFit's count. The megabytes are truncated, so 1.5 MB shows as 1.
  const std::u16string maxSessions =
      DecimalText(GetSessions().SessionsThatFit(newVisitor)) + u" (" +
      DecimalText(GetSessions().GetMaxSessionBytes() / (1024 * 1024)) + u" MB)";
  slots.Set(u"<%parse_article_action_url%>", QorvHtmlEscape(url));
  slots.Set(u"<%server_name%>", QorvHtmlEscape(serverName));
  slots.Set(u"<%operator%>", operatorLink);
  slots.Set(u"<%ip%>", QorvHtmlEscape(address));
  slots.Set(u"<%session_count%>", DecimalText(GetSessions().Count()));
  slots.Set(u"<%max_session_count%>", maxSessions);
  // Both slot spellings get the same text, so a template using either is filled.
  slots.Set(u"<%max_sessions_count%>", maxSessions);
  slots.Set(u"<%last_session_unique_id%>", DecimalText(GetSessionCounter()));
  slots.Set(u"<%login_count%>", DecimalText(GetSessions().CountLoggedIn()));
  // The "threads" slots show connections and requests: the maximum connections of this port, the
  // active requests now, and the peak with its time.
  slots.Set(u"<%max_threads_count%>", DecimalText(maxConnections));
  slots.Set(u"<%threads%>", DecimalText(GetActiveRequests()));
  slots.Set(u"<%history_max_threads%>", DecimalText(GetPeakRequests()));
  slots.Set(u"<%max_threads_time%>", FormatDateTimeText(GetPeakTime()));
  slots.Set(u"<%active_connections_count%>", DecimalText(activeConnections));
  // A timeout of 0 or less is shown as the translated "Never".
  slots.Set(u"<%expired_seconds%>", timeout > 0 ? DecimalText(timeout)
                                                 : QorvHtmlEscape(QorvTranslate(u"Never")));
  slots.Set(u"<%start_time%>", FormatDateTimeText(GetStartTime()));
  slots.Set(u"<%system_time%>", FormatDateTimeText(Now()));
  slots.Set(u"<%db_version%>", DecimalText(status.m_dbVersion));
  slots.Set(u"<%db_size%>", QorvHtmlEscape(CQorvStrings::FormatByteSize(status.m_dbSize)));
  slots.Set(u"<%cached_articles%>", DecimalText(status.m_cachedArticles));
  slots.Set(u"<%cached_keywords%>", DecimalText(status.m_cachedKeywords));
  slots.Set(u"<%cached_talks%>", DecimalText(status.m_cachedTalks));
  slots.Set(u"<%standard_words%>", DecimalText(status.m_standardWords));
  slots.Set(u"<%ignore_words%>", DecimalText(status.m_ignoreWords));
  slots.Set(u"<%user_words%>", DecimalText(status.m_userWords));
  slots.Set(u"<%similar_words%>", DecimalText(status.m_similarWordObjects));
  slots.Set(u"<%article_count%>", DecimalText(status.m_articleCount));
  slots.Set(u"<%keyword_count%>", DecimalText(status.m_keywordCount));
  // The remaining count is shown only while parsing runs; otherwise the slot holds the translated
  // "Stoped" text.
  slots.Set(u"<%parse_article_remain_count%>",
            status.m_parseArticleRunning ? DecimalText(status.m_parseArticleRemainCount)
                                         : QorvHtmlEscape(QorvTranslate(u"Web.SysInfo->Stoped")));
  // Empty when no button ran or the action succeeded; otherwise the escaped failure in red.
  slots.Set(u"<%parse_article_error_msg%>",
            ok ? std::u16string()
               : u"<font color=\"red\">" + QorvHtmlEscape(failure) + u"</font>");
  response.ApplyTemplate(slots);
  return true;
}
