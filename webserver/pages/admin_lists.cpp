/*
 * Builds the shared pieces of the administrator's list pages. It reads which listed rows a posted
 * form selected and which page was asked for, writes rows with their check boxes, composes query
 * strings and form addresses, and passes deletes to a robot-client command. A page appends rows
 * only through AppendListRow, which records each id, so PostedSelection later matches boxes
 * against exactly those ids. Each query helper returns an empty string for an empty value, so
 * helpers chain through JoinQuery without stray "&" or "?".
 */
#include "webserver/pages/admin_lists.h"

#include <string>

#include "foundation/containers.h"
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/strings.h"
#include "serverlist/db_commands.h"
#include "webserver/http/http_request.h"
#include "webserver/pages/page_pieces.h"

void PostedSelection(const CQorvHttpRequest& request, CQorvArray<int64_t>& selected) {
  selected.Clear();
  CQorvArray<int64_t> posted;
  CQorvStrings::TextToInt64Array(request.GetParam(u"ids"), posted, u",");
  // The result follows the order of "ids", not the order in which the boxes arrive; a listed id
  // without its box is skipped.
  for (int64_t id : posted) {
    // HasParamText counts a box that was posted with an empty value, so "chk_sel_7=" still selects
    // 7.
    if (request.HasParamText(u"chk_sel_" + DecimalText(id))) {
      selected.Add(id);
    }
  }
}

int32_t RequestedPageIndex(const CQorvHttpRequest& request) {
  if (!request.HasParam(u"page")) {
    return 0;
  }
  const int32_t page = request.GetParamInt(u"page", 0);
  // page=1 and anything below it map to 0, and page=3 gives 2; a non-number reads as GetParamInt's
  // default 0.
  return page > 1 ? page - 1 : 0;
}

CQorvPager ListPager(int32_t pageIndex) {
  CQorvPager pager;
  pager.SetCountPerPage(kAdminRowsPerPage);
  pager.SetPageIndex(pageIndex);
  return pager;
}

std::u16string ListRowOpen() { return u"<tr>"; }

std::u16string RowCheckBox(int64_t id) {
  const std::u16string text = DecimalText(id);
  return u"<input type=\"checkbox\" name=\"chk_sel_" + text + u"\" id=\"chk_sel_" + text +
         u"\" data-refresh=\"" + text + u"\" />";
}

std::u16string DecimalText(int64_t value) { return FromUtf8(std::to_string(value)); }

std::u16string JoinQuery(const std::u16string& query, const std::u16string& part) {
  if (part.empty()) {
    return query;
  }
  return query.empty() ? part : query + u"&" + part;
}

std::u16string QueryPart(const char16_t* name, const std::u16string& value) {
  return value.empty() ? std::u16string() : std::u16string(name) + u"=" + UrlEncodeParam(value);
}

std::u16string PageQueryPart(int32_t pageIndex) {
  // Widening to int64_t before adding 1 keeps the largest index from overflowing: 2147483646 gives
  // "page=2147483647".
  return pageIndex > 0 ? u"page=" + DecimalText(int64_t{pageIndex} + 1) : std::u16string();
}

std::u16string WithQuery(const std::u16string& page, const std::u16string& query) {
  return query.empty() ? page : page + u"?" + query;
}

std::u16string RobotLinkTail(const std::u16string& robot) {
  return robot.empty() ? std::u16string() : u"&amp;robot=" + UrlEncodeParam(robot);
}

void AppendListRow(std::u16string& rows, CQorvArray<int64_t>& rowIds, int64_t id,
                   const char16_t* cellOpen, const std::u16string& cells) {
  // The separator goes before every row but the first, keyed on rowIds, so rows and rowIds must
  // start empty together.
  if (rowIds.Count() > 0) {
    rows += u"\r\n";
  }
  rows += ListRowOpen() + cellOpen + RowCheckBox(id) + cells;
  rowIds.Add(id);
}

bool IsNewSearch(const CQorvHttpRequest& request, const char16_t* field) {
  return request.IsPost() && request.HasParamText(field);
}

std::u16string ListFilter(const CQorvHttpRequest& request, const char16_t* field,
                          const char16_t* param) {
  std::u16string value;
  // On a GET the field is ignored even when present, so a link keeps its own filter; on a POST an
  // empty field still wins and clears the filter.
  request.GetParam(IsNewSearch(request, field) ? field : param, value);
  return value;
}

void AddSearchListUrls(const char16_t* page, const std::u16string& robot, int32_t pageIndex,
                       const std::u16string& pagerQuery, CQorvStringMap& slots) {
  slots.Set(u"<%search_post_url%>", QorvHtmlEscape(WithRobot(page, robot)));
  // Page index 0 adds no page part, so the first page's address carries only pagerQuery, or
  // nothing.
  slots.Set(u"<%post_url%>",
            QorvHtmlEscape(WithQuery(page, JoinQuery(PageQueryPart(pageIndex), pagerQuery))));
}

bool DeletePostedRows(const CQorvHttpRequest& request, CRobotSocketClient& client,
                      DeleteRowsCommand command, std::u16string& message) {
  if (!request.HasParam(u"btnDelete")) {
    // No delete asked counts as success, so a plain showing of the list is never reported as a
    // failure.
    return true;
  }
  CQorvArray<int64_t> selected;
  PostedSelection(request, selected);
  // Calls the member-function pointer on client; an empty selection is handed to the command as it
  // is.
  return (client.*command)(selected, message);
}

bool DeleteShownRow(CRobotSocketClient& client, DeleteRowsCommand command, int64_t id,
                    std::u16string& message) {
  CQorvArray<int64_t> ids;
  // A single id goes through the same array-taking command as a list delete.
  ids.Add(id);
  return (client.*command)(ids, message);
}
