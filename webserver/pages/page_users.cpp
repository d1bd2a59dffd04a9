// The users page ("Users.html"): the users 20 to a page, filtered by
// purview; a holder of "$USR" deletes users, clears their passwords and
// grants or withdraws their six purviews.
//
// The purview boxes are written disabled; the page's script enables the
// boxes of a row while its check box is ticked, so that only selected rows
// post their boxes, and a box that is not posted counts as unchecked.
// Withdrawing a purview removes every occurrence of its code, so a record
// that holds a code twice loses the right too. The sessions of every user
// changed here read their record again at their next request.
#include <string>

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
    if (request.HasParam(u"btnDelete")) {
      if (!client->DeleteUsers(selected, message)) {
        return false;
      }
    } else if (request.HasParam(u"btnClearPassword")) {
      if (!client->ClearUsersPassword(selected, message)) {
        return false;
      }
    } else {
      CQorvIdObjectMap<CUserItem*> records;
      if (!client->GetUsersToMap(selected, records, message)) {
        return false;
      }
      for (int64_t id : selected) {
        CUserItem* user = records.Get(id);
        if (user == nullptr) {
          continue;
        }
        bool posted[6];
        for (int i = 0; i < 6; ++i) {
          posted[i] = request.HasParamText(BoxName(kPurviewBoxes[i].letter, id));
        }
        user->SetStringPurviews(ApplyPurviewBoxes(user->GetStringPurviews(), posted));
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
    std::u16string cells;
    user->GetInfoLink(true, url, cells, robot);
    cells += u"</td><td>" + QorvHtmlEscape(user->GetNickname()) + u"</td><td>" +
             FormatDateTimeText(user->GetCreated()) + u"</td><td><div>";
    for (int p = 0; p < 6; ++p) {
      const bool held = user->GetStringPurviews().find(std::u16string(kPurviewBoxes[p].code) +
                                                       u";") != std::u16string::npos;
      cells += u"<label class=\"purview\"><input type=\"checkbox\" name=\"" +
               BoxName(kPurviewBoxes[p].letter, id) + u"\" data-row=\"" + DecimalText(id) +
               u"\" value=\"1\" Disabled" + (held ? u" Checked" : u"") + u"/>" + titles[p] +
               u"</label>";
    }
    AppendListRow(rows, rowIds, id, u"<td>", cells + u"</div></td></tr>");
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
