// Pieces shared by the administrator's list pages (articles, talks, words,
// logs, users): the posted selection, the requested page, and the opening of
// a row with its check box.
//
// A list page writes the ids of its rows into "ids"; each row has a check
// box "chk_sel_" + id; a posted form sends "ids" back and the selection is
// every listed id whose box came with it, in the listed order. A box named
// for an id that the page did not list is ignored.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/array.h"
#include "foundation/pager.h"

class CQorvHttpRequest;

inline constexpr int32_t kAdminRowsPerPage = 20;
inline constexpr int32_t kAdminPagerWindow = 10;

// The selection of a posted list form.
void PostedSelection(const CQorvHttpRequest& request, CQorvArray<int64_t>& selected);
// The 0-based page index of "page" (1-based; missing, 0 or less: 0).
int32_t RequestedPageIndex(const CQorvHttpRequest& request);
// The pager of a list: kAdminRowsPerPage rows a page, at pageIndex.
CQorvPager ListPager(int32_t pageIndex);
// The opening of a list row (its hover mark comes from the style sheet:
// the pages carry no inline script).
std::u16string ListRowOpen();
// The row's check box "chk_sel_" + id; the site's script calls
// refresh_controls(id) when it changes (data-refresh).
std::u16string RowCheckBox(int64_t id);
// The decimal text of an id or count.
std::u16string DecimalText(int64_t value);
// query + "&" + part (part alone when query is empty; query when part is).
std::u16string JoinQuery(const std::u16string& query, const std::u16string& part);
// name + "=" + the URL-encoded value; empty when value is.
std::u16string QueryPart(const char16_t* name, const std::u16string& value);
// "page=" + the 1-based page number of a 0-based page index; empty for the
// first page.
std::u16string PageQueryPart(int32_t pageIndex);
// page + "?" + query; page alone when query is empty.
std::u16string WithQuery(const std::u16string& page, const std::u16string& query);
// "&amp;robot=" + the URL-encoded robot, for a link inside HTML; empty when
// robot is.
std::u16string RobotLinkTail(const std::u16string& robot);

// Appends one list row: "\r\n" between rows, the row's opening, cellOpen
// (the first cell's tag) with the row's check box, then cells (the rest of
// the row, up to "</tr>"). The id joins rowIds, the page's "ids" field, so
// a check box always stands for a listed id.
void AppendListRow(std::u16string& rows, CQorvArray<int64_t>& rowIds, int64_t id,
                   const char16_t* cellOpen, const std::u16string& cells);

// True when a posted search form carries its field: a new search, shown
// from the first page.
bool IsNewSearch(const CQorvHttpRequest& request, const char16_t* field);
// The filter of a list with a search form: the form's field on a new
// search, else the parameter the list's own links carry.
std::u16string ListFilter(const CQorvHttpRequest& request, const char16_t* field,
                          const char16_t* param);

class CQorvStringMap;
// The two addresses of a list page with a search form: "<%search_post_url%>"
// (the page with the robot) and "<%post_url%>" (the page with the shown
// page number and pagerQuery, the filters of the page links, so that a
// delete shows the same list again), both HTML-escaped.
void AddSearchListUrls(const char16_t* page, const std::u16string& robot, int32_t pageIndex,
                       const std::u16string& pagerQuery, CQorvStringMap& slots);

class CRobotSocketClient;

// A command that deletes rows by their ids (DeleteTalks, DeleteLogs, ...).
using DeleteRowsCommand = bool (CRobotSocketClient::*)(const CQorvArray<int64_t>&,
                                                       std::u16string&);
// The delete of a posted "btnDelete": the selected rows go through command.
// True when no delete was asked or it went through; else false with the
// command's message.
bool DeletePostedRows(const CQorvHttpRequest& request, CRobotSocketClient& client,
                      DeleteRowsCommand command, std::u16string& message);
// The delete of the one row an edit page shows; false with the command's
// message.
bool DeleteShownRow(CRobotSocketClient& client, DeleteRowsCommand command, int64_t id,
                    std::u16string& message);

// The class path of a class as HTML: the root ("Web.Link->Root class", a
// link unless the class is the root), then for each class of the path from
// the top down a backslash and its title (HTML-escaped), linked to
// "Articles.html?id=..." unless it is the last and linkLast is clear. The
// extra query goes into every link. parentId is the class's parent (-1 at
// the root). False with the command's message when the path cannot be read.
bool BuildClassLinks(CRobotSocketClient& client, bool linkLast, std::u16string& message,
                     int64_t& parentId, std::u16string& html, const std::u16string& extraQuery,
                     int64_t classId);

// The purviews text of a user after a save of the Users page: for each of
// the six purviews in the page's order ($RBT, $SYSINFO, $USR, $ART, $TLK,
// $SET) a posted box appends its code + ";" when missing, a box not posted
// removes every occurrence of it. Other codes stay as they are.
std::u16string ApplyPurviewBoxes(const std::u16string& purviews, const bool posted[6]);

// The attachment name of a download: the asked name without control
// characters, quotes, slashes, backslashes and semicolons (and without
// leading dots and blanks), at most 200 characters; the fallback when
// nothing is left.
std::u16string SafeAttachmentName(const std::u16string& name, const std::u16string& fallback);
