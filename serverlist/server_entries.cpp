/*
 * Describes server processes, one entry per server. A base entry answers false to every type
 * question and has no program name, and a web base adds the web fields. Database, ERP database,
 * web and Qxl web entries override the program name, title, type test, XML attributes and database
 * path. Each WriteXml and ReadXml runs its base class's version first. Entries that also derive
 * from CQorvQxlSettingItem then handle that part, and each adds its own attributes, named by the
 * constants below. Clone copies the full derived entry, and AttachStartedProcess keeps an entry's
 * child process with its ids.
 */
#include "serverlist/server_entries.h"

#include <new>

#include "foundation/files.h"
#include "foundation/library_hooks.h"
#include "foundation/locale.h"
#include "foundation/strings.h"
#include "foundation/xml.h"
#include "platform/process.h"

using tinyxml2::XMLElement;

namespace {

// The server programs in the program folder.
constexpr char16_t kDbServerProgram[] = u"TamselDbServer";
constexpr char16_t kErpDbServerProgram[] = u"TamselErpDbServer";
constexpr char16_t kWebServerProgram[] = u"TamselWebServer";
constexpr char16_t kQxlWebServerProgram[] = u"TamselQxlServer";

// Attribute names shared by WriteXml and ReadXml, so both sides use the same spelling.
constexpr std::u16string_view kUserRootDir = u"user_root_dir";
constexpr std::u16string_view kWriteWebLog = u"write_web_log";
constexpr std::u16string_view kDynamicPageFolder = u"dynamic_page_folder";
constexpr std::u16string_view kDbFilename = u"db_filename";
constexpr std::u16string_view kDbDriverType = u"db_driver_type";
constexpr std::u16string_view kDbHostname = u"db_hostname";
constexpr std::u16string_view kDbDatabase = u"db_database";
constexpr std::u16string_view kDbUsername = u"db_username";
constexpr std::u16string_view kDbPassword = u"db_password";
constexpr std::u16string_view kServerAddr = u"server_addr";
constexpr std::u16string_view kUsername = u"username";
constexpr std::u16string_view kPassword = u"password";

// The string starts empty and is returned whatever XmlGetAttr reports; its result is ignored.
std::u16string ReadText(const XMLElement* element, std::u16string_view name) {
  std::u16string value;
  XmlGetAttr(element, name, value);
  return value;
}

// A database file named in the entry: macros expanded, native separators,
// a relative name in the program folder (as the servers open it); whether
// the file is there.
bool ExistingFilePath(const std::u16string& name, std::u16string& path) {
  // The expanded path is set even when the file is missing, so a caller gets the path alongside a
  // false result.
  path = ExpandProgramPath(name);
  return CheckFileExists(path);
}

// Instantiated with each derived entry type, so the copy is the whole derived object. Only
// bad_alloc becomes null; any other exception from the copy passes through.
template <class Entry>
CRobotProcessParamItem* CloneEntry(const Entry& entry) {
  try {
    return new Entry(entry);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

// ---- CRobotProcessParamItem ----

CRobotProcessParamItem::CRobotProcessParamItem() {
  // New entries start enabled.
  SetEnabled(true);
}

CRobotProcessParamItem::CRobotProcessParamItem(const CRobotProcessParamItem& other) = default;

CRobotProcessParamItem::~CRobotProcessParamItem() = default;

// The decimal id, converted from UTF-8.
std::u16string CRobotProcessParamItem::GetIdText() const {
  return FromUtf8(std::to_string(GetId()));
}

// Base answers: no program name, no title and false for every server type; each derived entry
// overrides its own.
std::u16string CRobotProcessParamItem::GetExeFileName() const {
  return {};
}

std::u16string CRobotProcessParamItem::GetTypeTitle() const {
  return {};
}

bool CRobotProcessParamItem::IsDbServer() const {
  return false;
}

bool CRobotProcessParamItem::IsWebServer() const {
  return false;
}

bool CRobotProcessParamItem::IsQxlWebServer() const {
  return false;
}

bool CRobotProcessParamItem::IsErpDbServer() const {
  return false;
}

// Derived entries call this first, then add their attributes to the same element.
bool CRobotProcessParamItem::WriteXml(XMLElement* element) const {
  WriteFields(element);
  return true;
}

bool CRobotProcessParamItem::ReadXml(const XMLElement* element) {
  ReadFields(element);
  return true;
}

// No database file: the path is cleared and success reported.
bool CRobotProcessParamItem::GetDatabaseFilePath(std::u16string& path) const {
  path.clear();
  return true;
}

bool CRobotProcessParamItem::HasDatabase() const {
  return false;
}

bool CRobotProcessParamItem::IsWebType() const {
  return false;
}

bool CRobotProcessParamItem::HasQxlSetting() const {
  return false;
}

// Null for entries that don't derive from CQorvQxlSettingItem. In this file the database, ERP
// database and web entries use that part; the Qxl web entry doesn't.
CQorvQxlSettingItem* CRobotProcessParamItem::GetQxlSettingItem() {
  return dynamic_cast<CQorvQxlSettingItem*>(this);
}

const CQorvQxlSettingItem* CRobotProcessParamItem::GetQxlSettingItem() const {
  return dynamic_cast<const CQorvQxlSettingItem*>(this);
}

// The ids are read before the move, which empties the parameter; with no process both ids are 0.
void CRobotProcessParamItem::AttachStartedProcess(std::shared_ptr<CQorvChildProcess> process) {
  m_processId = process ? static_cast<uint32_t>(process->GetProcessId()) : 0;
  m_mainThreadId = process ? process->GetMainThreadId() : 0;
  m_startedProcess = std::move(process);
}

// ---- _CRobotBaseWebProcessParamItem ----

_CRobotBaseWebProcessParamItem::_CRobotBaseWebProcessParamItem() {
  // The default listen port for both web entries, since neither derived constructor changes it.
  SetListenPort(kRobotWebServerDefaultPort);
}

bool _CRobotBaseWebProcessParamItem::WriteXml(XMLElement* element) const {
  CRobotProcessParamItem::WriteXml(element);
  XmlSetAttr(element, kUserRootDir, m_userRootDir);
  XmlSetAttrBool(element, kWriteWebLog, m_writeWebLog);
  XmlSetAttr(element, kDynamicPageFolder, m_dynamicPageFolder);
  return true;
}

bool _CRobotBaseWebProcessParamItem::ReadXml(const XMLElement* element) {
  CRobotProcessParamItem::ReadXml(element);
  m_userRootDir = ReadText(element, kUserRootDir);
  m_writeWebLog = XmlGetAttrBool(element, kWriteWebLog);
  m_dynamicPageFolder = ReadText(element, kDynamicPageFolder);
  return true;
}

// Web entries have no database file here; CRobotQxlWebProcessParamItem overrides this with its own
// file.
bool _CRobotBaseWebProcessParamItem::GetDatabaseFilePath(std::u16string& path) const {
  path.clear();
  return true;
}

bool _CRobotBaseWebProcessParamItem::IsWebType() const {
  return true;
}

// ---- CRobotDbProcessParamItem ----

CRobotDbProcessParamItem::CRobotDbProcessParamItem() {
  SetListenPort(kRobotDbServerDefaultPort);
  SetQxlAppStringId(kRobotDbServerAppId);
}

std::u16string CRobotDbProcessParamItem::GetExeFileName() const {
  return kDbServerProgram;
}

std::u16string CRobotDbProcessParamItem::GetTypeTitle() const {
  return QorvTranslate(u"Database Server");
}

bool CRobotDbProcessParamItem::IsDbServer() const {
  return true;
}

bool CRobotDbProcessParamItem::WriteXml(XMLElement* element) const {
  CRobotProcessParamItem::WriteXml(element);
  // The result of the Qxl part becomes the result, while db_filename is written even when that
  // part fails.
  const bool ok = CQorvQxlSettingItem::WriteXml(element);
  XmlSetAttr(element, kDbFilename, m_dbFilename);
  return ok;
}

bool CRobotDbProcessParamItem::ReadXml(const XMLElement* element) {
  // Results of the base and Qxl reads are ignored, so reading always reports success.
  CRobotProcessParamItem::ReadXml(element);
  CQorvQxlSettingItem::ReadXml(element);
  m_dbFilename = ReadText(element, kDbFilename);
  return true;
}

bool CRobotDbProcessParamItem::GetDatabaseFilePath(std::u16string& path) const {
  // Resolves db_filename as a program-relative path and reports whether that file exists.
  return ExistingFilePath(m_dbFilename, path);
}

bool CRobotDbProcessParamItem::HasDatabase() const {
  return true;
}

bool CRobotDbProcessParamItem::HasQxlSetting() const {
  return true;
}

CRobotProcessParamItem* CRobotDbProcessParamItem::Clone() const {
  return CloneEntry(*this);
}

// The entry's main text is its key setting: the database file here, the database name for ERP, the
// server address for web.
std::u16string CRobotDbProcessParamItem::GetMainText() const {
  return m_dbFilename;
}

// ---- CRobotErpDbProcessParamItem ----

CRobotErpDbProcessParamItem::CRobotErpDbProcessParamItem() {
  SetListenPort(kRobotErpDbServerDefaultPort);
  SetQxlAppStringId(kRobotErpDbServerAppId);
}

std::u16string CRobotErpDbProcessParamItem::GetExeFileName() const {
  return kErpDbServerProgram;
}

std::u16string CRobotErpDbProcessParamItem::GetTypeTitle() const {
  return QorvTranslate(u"ERP Database Server");
}

bool CRobotErpDbProcessParamItem::IsErpDbServer() const {
  return true;
}

bool CRobotErpDbProcessParamItem::WriteXml(XMLElement* element) const {
  CRobotProcessParamItem::WriteXml(element);
  bool ok = CQorvQxlSettingItem::WriteXml(element);
  XmlSetAttrInt(element, kDbDriverType, m_dbDriverType);
  XmlSetAttr(element, kDbHostname, m_dbHostname);
  XmlSetAttr(element, kDbDatabase, m_dbDatabase);
  XmlSetAttr(element, kDbUsername, m_dbUsername);
  // XmlSetStoredPassword is called before ok is tested, so the password is always written; the
  // result is false if either step failed.
  ok = XmlSetStoredPassword(element, kDbPassword, m_dbPassword) && ok;
  return ok;
}

bool CRobotErpDbProcessParamItem::ReadXml(const XMLElement* element) {
  CRobotProcessParamItem::ReadXml(element);
  CQorvQxlSettingItem::ReadXml(element);
  // Driver type 0 when the attribute is missing.
  m_dbDriverType = XmlGetAttrInt(element, kDbDriverType, 0);
  m_dbHostname = ReadText(element, kDbHostname);
  m_dbDatabase = ReadText(element, kDbDatabase);
  m_dbUsername = ReadText(element, kDbUsername);
  m_dbPassword = XmlGetStoredPassword(element, kDbPassword);
  return true;
}

bool CRobotErpDbProcessParamItem::GetDatabaseFilePath(std::u16string& path) const {
  // A file driver's database is a file path, resolved and checked for existence. Any other
  // driver's database name is returned unchanged with success.
  if (IsFileDbDriverType(m_dbDriverType)) {
    return ExistingFilePath(m_dbDatabase, path);
  }
  path = m_dbDatabase;
  return true;
}

bool CRobotErpDbProcessParamItem::HasDatabase() const {
  return true;
}

bool CRobotErpDbProcessParamItem::HasQxlSetting() const {
  return true;
}

CRobotProcessParamItem* CRobotErpDbProcessParamItem::Clone() const {
  return CloneEntry(*this);
}

std::u16string CRobotErpDbProcessParamItem::GetMainText() const {
  return m_dbDatabase;
}

// ---- CRobotWebProcessParamItem ----

CRobotWebProcessParamItem::CRobotWebProcessParamItem() {
  // Only the app id is set; the listen port stays the web default.
  SetQxlAppStringId(kRobotWebServerAppId);
}

std::u16string CRobotWebProcessParamItem::GetExeFileName() const {
  return kWebServerProgram;
}

std::u16string CRobotWebProcessParamItem::GetTypeTitle() const {
  return QorvTranslate(u"Web Server");
}

bool CRobotWebProcessParamItem::IsWebServer() const {
  return true;
}

bool CRobotWebProcessParamItem::WriteXml(XMLElement* element) const {
  _CRobotBaseWebProcessParamItem::WriteXml(element);
  bool ok = CQorvQxlSettingItem::WriteXml(element);
  XmlSetAttr(element, kServerAddr, m_serverAddr);
  XmlSetAttr(element, kUsername, m_username);
  // As for the ERP entry, the password is written first and the results are combined afterwards.
  ok = XmlSetStoredPassword(element, kPassword, m_password) && ok;
  return ok;
}

bool CRobotWebProcessParamItem::ReadXml(const XMLElement* element) {
  _CRobotBaseWebProcessParamItem::ReadXml(element);
  CQorvQxlSettingItem::ReadXml(element);
  // Attributes are looked up by name, so reading in a different order from the write is fine.
  m_username = ReadText(element, kUsername);
  m_serverAddr = ReadText(element, kServerAddr);
  m_password = XmlGetStoredPassword(element, kPassword);
  return true;
}

bool CRobotWebProcessParamItem::HasQxlSetting() const {
  return true;
}

CRobotProcessParamItem* CRobotWebProcessParamItem::Clone() const {
  return CloneEntry(*this);
}

std::u16string CRobotWebProcessParamItem::GetMainText() const {
  return m_serverAddr;
}

// ---- CRobotQxlWebProcessParamItem ----

CRobotQxlWebProcessParamItem::CRobotQxlWebProcessParamItem() = default;

std::u16string CRobotQxlWebProcessParamItem::GetExeFileName() const {
  return kQxlWebServerProgram;
}

std::u16string CRobotQxlWebProcessParamItem::GetTypeTitle() const {
  return QorvTranslate(u"Wayfer Web Server");
}

bool CRobotQxlWebProcessParamItem::IsQxlWebServer() const {
  return true;
}

// No Qxl part here: the web base fields and the database file only.
bool CRobotQxlWebProcessParamItem::WriteXml(XMLElement* element) const {
  _CRobotBaseWebProcessParamItem::WriteXml(element);
  XmlSetAttr(element, kDbFilename, m_dbFilename);
  return true;
}

bool CRobotQxlWebProcessParamItem::ReadXml(const XMLElement* element) {
  _CRobotBaseWebProcessParamItem::ReadXml(element);
  m_dbFilename = ReadText(element, kDbFilename);
  return true;
}

bool CRobotQxlWebProcessParamItem::GetDatabaseFilePath(std::u16string& path) const {
  return ExistingFilePath(m_dbFilename, path);
}

bool CRobotQxlWebProcessParamItem::HasDatabase() const {
  return true;
}

CRobotProcessParamItem* CRobotQxlWebProcessParamItem::Clone() const {
  return CloneEntry(*this);
}

std::u16string CRobotQxlWebProcessParamItem::GetMainText() const {
  return m_dbFilename;
}
