/*
 * Turns the four "type" texts into entry kinds and back, and moves a CRobotServerList between
 * memory and a Servers.xml file through tinyxml2. LoadFromFile parses the file, stops and frees
 * the held entries, then makes one entry per child element of a known type, lets it read its
 * attributes and records those its writer would not produce. SaveToFile renumbers the entries,
 * writes each one with its recorded extras and then "type", and replaces the file in one step. The
 * list owns an entry from a successful Add until FreeAll.
 */
#include "serverlist/server_list.h"

#include <new>
#include <string>

#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/xml.h"

using tinyxml2::XMLElement;

namespace {

// These exact texts drive the kind test, the kind check and the factory alike, so a file whose
// text differs by even a space or a letter case loads nothing for that element.
constexpr char16_t kTypeDbServer[] = u"db_server";
constexpr char16_t kTypeWebServer[] = u"web_server";
constexpr char16_t kTypeQxlWebServer[] = u"qxl_web_server";
constexpr char16_t kTypeErpDbServer[] = u"erp_db_server";
constexpr std::u16string_view kTypeAttribute = u"type";

// Servers.xml holds passwords: readable and writable by its owner only.
constexpr int kServersFileMode = 0600;

}  // namespace

std::u16string GetServerTypeText(const CRobotProcessParamItem& entry) {
  if (entry.IsDbServer()) return kTypeDbServer;
  if (entry.IsWebServer()) return kTypeWebServer;
  if (entry.IsQxlWebServer()) return kTypeQxlWebServer;
  if (entry.IsErpDbServer()) return kTypeErpDbServer;
  // Empty for an entry of no known kind: SaveToFile then writes no "type", and that element is
  // skipped when the file is loaded again.
  return {};
}

bool IsServerTypeText(const std::u16string& type) {
  return type == kTypeDbServer || type == kTypeWebServer || type == kTypeQxlWebServer ||
         type == kTypeErpDbServer;
}

CRobotProcessParamItem* CreateServerEntry(const std::u16string& type) {
  // A plain new throws std::bad_alloc when memory runs out; catching it gives the null return that
  // LoadFromFile treats as a failed load.
  try {
    if (type == kTypeDbServer) return new CRobotDbProcessParamItem();
    if (type == kTypeWebServer) return new CRobotWebProcessParamItem();
    if (type == kTypeQxlWebServer) return new CRobotQxlWebProcessParamItem();
    if (type == kTypeErpDbServer) return new CRobotErpDbProcessParamItem();
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

namespace {

// Remembers the attributes of the element that the entry neither reads nor
// writes: those its own writer does not produce, besides "type".
void KeepOtherAttributes(CRobotProcessParamItem& entry, const XMLElement* element) {
  // The entry writes itself into a throwaway element, so the names its writer produces are learned
  // without a list per kind; the writer's result is not checked here.
  tinyxml2::XMLDocument scratch;
  XMLElement* known = scratch.NewElement("server");
  entry.WriteXml(known);
  CRobotProcessParamItem::OtherAttributes others;
  for (const tinyxml2::XMLAttribute* attribute = element->FirstAttribute(); attribute != nullptr;
       attribute = attribute->Next()) {
    const std::string name = attribute->Name();
    // Kept in file order: every attribute other than "type" and "id" that the writer does not
    // produce. Example: id, enabled, listen_port, db_filename, future_setting and type on a
    // database entry keep only future_setting.
    if (name != "type" && name != "id" && known->Attribute(name.c_str()) == nullptr) {
      others.emplace_back(name, attribute->Value());
    }
  }
  entry.SetOtherAttributes(std::move(others));
}

}  // namespace

CRobotServerList::~CRobotServerList() {
  StopAll();
  FreeAll();
}

bool CRobotServerList::LoadFromFile(const std::u16string& path) {
  CQorvTinyXmlDoc document;
  std::u16string error;
  if (!document.LoadFromFile(path, error)) {
    StopAll();
    FreeAll();
    WriteServerListLogLine(QorvFormatText(u"Load servers config file %s failed.", path));
    return false;
  }
  const XMLElement* root = document.GetRootElement();
  if (root == nullptr) {
    StopAll();
    FreeAll();
    WriteServerListLogLine(QorvTranslate(u"Servers config file format error."));
    return false;
  }
  // Only after the file parsed and has a root are the old entries stopped and freed, their
  // processes asked to stop before the objects go.
  StopAll();
  FreeAll();
  for (const XMLElement* child = root->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    std::u16string type;
    XmlGetAttr(child, kTypeAttribute, type);
    // The comparison is exact and element names are never checked, so an element of any name loads
    // when its "type" matches.
    if (!IsServerTypeText(type)) {
      continue;
    }
    CRobotProcessParamItem* entry = CreateServerEntry(type);
    if (entry != nullptr) {
      entry->ReadXml(child);
      KeepOtherAttributes(*entry, child);
    }
    // An entry that could not be made or added ends the load: the unadded entry is deleted here
    // (deleting null does nothing) and every entry added so far is stopped and freed, leaving the
    // list empty.
    if (entry == nullptr || !Add(entry)) {
      delete entry;
      StopAll();
      FreeAll();
      return false;
    }
  }
  return true;
}

bool CRobotServerList::SaveToFile(const std::u16string& path) {
  CQorvTinyXmlDoc document(u"UTF-8", false);
  XMLElement* root = nullptr;
  if (!document.AddRootElement(u"servers", root)) {
    return false;
  }
  // Ids become 1, 2, 3 … in list order before each entry writes; an entry renumbered before a
  // later failure keeps its new id.
  int64_t id = 0;
  for (CRobotProcessParamItem* entry : m_items) {
    entry->SetId(++id);
    XMLElement* element = nullptr;
    if (!XmlAddChild(root, u"server", element) || !entry->WriteXml(element)) {
      return false;
    }
    for (const auto& [name, value] : entry->GetOtherAttributes()) {
      if (element->Attribute(name.c_str()) == nullptr) {
        element->SetAttribute(name.c_str(), value.c_str());
      }
    }
    // Set after all other attributes, so "type" ends each element.
    const std::u16string type = GetServerTypeText(*entry);
    if (!type.empty()) {
      XmlSetAttr(element, kTypeAttribute, type);
    }
  }
  std::string bytes;
  std::u16string error;
  if (!document.PrintUtf8(bytes, error)) {
    return false;
  }
  // Nothing reaches the path unless the whole document printed.
  return WriteFileAtomically(path, bytes.data(), bytes.size(), kServersFileMode);
}

bool CRobotServerList::StopAll() {
  for (CRobotProcessParamItem* entry : m_items) {
    entry->StopProcess();
  }
  return true;
}

void CRobotServerList::FreeAll() {
  m_items.FreeAll();
}

bool CRobotServerList::Add(CRobotProcessParamItem* entry) {
  return m_items.Add(entry);
}

CRobotProcessParamItem* CRobotServerList::FindById(int32_t id) const {
  // Linear scan in list order, so the first of equal ids wins; the id is widened, so a stored id
  // beyond the 32-bit range never matches.
  for (CRobotProcessParamItem* entry : m_items) {
    if (entry->GetId() == static_cast<int64_t>(id)) {
      return entry;
    }
  }
  return nullptr;
}

std::u16string GetAppVersion() {
  return u"1.0";
}

// ---- SystemConfig.cfg store ----

CRobotSystemConfig* g_SystemConfig = nullptr;

void SystemConfigStart() {
  if (g_SystemConfig != nullptr) {
    return;
  }
  g_SystemConfig = new CRobotSystemConfig();
  IntLockSet(&g_SystemConfig->Loaded, 0);
}

void SystemConfigEnd() {
  // Deleting null does nothing, so a second call is harmless.
  delete g_SystemConfig;
  g_SystemConfig = nullptr;
}
