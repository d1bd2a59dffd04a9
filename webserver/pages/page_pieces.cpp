#include "webserver/pages/page_pieces.h"

#include "foundation/containers.h"
#include "foundation/dll_knl.h"
#include "foundation/html_escape.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "webserver/pages/robot_web_server_handler.h"

void AddLabelSlots(std::span<const PageLabel> labels, CQorvStringMap& slots) {
  for (const PageLabel& label : labels) {
    slots.Set(label.slot, QorvHtmlEscape(QorvTranslate(label.key)));
  }
}

void AddUnescapedLabelSlots(std::span<const PageLabel> labels, CQorvStringMap& slots) {
  for (const PageLabel& label : labels) {
    slots.Set(label.slot, QorvTranslate(label.key));
  }
}

std::u16string WithRobot(const std::u16string& url, const std::u16string& robot) {
  return robot.empty() ? url : AddUrlParamEncoded(url, u"robot", robot);
}

void AddFormResultSlots(CQorvHttpRequest& request, const std::u16string& redirectUrl, bool ok,
                        const std::u16string& failure, CQorvStringMap& slots) {
  slots.Set(u"<%redirect_url%>", UrlEncodeParam(redirectUrl));
  slots.Set(u"<%msg%>", ok ? std::u16string() : QorvHtmlEscape(failure));
  slots.Set(u"<%robot%>", QorvHtmlEscape(RequestParam(request, u"robot")));
}

std::u16string EmptyPasswordDigest() {
  return g_QorvDllKnl != nullptr ? FromUtf8(g_QorvDllKnl->PasswordDigest(u"")) : std::u16string();
}

std::u16string PasswordNotDigestMessage() {
  return QorvTranslate(
      u"The password was not sent in its digest form, please enable the page script.");
}
