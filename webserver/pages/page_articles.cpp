// The article tree pages of an administrator: the list of one class
// ("Articles.html") and the edit page of one article ("EditArticle.html").
//
// Only holders of "$ART" reach them (the gate table), and every change is a
// posted form with the session's token (OnRequest). Titles are stored text:
// they are HTML-escaped wherever a page shows them, and the edit form shows
// the stored title and content escaped, so they come back unchanged when
// the form is saved. A paste that would put a class into itself or below
// itself is refused: the tree would otherwise lose that branch in a cycle.
#include <string>

#include "foundation/datetime.h"
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "serverlist/client_pool.h"
#include "webserver/pages/admin_lists.h"
#include "webserver/pages/page_pieces.h"
#include "webserver/pages/robot_web_server_handler.h"

namespace {

// Bit of an article's attributes that marks it as a class, an entry that holds other articles. The
// icons, the list rows and the edit form's "Is class" box all test this bit.
constexpr int64_t kArticleClassBit = 1;
// Bit that marks an article as internal. It is shown by the "not in list" icons and set by the
// "not in list" checkbox, and a new article takes it from its parent class.
constexpr int64_t kArticleInternalBit = 2;

// Picks one of four icons from the two bits and ignores all other bits. For example, attributes 3
// (class and internal) give "folder_not_in_list.png", and attributes 0 give "article.png".
const char16_t* ArticleIcon(int64_t attributes) {
  const bool isClass = (attributes & kArticleClassBit) != 0;
  const bool internal = (attributes & kArticleInternalBit) != 0;
  if (isClass) {
    return internal ? u"folder_not_in_list.png" : u"folder.png";
  }
  return internal ? u"article_not_in_list.png" : u"article.png";
}

// The file name is put into the tag unescaped. Every caller in this file passes a fixed literal.
std::u16string IconHtml(const char16_t* file) {
  return u"<img class=\"STYLE_ARTICLE_ICON\" src=\"images/" + std::u16string(file) + u"\" />";
}

// The cut articles may not be pasted into the shown class when the class is
// one of them or lies below one of them.
bool PasteMakesCycle(CRobotSocketClient& client, int64_t target, const CQorvIdMap& cut,
                     bool& cycle, std::u16string& message) {
  // cycle starts false, so a paste into the root (-1) returns at once with no cycle and no server
  // call, since the root lies below no article.
  cycle = false;
  if (target == -1) {
    return true;
  }
  // GetParentArticleTrees fills path with items that this code frees, so FreeAll runs before both
  // returns. BuildClassLinks reads the same path as the chain of classes down to the target.
  CQorvArray<CArticleItem*> path;
  if (!client.GetParentArticleTrees(target, path, message)) {
    path.FreeAll();
    return false;
  }
  // A cut id anywhere on the path means the target lies inside a cut branch. For example, with
  // class 5 cut and a paste into 9 whose path is 2, 5, 9, cycle becomes true.
  for (CArticleItem* article : path) {
    cycle = cycle || cut.Contains(article->GetId());
  }
  cycle = cycle || cut.Contains(target);
  path.FreeAll();
  return true;
}

}  // namespace

// Builds the breadcrumb HTML "Root\A\B" for classId and reports the id of that class's parent,
// with -1 meaning the root.
bool BuildClassLinks(CRobotSocketClient& client, bool linkLast, std::u16string& message,
                     int64_t& parentId, std::u16string& html, const std::u16string& extraQuery,
                     int64_t classId) {
  // The outputs are reset first, so a failed read leaves parentId at -1 and html empty.
  parentId = -1;
  html.clear();
  CQorvArray<CArticleItem*> path;
  if (!client.GetParentArticleTrees(classId, path, message)) {
    path.FreeAll();
    return false;
  }
  // The last entry is classId itself, so the one before it is its parent. For example, path [2, 7]
  // for class 7 gives parentId 2, while path [7] leaves -1.
  if (path.Count() >= 2) {
    parentId = path.GetAt(path.Count() - 2)->GetId();
  }
  // The root is plain text when the root itself is shown. Otherwise it links to Articles.html,
  // with extraQuery as the whole query.
  const std::u16string root = QorvHtmlEscape(QorvTranslate(u"Web.Link->Root class"));
  if (classId == -1) {
    html = root;
  } else {
    html = u"<a href=\"Articles.html" +
           (extraQuery.empty() ? std::u16string() : u"?" + QorvHtmlEscape(extraQuery)) + u"\">" +
           root + u"</a>";
  }
  // A backslash goes before every level. Titles are escaped as stored text. linkLast decides
  // whether the shown class is a link as well: the upload page passes true, while the list and
  // edit pages pass false.
  for (int32_t i = 0; i < path.Count(); ++i) {
    const CArticleItem* article = path.GetAt(i);
    html += u"\\";
    const std::u16string title = QorvHtmlEscape(article->GetTitle());
    if (linkLast || i + 1 < path.Count()) {
      // extraQuery is joined with "&amp;" because it sits inside an HTML attribute, and it is
      // escaped itself.
      html += u"<a href=\"Articles.html?id=" + DecimalText(article->GetId()) +
              (extraQuery.empty() ? std::u16string() : u"&amp;" + QorvHtmlEscape(extraQuery)) +
              u"\">" + title + u"</a>";
    } else {
      html += title;
    }
  }
  path.FreeAll();
  return true;
}

// Applies at most one posted action, in the priority Delete, Cut, Cancel Cut, Paste. It then lists
// one page of the class's children with breadcrumbs and action links. The cut set lives in the
// session, so it lasts across pages and classes until it is pasted or cleared.
bool CRobotWebServerHandler::HandleArticles(CQorvHttpRequest& request,
                                            CQorvHttpResponse& response,
                                            std::u16string& message) {
  CRobotPageSession session(*this, request);
  CRobotPageClient client;
  if (!client.Open(session, message)) {
    return false;
  }
  // -1 stands for the root class, both here and in every link built below.
  const int64_t classId = request.GetParamInt64(u"id", -1);
  CQorvIdMap& cut = session->GetCutArticleIds();
  if (request.HasParam(u"btnDelete") || request.HasParam(u"btnCut") ||
      request.HasParam(u"btnClearCut") || request.HasParam(u"btnPaste")) {
    CQorvArray<int64_t> selected;
    PostedSelection(request, selected);
    if (request.HasParam(u"btnDelete")) {
      if (!client->DeleteArticles(selected, message)) {
        return false;
      }
    } else if (request.HasParam(u"btnCut")) {
      // Cut only records the ids in the session. Nothing moves on the database server until Paste.
      cut.AddIds(selected);
      session.MarkChanged();
    } else if (request.HasParam(u"btnClearCut")) {
      cut.Clear();
      session.MarkChanged();
    } else {
      // Paste moves every cut id into the shown class. It first refuses a target that is cut
      // itself or lies below a cut article.
      bool cycle = false;
      if (!PasteMakesCycle(*client.Get(), classId, cut, cycle, message)) {
        return false;
      }
      if (cycle) {
        message = QorvTranslate(u"A class can't be pasted into itself or into one of its classes.");
        return false;
      }
      CQorvArray<int64_t> ids;
      cut.GetIds(ids);
      if (!client->MoveArticles(classId, ids, message)) {
        return false;
      }
      // The cut set is emptied only after a successful move. After a failure it stays, so the user
      // can paste elsewhere.
      cut.Clear();
      session.MarkChanged();
    }
  }
  // Delete changes only server data, so the session is written back just for the three actions
  // that change the cut set.
  if (request.HasParam(u"btnCut") || request.HasParam(u"btnClearCut") ||
      request.HasParam(u"btnPaste")) {
    session.WriteBack();
  }

  // The server fills the pager with totals; GetSumCount gives the count in the status line.
  CQorvPager pager = ListPager(RequestedPageIndex(request));
  const std::u16string robot = RequestParam(request, u"robot");
  CQorvArray<CArticleItem*> children;
  if (!client->GetChildArticles(classId, pager, children, message)) {
    children.FreeAll();
    return false;
  }
  // robotQuery carries the robot through the breadcrumbs. pagerQuery also adds the class id, so
  // the pager links and the post URL stay in this class.
  const std::u16string robotQuery = QueryPart(u"robot", robot);
  const std::u16string pagerQuery =
      JoinQuery(robotQuery, classId == -1 ? std::u16string() : u"id=" + DecimalText(classId));
  int64_t parentId = -1;
  std::u16string classLinks;
  if (!BuildClassLinks(*client.Get(), false, message, parentId, classLinks, robotQuery, classId)) {
    children.FreeAll();
    return false;
  }
  client.Release();
  // From GetChildArticles on, every exit has to free children, because the array owns the items.
  if (!SendFile(true, true, message, response, u"Articles.html")) {
    children.FreeAll();
    return false;
  }

  std::u16string url;
  request.GetUrl(url);
  const std::u16string encodedUrl = UrlEncodeParam(url);
  const std::u16string robotTail = RobotLinkTail(robot);
  std::u16string rows;
  // A non-root class gets a "previous folder" row pointing to parentId. For a top-level class that
  // id is -1, so the link opens the root list.
  if (classId != -1) {
    rows += u"<tr><td>&nbsp;</td><td colspan=\"3\">" + IconHtml(u"back.png") +
            u"<a href=\"Articles.html?id=" + DecimalText(parentId) + robotTail + u"\">" +
            QorvHtmlEscape(QorvTranslate(u"Goto previous folder...")) + u"</a></td></tr>\r\n";
  }
  CQorvArray<int64_t> rowIds;
  const std::u16string modify = QorvHtmlEscape(QorvTranslate(u"Web.Url->Modify"));
  // Only classes link into their own list. Each Modify link carries parent_id unless the parent is
  // -1 or the article itself, plus redirect_url back to this page.
  for (const CArticleItem* child : children) {
    const int64_t id = child->GetId();
    const bool isClass = (child->GetAttributes() & kArticleClassBit) != 0;
    std::u16string title = QorvHtmlEscape(child->GetTitle());
    // An empty title becomes &nbsp;. Cut articles are shown in bold italics, so the cut set is
    // visible in the list.
    if (title.empty()) {
      title = u"&nbsp;";
    }
    if (cut.Contains(id)) {
      title = u"<em><b>" + title + u"</b></em>";
    }
    const int64_t parent = child->GetParentId();
    AppendListRow(
        rows, rowIds, id, u"<td>",
        u"</td><td>" + IconHtml(ArticleIcon(child->GetAttributes())) +
            (isClass ? u"<a href=\"Articles.html?id=" + DecimalText(id) + robotTail + u"\">" +
                           title + u"</a>"
                     : title) +
            u"</td><td>" + FormatDateTimeText(child->GetCreated()) + u"</td><td>" +
            u"<a href=\"EditArticle.html?id=" + DecimalText(id) + robotTail +
            ((parent == -1 || parent == id) ? std::u16string()
                                            : u"&amp;parent_id=" + DecimalText(parent)) +
            u"&amp;redirect_url=" + encodedUrl + u"\">" + modify + u"</a></td></tr>");
  }
  children.FreeAll();

  // Add passes the class as parent_id, while Upload and Download pass it as id. Download does not
  // carry the robot. All three return here through redirect_url.
  std::u16string addUrl = WithRobot(u"EditArticle.html", robot);
  std::u16string uploadUrl = WithRobot(u"UploadArticles.html", robot);
  std::u16string downloadUrl = u"DownloadArticles.html";
  if (classId != -1) {
    addUrl = AddUrlParamEncoded(addUrl, u"parent_id", DecimalText(classId));
    uploadUrl = AddUrlParamEncoded(uploadUrl, u"id", DecimalText(classId));
    downloadUrl = AddUrlParamEncoded(downloadUrl, u"id", DecimalText(classId));
  }
  addUrl = AddUrlParamEncoded(addUrl, u"redirect_url", url);
  uploadUrl = AddUrlParamEncoded(uploadUrl, u"redirect_url", url);
  downloadUrl = AddUrlParamEncoded(downloadUrl, u"redirect_url", url);

  // For example, 3 cut articles and 40 in the class give "Total 3 articles cuted.,Total 40
  // articles.".
  std::u16string status;
  const int32_t cutCount = session->GetCutArticleIds().Count();
  if (cutCount > 0) {
    status = QorvFormatText(u"Total %d articles cuted.", cutCount) + u",";
  }
  status += QorvFormatText(u"Total %d articles.", pager.GetSumCount());

  CQorvStringMap slots;
  AddListSlots(request, session.Data(), rowIds, pager, pagerQuery, slots);
  static const PageLabel labels[] = {
      {u"<%Web.Articles.Column.Title%>", u"Web.Articles.Column.Title->Title"},
      {u"<%Web.Articles.Column.Created%>", u"Web.Articles.Column.Title->Created"},
      {u"<%Web.Articles.Column.Operator%>", u"Web.Articles.Column.Title->Operator"},
      {u"<%Web.Articles.Button.AddNew%>", u"Web.Articles.Button->Add New"},
      {u"<%Web.Articles.Button.SelectAll%>", u"Web.Articles.Button->Select All"},
      {u"<%Web.Articles.Button.UnselectAll%>", u"Web.Articles.Button->Unselect All"},
      {u"<%Web.Articles.Button.Cut%>", u"Web.Articles.Button->Cut"},
      {u"<%Web.Articles.Button.CancelCut%>", u"Web.Articles.Button->Cancel Cut"},
      {u"<%Web.Articles.Button.Paste%>", u"Web.Articles.Button->Paste"},
      {u"<%Web.Articles.Button.Delete%>", u"Web.Articles.Button->Delete"},
      {u"<%Web.Articles.Button.Upload%>", u"Web.Articles.Button->Upload"},
      {u"<%Web.Articles.Button.Download%>", u"Web.Articles.Button->Download"},
  };
  AddLabelSlots(labels, slots);
  slots.Set(u"<%post_url%>", QorvHtmlEscape(WithQuery(u"Articles.html", pagerQuery)));
  slots.Set(u"<%articles%>", rows);
  slots.Set(u"<%class_links%>", classLinks);
  slots.Set(u"<%add_article_url%>", QorvHtmlEscape(addUrl));
  slots.Set(u"<%upload_articles_url%>", QorvHtmlEscape(uploadUrl));
  slots.Set(u"<%download_articles_url%>", QorvHtmlEscape(downloadUrl));
  // Paste and Cancel Cut are disabled while nothing is cut.
  slots.Set(u"<%paste_disabled%>", cutCount == 0 ? u"Disabled" : u"");
  slots.Set(u"<%clear_cut_disabled%>", cutCount == 0 ? u"Disabled" : u"");
  slots.Set(u"<%status%>", QorvHtmlEscape(status));
  response.ApplyTemplate(slots);
  return true;
}

// Serves both a new article (id -1) and an existing one. A Save or Delete post ends in
// FinishFormChange; any other request draws the form.
bool CRobotWebServerHandler::HandleEditArticle(CQorvHttpRequest& request,
                                               CQorvHttpResponse& response,
                                               std::u16string& message) {
  const std::u16string redirectUrl = RequestParam(request, u"redirect_url");
  const int64_t id = request.GetParamInt64(u"id", -1);
  const int64_t parentId = request.GetParamInt64(u"parent_id", -1);
  CRobotPageSession session(*this, request);
  CRobotPageClient client;
  if (!client.Open(session, message)) {
    return false;
  }
  CArticleItem article;
  if (id != -1 && !client->ReadArticle(id, article, message)) {
    return false;
  }
  // A new article under a class inherits only the parent's internal bit. For example, a parent
  // with attributes 3 gives the new article bit 2 but not the class bit.
  if (id == -1 && parentId != -1) {
    CArticleItem parent;
    if (!client->ReadArticle(parentId, parent, message)) {
      return false;
    }
    article.SetAttributes((article.GetAttributes() & ~kArticleInternalBit) |
                          (parent.GetAttributes() & kArticleInternalBit));
  }
  if (request.HasParam(u"btnSave")) {
    const std::u16string title = RequestParam(request, u"txtTitle");
    if (title.empty()) {
      message = QorvTranslate(u"Title can't be empty.");
      return false;
    }
    // Both bits are cleared and then set again from the checkboxes, since an unchecked box posts
    // nothing. All other stored bits are kept.
    int64_t attributes = article.GetAttributes() & ~(kArticleClassBit | kArticleInternalBit);
    if (request.HasParam(u"chkIsClass")) {
      attributes |= kArticleClassBit;
    }
    if (request.HasParam(u"chkIsNotInList")) {
      attributes |= kArticleInternalBit;
    }
    article.SetTitle(title);
    article.SetAttributes(attributes);
    article.SetContent(RequestParam(request, u"txtContent"));
    bool saved = false;
    // The owner and the parent are set only when adding; an update keeps the stored ones.
    if (id == -1) {
      article.SetUserId(session->GetUserId());
      article.SetParentId(parentId);
      saved = client->AddArticle(article, message);
    } else {
      saved = client->UpdateArticle(article, message);
    }
    if (!saved) {
      return false;
    }
    return FinishFormChange(client, response, redirectUrl);
  }
  if (request.HasParam(u"btnDelete")) {
    if (!DeleteShownRow(*client.Get(), &CRobotSocketClient::DeleteArticles, id, message)) {
      return false;
    }
    return FinishFormChange(client, response, redirectUrl);
  }
  int64_t ownerParent = -1;
  std::u16string classTitle;
  // The breadcrumb comes from the parent_id of the request. An existing article opened without it
  // therefore shows only the root.
  if (!BuildClassLinks(*client.Get(), false, message, ownerParent, classTitle, u"", parentId)) {
    return false;
  }
  client.Release();
  if (!SendFile(true, true, message, response, u"EditArticle.html")) {
    return false;
  }
  static const PageLabel labels[] = {
      {u"<%Web.EditArticle.Url.OwnerClass%>", u"Web.EditArticle.Url->Owner Class"},
      {u"<%Web.EditArticle.Column.Title%>", u"Web.EditArticle.Column->Title"},
      {u"<%Web.EditArticle.Column.IsClass%>", u"Web.EditArticle.Column->Is class"},
      {u"<%Web.EditArticle.Column.IsNotInList%>",
       u"Web.EditArticle.Column->Internal answer,not search content"},
      {u"<%Web.EditArticle.Column.Content%>", u"Web.EditArticle.Column->Content"},
      {u"<%Web.EditArticle.Button.Save%>", u"Web.EditArticle.Button->Save"},
      {u"<%Web.EditArticle.Button.Delete%>", u"Web.EditArticle.Button->Delete"},
      {u"<%Web.EditArticle.Button.Cancel%>", u"Web.EditArticle.Button->Cancel"},
  };
  CQorvStringMap slots;
  // The form posts back with the same id and parent_id, so a new article is saved under the same
  // class. id == -1 tells the form that the article is new.
  AddEditFormSlots(
      request, session.Data(), labels,
      u"EditArticle.html?id=" + DecimalText(id) + u"&parent_id=" + DecimalText(parentId),
      redirectUrl, id == -1, slots);
  slots.Set(u"<%art_is_class%>", (article.GetAttributes() & kArticleClassBit) ? u"Checked" : u"");
  slots.Set(u"<%art_is_not_in_list%>",
            (article.GetAttributes() & kArticleInternalBit) ? u"Checked" : u"");
  slots.Set(u"<%class_title%>", classTitle);
  slots.Set(u"<%art_title%>", QorvHtmlEscape(article.GetTitle()));
  slots.Set(u"<%art_content%>", QorvHtmlEscape(article.GetContent()));
  response.ApplyTemplate(slots);
  return true;
}
