// The plug-in manager of the answering engine: expands the answer variables
// that name a command and a plug-in, "command@plugin" (such as
// "getdate@plugwell.dll"), by asking the plug-in library for the command's
// text through its Translate / TranslateFree exports (plugin/plugwell_api.h),
// and "geturl@<address>" by fetching a web page in the guarded form of
// geturl_fetch.h.
//
// Libraries are loaded from the plug-ins folder only, on the first variable
// that names them, one item per lower-cased name, and stay loaded until
// FreeAll (the engine calls it at its end; the destructor does too). A name
// holding "/", "\", NUL or ".." is refused before anything is loaded. On
// disk the name is matched without regard to case, and a name ending in
// ".dll" (as stored articles say) or without an extension also finds the
// library of the same title with the extension ".so": "plugwell.dll" loads
// Plugwell.so.
//
// Threads: GetValue may be called from any number of threads. The map lock
// guards the name map; the call lock serialises every call into any
// plug-in, so plug-ins need not be thread-safe; the two are taken one at a
// time by GetValue and in the order map lock, call lock by FreeAll. A
// library is loaded outside both locks; when two threads load the same name
// at once, the first registered item stays and the other is discarded.
// Items are shared, so a FreeAll meanwhile never frees an item a call is
// about to use. The "geturl" fetch holds no lock of the manager.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "dbserver/plugins/geturl_fetch.h"
#include "foundation/locks.h"
#include "plugin/plugwell_api.h"

class CQorvLocale;

// One loaded plug-in library.
class CRobotPluginItem {
public:
  // Libraries come from this folder (ending with '/').
  explicit CRobotPluginItem(const std::u16string& folder);
  // Unloads the library.
  virtual ~CRobotPluginItem();
  CRobotPluginItem(const CRobotPluginItem&) = delete;
  CRobotPluginItem& operator=(const CRobotPluginItem&) = delete;

  // Unloads any library, then loads the named one from the folder and binds
  // both exports. False for a refused name (see IsPluginNameAllowed), a
  // missing file, a library that does not load, and one that lacks an
  // export (it is unloaded again).
  bool Load(const std::u16string& name);
  // Frees the library; false (the handle kept) when the system refuses.
  bool Unload();
  // The plug-in's text for the command, read with the locale; false when
  // nothing is loaded or the plug-in answers nothing.
  bool Call(CQorvLocale* locale, const std::u16string& command, std::u16string& value);

  bool IsLoaded() const { return m_module != nullptr; }

private:
  std::u16string m_folder;
  void* m_module = nullptr;
  PFN_QorvPlugin_Translate m_translate = nullptr;
  PFN_QorvPlugin_TranslateFree m_translateFree = nullptr;
};

class CRobotPluginManager {
public:
  // Plug-ins from "../plugins/" beside the program's folder.
  CRobotPluginManager();
  // Plug-ins from the given folder (tests).
  explicit CRobotPluginManager(const std::u16string& folder);
  virtual ~CRobotPluginManager();
  CRobotPluginManager(const CRobotPluginManager&) = delete;
  CRobotPluginManager& operator=(const CRobotPluginManager&) = delete;

  // The value of a variable "command@plugin": the text before the first "@"
  // is the command, everything after it the plug-in (further "@" included).
  // False when either part is empty, the command is unknown to the plug-in,
  // or anything fails; the variable then stays as it is written.
  bool GetValue(const std::u16string& name, std::u16string& value);
  // Unloads every plug-in and empties the map.
  void FreeAll();

  // The locale handed to the plug-ins; null (the default) stands for the
  // program's g_QorvLocale at the time of each call.
  void SetLocale(CQorvLocale* locale);
  // The "geturl" settings (off until set).
  void SetGetUrlSettings(const CRobotGetUrlSettings& settings);
  // Reads them from SystemConfig.cfg in the program folder; false (fetch
  // off) when the file cannot be read.
  bool LoadGetUrlSettings();

  // How many library loads were tried, and how many plug-ins are loaded.
  int32_t GetLoadAttempts();
  int32_t GetLoadedCount();

  // A name may be loaded: not empty, no "/", "\", NUL or "..".
  static bool IsPluginNameAllowed(const std::u16string& name);

private:
  bool Fetch(const std::u16string& address, std::u16string& value);
  CQorvLocale* Locale();

  std::u16string m_folder;
  CQorvLock m_mapLock;
  CQorvLock m_callLock;
  std::map<std::u16string, std::shared_ptr<CRobotPluginItem>> m_items;
  std::atomic<int32_t> m_loadAttempts{0};
  CQorvLock m_settingsLock;
  CRobotGetUrlSettings m_getUrl;
  CQorvLocale* m_locale = nullptr;
};
