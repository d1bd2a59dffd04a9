#include "webserver/pages/admin_lists.h"

#include <string>

#include "foundation/strings.h"
#include "webserver/http/http_request.h"

void PostedSelection(const CQorvHttpRequest& request, CQorvArray<int64_t>& selected) {
  selected.Clear();
  CQorvArray<int64_t> posted;
  CQorvStrings::TextToInt64Array(request.GetParam(u"ids"), posted, u",");
  for (int64_t id : posted) {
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
  return page > 1 ? page - 1 : 0;
}

std::u16string ListRowOpen() {
  return u"<tr onMouseOver=\"this.className='STYLE_TR_SELECTED';\" "
         u"onMouseOut=\"this.className='STYLE_TR_UNSELECTED';\" >";
}

std::u16string RowCheckBox(int64_t id) {
  const std::u16string text = DecimalText(id);
  return u"<input type=\"checkbox\" name=\"chk_sel_" + text + u"\" id=\"chk_sel_" + text +
         u"\" onclick=\"refresh_controls(" + text + u")\" />";
}

std::u16string DecimalText(int64_t value) { return FromUtf8(std::to_string(value)); }

std::u16string JoinQuery(const std::u16string& query, const std::u16string& part) {
  if (part.empty()) {
    return query;
  }
  return query.empty() ? part : query + u"&" + part;
}
