/*
 * Reads and writes the six host-locator settings by calling each base field item's WriteXml or
 * ReadXml in turn. The password alone goes through the stored-password helpers, so only its
 * attribute is scrambled. The order of the calls is the order of the attributes in the element.
 * The class also builds the service's request addresses from the values it holds.
 */
#include "foundation/hostlocator_item.h"

#include "foundation/library_hooks.h"
#include "foundation/strings.h"

namespace {

// The attribute name is taken from the password item, so reading and writing use the name that
// item declares.
constexpr std::u16string_view kPasswordAttribute = CQorvBaseQxlPasswordItem::kAttribute;

}  // namespace

bool CQorvQxlSettingItem::WriteXml(tinyxml2::XMLElement* element) const {
  CQorvBaseQxlInterfaceUrlItem::WriteXml(element);
  CQorvBaseQxlAppStringIdItem::WriteXml(element);
  CQorvBaseQxlListenPortItem::WriteXml(element);
  CQorvBaseQxlUsernameItem::WriteXml(element);

  // The password's result is held and returned only at the end, so the auto-run attribute is still
  // written when scrambling fails.
  const bool ok = XmlSetStoredPassword(element, kPasswordAttribute, m_valueQxlPassword);

  CQorvBaseQxlAutoRunItem::WriteXml(element);
  return ok;
}

bool CQorvQxlSettingItem::ReadXml(const tinyxml2::XMLElement* element) {
  CQorvBaseQxlInterfaceUrlItem::ReadXml(element);
  CQorvBaseQxlAppStringIdItem::ReadXml(element);
  CQorvBaseQxlListenPortItem::ReadXml(element);
  CQorvBaseQxlUsernameItem::ReadXml(element);

  m_valueQxlPassword = XmlGetStoredPassword(element, kPasswordAttribute);

  CQorvBaseQxlAutoRunItem::ReadXml(element);
  return true;
}

bool CQorvQxlSettingItem::Assign(const CQorvQxlSettingItem& other) {
  AssignFields(other);
  return true;
}

std::string CQorvQxlSettingItem::GetCommandUrl(const std::u16string& command) const {
  // The command goes in unencoded. The port is formatted by std::to_string and widened from UTF-8,
  // and the whole address is converted to ANSI at the end.
  std::u16string url = m_valueQxlInterfaceUrl;
  url += u"?cmd=";
  url += command;
  url += u"&username=";
  url += UrlEncodeParam(m_valueQxlUsername);
  url += u"&password=";
  url += UrlEncodeParam(m_valueQxlPassword);
  url += u"&appid=";
  url += UrlEncodeParam(m_valueQxlAppStringId);
  url += u"&port=";
  url += FromUtf8(std::to_string(m_valueQxlListenPort));
  std::string out;
  CQorvStrings::StringToAnsi(url, out);
  return out;
}

std::string CQorvQxlSettingItem::GetUpdateUrl() const {
  return GetCommandUrl(u"update");
}

std::string CQorvQxlSettingItem::GetTestUrl() const {
  return GetCommandUrl(u"test");
}
