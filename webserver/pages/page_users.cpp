// The users page ("Users.html"): the users 20 to a page, filtered by
// purview; a holder of "$USR" deletes users, clears their passwords and
// grants or withdraws their six purviews.
//
// The purview boxes are written disabled; the page's script enables the
// boxes of a row while its check box is ticked, so that only selected rows
// post their boxes, and a box that is not posted counts as unchecked.
// Withdrawing a purview removes every occurrence of its code, so a record
// that holds a code twice loses the right too. The sessions of every user
// changed here read their record again at their next request; those of a
// user whose password is cleared end at once (but the one clearing it).
//
// Two accounts are kept from harm: the web server's own (the account its
// pooled connections log in with: it acts for every visitor, and the site
// cannot start without it) is listed without a check box and refused
// deletion, a cleared password and purview changes; the last account
// besides it that holds the users purview (the last administrator, the
// only one left who can give purviews) is refused deletion and the loss of
// that purview. A refused change changes nothing and says why.
#include <string>
#include <vector>

#include "foundation/clocks.h"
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

struct PurviewBox {
  char16_t letter;
  const char16_t* code;
};

const PurviewBox kPurviewBoxes[] = {
    {u'a', kPurviewRobot},    {u'b', kPurviewSystemInfo}, {u'c', kPurviewUsers},
    {u'd', kPurviewArticles}, {u'e', kPurviewTalks},      {u'f', kPurviewSettings},
};

std::u16string BoxName(char16_t letter, int64_t id) {
  return std::u16string(u"chk_p_") + letter + u"_" + DecimalText(id);
}

bool IsWebAccount(const CUserItem& user) {
  return g_RobotClientManager != nullptr && g_RobotClientManager->IsPoolAccount(user.GetUsername());
}

bool HoldsPurview(const std::u16string& purviews, const char16_t* code) {
  return purviews.find(std::u16string(code) + u";") != std::u16string::npos;
}

// Whether an account that holds the users purview, other than the web
// server's own and those of `leaving`, is left; false with the message
// when the list cannot be read.
bool OtherAdministratorLeft(CRobotSocketClient& client, const CQorvIdMap& leaving, bool& left,
                            std::u16string& message) {
  left = false;
  const std::u16string purviews = std::u16string(kPurviewUsers) + u";";
  for (int32_t page = 0;; ++page) {
    CQorvPager pager = ListPager(page);
    CQorvArray<CUserItem*> holders;
    const bool read = client.GetUsers(purviews, pager, holders, message);
    for (const CUserItem* holder : holders) {
      left = left || (!IsWebAccount(*holder) && !leaving.Contains(holder->GetId()));
    }
    const int32_t count = holders.Count();
    holders.FreeAll();
    if (!read) {
      return false;
    }
    if (left || count == 0 || page + 1 >= pager.GetPageCount()) {
      return true;
    }
  }
}

}  // namespace

// The purviews text after a save of one row: a code whose box was posted is
// appended when missing; a code whose box was not posted is removed
// wherever it stands. Codes that are not among the six stay.
std::u16string ApplyPurviewBoxes(const std::u16string& purviews, const bool posted[6]) {
  std::u16string text = purviews;
  for (int i = 0; i < 6; ++i) {
    const std::u16string code = std::u16string(kPurviewBoxes[i].code) + u";";
    if (posted[i]) {
      if (text.find(code) == std::u16string::npos) {
        text += code;
      }
    } else {
      for (size_t at = text.find(code); at != std::u16string::npos; at = text.find(code)) {
        text.erase(at, code.size());
      }
    }
  }
  return text;
}

bool CRobotWebServerHandler::HandleUsers(CQorvHttpRequest& request, CQorvHttpResponse& response,
                                         std::u16string& message) {
  CRobotPageSession session(*this, request);
  CRobotPageClient client;
  if (!client.Open(session, message)) {
    return false;
  }
  if (request.HasParam(u"btnDelete") || request.HasParam(u"btnSave") ||
      request.HasParam(u"btnClearPassword")) {
    CQorvArray<int64_t> selected;
    PostedSelection(request, selected);
    // The sessions of the users changed here read their record again at
    // their next request (a deleted user's are logged out then), also when
    // the command failed or its answer was lost.
    struct NoteChanges {
      CRobotUserChanges& changes;
      const CQorvArray<int64_t>& ids;
      ~NoteChanges() {
        const uint64_t now = GetMilliseconds();
        for (int64_t id : ids) {
          changes.Note(id, now);
        }
      }
    } noteChanges{m_userChanges, selected};
    const bool deleting = request.HasParam(u"btnDelete");
    const bool clearing = !deleting && request.HasParam(u"btnClearPassword");
    CQorvIdObjectMap<CUserItem*> records;
    if (!client->GetUsersToMap(selected, records, message)) {
      return false;
    }
    // The purviews each selected user is to hold after a save, and the
    // administrators the change takes away.
    std::vector<std::u16string> saved(static_cast<size_t>(selected.Count()));
    CQorvIdMap leaving;
    for (int32_t i = 0; i < selected.Count(); ++i) {
      const int64_t id = selected.GetAt(i);
      const CUserItem* user = records.Get(id);
      if (user == nullptr) {
        continue;
      }
      if (IsWebAccount(*user)) {
        message = QorvFormatText(
            u"The web server's own account %s can't be deleted, have its password cleared or its "
            u"purviews changed: the site runs as it.",
            user->GetUsername());
        return false;
      }
      bool posted[6];
      for (int p = 0; p < 6; ++p) {
        posted[p] = request.HasParamText(BoxName(kPurviewBoxes[p].letter, id));
      }
      saved[static_cast<size_t>(i)] = ApplyPurviewBoxes(user->GetStringPurviews(), posted);
      const bool losesUsers =
          deleting || (!clearing && !HoldsPurview(saved[static_cast<size_t>(i)], kPurviewUsers));
      if (losesUsers && HoldsPurview(user->GetStringPurviews(), kPurviewUsers)) {
        leaving.Add(id);
      }
    }
    if (leaving.Count() > 0) {
      bool left = false;
      if (!OtherAdministratorLeft(*client.Get(), leaving, left, message)) {
        return false;
      }
      if (!left) {
        message = QorvFormatText(
            u"%s is the last administrator: at least one account besides the web server's own "
            u"must keep the Maintain Users purview, so it can't be deleted or lose that purview.",
            records.Get(leaving.begin()->first)->GetUsername());
        return false;
      }
    }
    if (deleting) {
      if (!client->DeleteUsers(selected, message)) {
        return false;
      }
    } else if (clearing) {
      // Whoever had the old password is logged out everywhere, also when
      // the answer was lost and the passwords may have been cleared.
      const bool cleared = client->ClearUsersPassword(selected, message);
      if (cleared || client->LastRequestMayHaveRun()) {
        for (int64_t id : selected) {
          EndAccountSessions(request, id);
        }
      }
      if (!cleared) {
        return false;
      }
    } else {
      for (int32_t i = 0; i < selected.Count(); ++i) {
        const int64_t id = selected.GetAt(i);
        CUserItem* user = records.Get(id);
        if (user == nullptr) {
          continue;
        }
        user->SetStringPurviews(saved[static_cast<size_t>(i)]);
        if (!client->UpdateUser(*user, message)) {
          return false;
        }
        // A user who changes his own purviews sees the change at once.
        if (session->GetUser() != nullptr && session->GetUser()->GetId() == id) {
          session->SetVisitor(*user, GetMilliseconds());
          session.MarkChanged();
          session.WriteBack();
        }
      }
    }
  }

  CQorvPager pager = ListPager(RequestedPageIndex(request));
  const int32_t filter = request.GetParamInt(u"pv", 0);
  const std::u16string purviews = (filter >= 1 && filter <= 6)
                                      ? std::u16string(kPurviewBoxes[filter - 1].code) + u";"
                                      : std::u16string();
  CQorvArray<CUserItem*> users;
  if (!client->GetUsers(purviews, pager, users, message)) {
    users.FreeAll();
    return false;
  }
  client.Release();
  if (!SendFile(true, true, message, response, u"Users.html")) {
    users.FreeAll();
    return false;
  }

  std::u16string url;
  request.GetUrl(url);
  const std::u16string robot = RequestParam(request, u"robot");
  std::u16string titles[6];
  for (int i = 0; i < 6; ++i) {
    titles[i] = QorvHtmlEscape(GetPurviewTitle(kPurviewBoxes[i].code));
  }
  std::u16string rows;
  CQorvArray<int64_t> rowIds;
  for (const CUserItem* user : users) {
    const int64_t id = user->GetId();
    const bool webAccount = IsWebAccount(*user);
    std::u16string cells;
    user->GetInfoLink(true, url, cells, robot);
    if (webAccount) {
      cells += u" <span class=\"note\">(" +
               QorvHtmlEscape(QorvTranslate(u"Web.Users.Note->the web server's own account")) +
               u")</span>";
    }
    cells += u"</td><td>" + QorvHtmlEscape(user->GetNickname()) + u"</td><td>" +
             FormatDateTimeText(user->GetCreated()) + u"</td><td><div>";
    for (int p = 0; p < 6; ++p) {
      const bool held = HoldsPurview(user->GetStringPurviews(), kPurviewBoxes[p].code);
      // The web server's own row has no check box, so its boxes stay off.
      const std::u16string row =
          webAccount ? std::u16string() : u" data-row=\"" + DecimalText(id) + u"\"";
      cells += u"<label class=\"purview\"><input type=\"checkbox\" name=\"" +
               BoxName(kPurviewBoxes[p].letter, id) + u"\"" + row + u" value=\"1\" Disabled" +
               (held ? u" Checked" : u"") + u"/>" + titles[p] + u"</label>";
    }
    if (webAccount) {
      rows += (rows.empty() ? u"" : u"\r\n") + ListRowOpen() + u"<td>" + cells +
              u"</div></td></tr>";
    } else {
      AppendListRow(rows, rowIds, id, u"<td>", cells + u"</div></td></tr>");
    }
  }
  users.FreeAll();

  const int32_t pageIndex = pager.GetPageIndex();
  const std::u16string robotPart = QueryPart(u"robot", robot);
  const std::u16string q =
      JoinQuery(RequestedPageIndex(request) > 0 ? u"page=" + DecimalText(pageIndex + 1)
                                                : std::u16string(),
                robotPart);
  CQorvArray<CQorvWebLink*> links;
  links.Add(new CQorvWebLink(QorvHtmlEscape(QorvTranslate(u"Purview->All")),
                             QorvHtmlEscape(WithQuery(u"Users.html", q)),
                             filter == 0));
  for (int p = 0; p < 6; ++p) {
    std::u16string link = u"Users.html?pv=" + DecimalText(p + 1);
    if (!q.empty()) {
      link += u"&" + q;
    }
    links.Add(new CQorvWebLink(titles[p], QorvHtmlEscape(link), filter == p + 1));
  }
  std::u16string filterLinks;
  BuildLinkList(true, links, filterLinks);
  links.FreeAll();
  const std::u16string filterPart = filter != 0 ? u"pv=" + DecimalText(filter) : std::u16string();
  const std::u16string postUrl = WithQuery(
      u"Users.html", JoinQuery(JoinQuery(filterPart, PageQueryPart(pageIndex)), robotPart));

  CQorvStringMap slots;
  AddListSlots(request, session.Data(), rowIds, pager, JoinQuery(filterPart, robotPart), slots);
  static const PageLabel labels[] = {
      {u"<%Web.Users.Column.Username%>", u"Web.Users.Column->User Name"},
      {u"<%Web.Users.Column.Nickname%>", u"Web.Users.Column->Nick Name"},
      {u"<%Web.Users.Column.Created%>", u"Web.Users.Column->Created"},
      {u"<%Web.Users.Column.Purview%>", u"Web.Users.Column->Purview"},
      {u"<%Web.Users.Button.SelectAll%>", u"Web.Users.Button->Select All"},
      {u"<%Web.Users.Button.UnselectAll%>", u"Web.Users.Button->Unselect All"},
      {u"<%Web.Users.Button.Save%>", u"Web.Users.Button->Save"},
      {u"<%Web.Users.Button.Delete%>", u"Web.Users.Button->Delete"},
      {u"<%Web.Users.Button.ClearPassword%>", u"Web.Users.Button->Clear Password"},
  };
  AddLabelSlots(labels, slots);
  slots.Set(u"<%filter_links%>", filterLinks);
  slots.Set(u"<%users%>", rows);
  slots.Set(u"<%post_url%>", QorvHtmlEscape(postUrl));
  slots.Set(u"<%status%>", QorvHtmlEscape(QorvFormatText(u"Total %d users.", pager.GetSumCount())));
  response.ApplyTemplate(slots);
  return true;
}
