// Article trees in and out through the browser: the upload page
// ("UploadArticles.html", a multipart form with the file) and the download
// ("DownloadArticles.html", a prompt, then the class's articles as a packed
// ".rbtarts" attachment). Both need "$ART" (the gate table).
//
// A file travels Base64-encoded inside one request to the database server,
// whose limit after login (32 MiB) holds the Base64 text of any file the
// web server's own request limit lets through; a body past that limit is
// refused by the HTTP server, and a file that fills the request is refused
// here with a clear message before anything is sent. The tree of a
// download comes from the database server in parts, which the client joins
// into one document, each awaited as long as it may wait its turn there
// (CQorvSocketXmlTimeouts::downloadReceiveMs). The attachment name keeps
// only characters that are safe in a header and a file name.
#include <string>

#include "foundation/dll_knl.h"
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "foundation/stream.h"
#include "serverlist/client_pool.h"
#include "serverlist/socket_xml.h"
#include "webserver/http/page_links.h"
#include "webserver/pages/admin_lists.h"
#include "webserver/pages/page_pieces.h"
#include "webserver/pages/robot_web_server_handler.h"
#include "webserver/pages/web_server_base.h"

namespace {

// The web server's request limit less room for the rest of the multipart
// body; its Base64 text (4/3 of it) stays inside the database server's
// request limit after login.
constexpr uint32_t kMaxUploadBytes = CWebServerBase::kMaxRequestSize - 65536;
static_assert(static_cast<int64_t>(kMaxUploadBytes) / 3 * 4 + 65536 < kQorvSocketXmlSessionReadLimit);

}  // namespace

std::u16string SafeAttachmentName(const std::u16string& name, const std::u16string& fallback) {
  std::u16string out;
  for (char16_t c : name) {
    if (c < 0x20 || c == 0x7f || c == u'"' || c == u'\\' || c == u'/' || c == u';' ||
        c == 0x2028 || c == 0x2029) {
      continue;
    }
    out += c;
  }
  while (!out.empty() && (out.front() == u'.' || out.front() == u' ')) {
    out.erase(out.begin());
  }
  if (out.size() > 200) {
    out.resize(200);
  }
  return out.empty() ? fallback : out;
}

bool CRobotWebServerHandler::HandleUploadArticles(CQorvHttpRequest& request,
                                                  CQorvHttpResponse& response,
                                                  std::u16string& message) {
  const std::u16string redirectUrl = RequestParam(request, u"redirect_url");
  const int64_t classId = request.GetParamInt64(u"id", -1);
  CRobotPageSession session(*this, request);
  CRobotPageClient client;
  if (!client.Open(session, message)) {
    return false;
  }
  int64_t parentId = -1;
  std::u16string classTitle;
  if (!BuildClassLinks(*client.Get(), true, message, parentId, classTitle, u"", classId)) {
    return false;
  }
  int32_t sum = 0;
  int32_t uploaded = 0;
  int32_t duplicated = 0;
  bool done = false;
  if (request.GetParts().Get(u"btnUpload") != nullptr) {
    CQorvMimeItem* file = request.GetParts().Get(u"txtFileName");
    std::u16string fileName;
    if (file != nullptr) {
      file->GetFileName(fileName);
    }
    if (fileName.empty()) {
      message = QorvTranslate(u"File name can't be empty.");
      return false;
    }
    if (file->GetData().size > kMaxUploadBytes) {
      message = QorvFormatText(u"The file is too large, at most %d MB can be uploaded.",
                               static_cast<int32_t>(kMaxUploadBytes / (1024 * 1024)));
      return false;
    }
    if (!client->UploadArticles(file->GetData(), classId, session->GetUserId(), sum, uploaded,
                                duplicated, message)) {
      return false;
    }
    done = true;
  }
  client.Release();
  if (!SendFile(true, true, message, response, u"UploadArticles.html")) {
    return false;
  }
  CQorvStringMap slots;
  AddCommonSlots(request, session.Data(), slots);
  static const PageLabel labels[] = {
      {u"<%Web.UploadArticles.Column.OwnerClass%>", u"Web.UploadArticles.Column->Owner Class"},
      {u"<%Web.UploadArticles.Column.FileName%>", u"Web.UploadArticles.Column->File Name"},
      {u"<%Web.UploadArticles.Button.Upload%>", u"Web.UploadArticles.Button->Upload"},
      {u"<%Web.UploadArticles.Button.Cancel%>", u"Web.UploadArticles.Button->Cancel"},
  };
  AddLabelSlots(labels, slots);
  slots.Set(u"<%redirect_url%>", UrlEncodeParam(redirectUrl));
  slots.Set(u"<%class_title%>", classTitle);
  std::u16string postUrl = u"UploadArticles.html";
  if (classId != -1) {
    postUrl = AddUrlParamEncoded(postUrl, u"id", DecimalText(classId));
  }
  postUrl = AddUrlParamEncoded(postUrl, u"redirect_url", redirectUrl);
  slots.Set(u"<%post_url%>", QorvHtmlEscape(postUrl));
  slots.Set(u"<%upload_status%>",
            done ? QorvHtmlEscape(QorvFormatText(
                       u"Total %d articles,success upload %d articles,%d duplicated ignored.", sum,
                       uploaded, duplicated))
                 : std::u16string());
  response.ApplyTemplate(slots);
  return true;
}

bool CRobotWebServerHandler::HandleDownloadArticles(CQorvHttpRequest& request,
                                                    CQorvHttpResponse& response,
                                                    std::u16string& message) {
  CRobotPageSession session(*this, request);
  if (!session.Load(message)) {
    return false;
  }
  const std::u16string redirectUrl = RequestParam(request, u"redirect_url");
  const int64_t classId = request.GetParamInt64(u"id", -1);
  const std::u16string fileName = RequestParam(request, u"filename");
  if (!request.GetParamBool(u"confirm")) {
    std::u16string okUrl;
    AddUrlParam(request.GetUrl(), false, u"confirm", okUrl, u"true");
    ShowPromptBox(request, response,
                  QorvTranslate(u"Are you sure download all articles in current class?"), okUrl,
                  redirectUrl);
    return true;
  }
  CRobotPageClient client;
  if (!client.Lease(message)) {
    return false;
  }
  CQorvSerializationStream xml;
  if (!client->DownloadArticles(classId, session->GetUserId(), xml, message)) {
    return false;
  }
  client.Release();
  CQorvSerializationStream packed;
  CQorvSerializationStream emptyKey;
  const int32_t cancel = 0;
  xml.Seek(0, 0);
  if (g_QorvDllKnl == nullptr || !g_QorvDllKnl->CompressStream(&xml, &packed, &emptyKey, &cancel, 0)) {
    message = QorvTranslate(u"Compress stream failed.");
    return false;
  }
  if (!response.SetBodyFromStream(false, packed, message)) {
    return false;
  }
  response.m_contentType = u"application/octet-stream";
  const std::u16string builtName =
      u"Articles" + (classId == -1 ? std::u16string() : u"_" + DecimalText(classId)) + u".rbtarts";
  response.SetAttachmentName(SafeAttachmentName(fileName, builtName));
  return true;
}
