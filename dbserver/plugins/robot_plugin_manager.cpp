/*
 * Answers "command@name" variables. The command "geturl" goes to the guarded page fetch, and any
 * other command goes to the Translate export of a shared library found in the plug-in folder. Each
 * loaded library is kept in a map under its lower-cased name as a shared CRobotPluginItem and
 * reused by later variables. m_settingsLock guards the locale and fetch settings, and m_mapLock
 * guards the map. m_callLock serialises every call into a library. Libraries load outside all
 * locks; FreeAll takes the map lock and then the call lock.
 */
#include "dbserver/plugins/robot_plugin_manager.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <vector>

#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/strings.h"

namespace {

// Lower-cased ASCII letters; every other character stays (the same result
// whatever the system locale).
std::u16string LowerName(const std::u16string& text) {
  std::u16string out = text;
  for (char16_t& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

bool EndsWith(const std::u16string& text, const std::u16string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The file names a plug-in name may have on disk, lower-cased, in the order
// they are tried: the name itself, then the Linux library of its title.
std::vector<std::u16string> CandidateNames(const std::u16string& name) {
  // Examples: "weather.dll" gives "weather.dll" then "weather.so". "weather" gives "weather" then
  // "weather.so". "a.b" is tried only as itself.
  std::vector<std::u16string> names = {name};
  if (EndsWith(name, u".dll")) {
    names.push_back(name.substr(0, name.size() - 4) + u".so");
  } else if (name.find(u'.') == std::u16string::npos) {
    names.push_back(name + u".so");
  }
  return names;
}

// The path of the regular file in the folder whose lower-cased name is one
// of the candidates (the first candidate that matches); empty when none.
std::string FindLibrary(const std::u16string& folder, const std::u16string& name) {
  const std::string folderBytes = ToNativePathBytes(folder);
  for (const std::u16string& candidate : CandidateNames(name)) {
    // The folder is reopened for each candidate, so the whole folder is searched for one candidate
    // before the next, and the order of the candidates sets the priority.
    DIR* dir = opendir(folderBytes.c_str());
    if (dir == nullptr) return std::string();
    std::string found;
    while (dirent* entry = readdir(dir)) {
      // Directory entries are lower-cased before comparing, so the match ignores case. The caller
      // passes an already lower-cased name.
      if (LowerName(FromUtf8(entry->d_name)) != candidate) continue;
      // This relies on the folder ending in '/', which the manager's constructor ensures.
      const std::string path = folderBytes + entry->d_name;
      struct stat info;
      // stat follows symbolic links. A directory or other non-regular entry with a matching name
      // is skipped, and the scan goes on.
      if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        found = path;
        break;
      }
    }
    closedir(dir);
    if (!found.empty()) return found;
  }
  return std::string();
}

}  // namespace

// ---- CRobotPluginItem ----

CRobotPluginItem::CRobotPluginItem(const std::u16string& folder) : m_folder(folder) {}

CRobotPluginItem::~CRobotPluginItem() {
  Unload();
}

// Any library already held is closed first, and a failed close stops the load. Both exports must
// be present; otherwise the library is closed again and nothing stays loaded.
bool CRobotPluginItem::Load(const std::u16string& name) {
  if (!Unload()) return false;
  if (!CRobotPluginManager::IsPluginNameAllowed(name)) return false;
  const std::string path = FindLibrary(m_folder, LowerName(name));
  if (path.empty()) return false;
  m_module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_module == nullptr) return false;
  m_translate = reinterpret_cast<PFN_QorvPlugin_Translate>(dlsym(m_module, "Translate"));
  m_translateFree =
      reinterpret_cast<PFN_QorvPlugin_TranslateFree>(dlsym(m_module, "TranslateFree"));
  if (m_translate != nullptr && m_translateFree != nullptr) return true;
  m_translate = nullptr;
  m_translateFree = nullptr;
  Unload();
  return false;
}

// When dlclose fails, the handle and function pointers are kept and the result is false.
bool CRobotPluginItem::Unload() {
  if (m_module != nullptr) {
    if (dlclose(m_module) != 0) return false;
  }
  m_module = nullptr;
  m_translate = nullptr;
  m_translateFree = nullptr;
  return true;
}

// The returned text belongs to the library. It is copied into value before being handed back to
// the library's TranslateFree. A null result gives false.
bool CRobotPluginItem::Call(CQorvLocale* locale, const std::u16string& command,
                            std::u16string& value) {
  if (m_translate == nullptr || m_translateFree == nullptr) return false;
  char16_t* text = m_translate(locale, command.c_str());
  if (text == nullptr) return false;
  value = text;
  m_translateFree(text);
  return true;
}

// ---- CRobotPluginManager ----

CRobotPluginManager::CRobotPluginManager() : CRobotPluginManager(GetExeDir() + u"../plugins/") {}

// A trailing '/' is added so that file names can be appended directly.
CRobotPluginManager::CRobotPluginManager(const std::u16string& folder) : m_folder(folder) {
  if (!m_folder.empty() && m_folder.back() != u'/') m_folder += u'/';
}

CRobotPluginManager::~CRobotPluginManager() {
  FreeAll();
}

bool CRobotPluginManager::IsPluginNameAllowed(const std::u16string& name) {
  // Rejects "..", '/', '\' and NUL, so a name cannot leave the folder. The explicit length 3 keeps
  // the NUL in the set, since the literal would otherwise end before it.
  return !name.empty() && name.find(u"..") == std::u16string::npos &&
         name.find_first_of(std::u16string(u"/\\\0", 3)) == std::u16string::npos;
}

void CRobotPluginManager::SetLocale(CQorvLocale* locale) {
  CQorvAutoLock lock(m_settingsLock);
  m_locale = locale;
}

CQorvLocale* CRobotPluginManager::Locale() {
  CQorvAutoLock lock(m_settingsLock);
  // Falls back to g_QorvLocale while no locale has been set.
  return m_locale != nullptr ? m_locale : g_QorvLocale;
}

void CRobotPluginManager::SetGetUrlSettings(const CRobotGetUrlSettings& settings) {
  CQorvAutoLock lock(m_settingsLock);
  m_getUrl = settings;
}

bool CRobotPluginManager::LoadGetUrlSettings() {
  CRobotGetUrlSettings settings;
  // The settings are applied even when the file is missing, so a failed load leaves the fetch off.
  const bool loaded = settings.LoadFromFile(GetExeDir() + u"SystemConfig.cfg");
  SetGetUrlSettings(settings);
  return loaded;
}

int32_t CRobotPluginManager::GetLoadAttempts() {
  // Counts every load attempt, including attempts that failed.
  return m_loadAttempts.load();
}

int32_t CRobotPluginManager::GetLoadedCount() {
  CQorvAutoLock lock(m_mapLock);
  return static_cast<int32_t>(m_items.size());
}

// The settings are copied under the lock and the fetch runs without it, so a slow fetch never
// blocks SetGetUrlSettings or Locale.
bool CRobotPluginManager::Fetch(const std::u16string& address, std::u16string& value) {
  CRobotGetUrlSettings settings;
  {
    CQorvAutoLock lock(m_settingsLock);
    settings = m_getUrl;
  }
  return RobotFetchUrl(settings, address, value);
}

bool CRobotPluginManager::GetValue(const std::u16string& name, std::u16string& value) {
  const size_t at = name.find(u'@');
  // A missing '@', an empty command and an empty name are all refused. For example, "geturl@" and
  // "@x" both give false.
  if (at == std::u16string::npos || at == 0 || at + 1 == name.size()) return false;
  const std::u16string command = name.substr(0, at);
  const std::u16string plugin = name.substr(at + 1);
  // The comparison is exact and case-sensitive, so "GetUrl@..." is handled as a plug-in name.
  if (command == u"geturl") return Fetch(plugin, value);

  // The name is lower-cased, so "Weather" and "weather" share one map entry and one loaded
  // library.
  const std::u16string key = LowerName(plugin);
  if (!IsPluginNameAllowed(key)) return false;
  std::shared_ptr<CRobotPluginItem> item;
  {
    CQorvAutoLock lock(m_mapLock);
    auto found = m_items.find(key);
    if (found != m_items.end()) item = found->second;
  }
  if (!item) {
    // Loaded outside both locks; a library that fails leaves nothing
    // registered, so the next variable tries again.
    auto loaded = std::make_shared<CRobotPluginItem>(m_folder);
    ++m_loadAttempts;
    if (!loaded->Load(key)) return false;
    CQorvAutoLock lock(m_mapLock);
    // Another thread may have registered the name meanwhile: its item
    // stays, this one is discarded (the library stays loaded through it).
    item = m_items.emplace(key, loaded).first->second;
  }
  // The locale is read before m_callLock is taken, so the two locks are never held together here.
  // The shared_ptr keeps the item alive even if FreeAll clears the map meanwhile.
  CQorvLocale* locale = Locale();
  CQorvAutoLock lock(m_callLock);
  return item->Call(locale, command, value);
}

void CRobotPluginManager::FreeAll() {
  // Holding both locks means no call into a library is running. Clearing the swapped-out map
  // destroys every item not still held by a caller, and each destroyed item unloads its library.
  std::map<std::u16string, std::shared_ptr<CRobotPluginItem>> items;
  CQorvAutoLock mapLock(m_mapLock);
  CQorvAutoLock callLock(m_callLock);
  items.swap(m_items);
  items.clear();
}
