// CRobotServerList: the servers of one installation as Servers.xml lists
// them, in file order. Every program reads the file through it: a server
// program to find its own entry by the id on its command line, the service
// host to start and stop every listed server, the manager to show, edit and
// save the list.
//
// The file: the document's first element is the root (the writer names it
// "servers"); each child element is one entry (the writer names it
// "server"), whose "type" picks the kind (server_entries.h). Elements of
// any other "type", or none, are skipped.
//
// The unit also holds the SystemConfig.cfg store (g_SystemConfig) and the
// programs' version text.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/array.h"
#include "foundation/keyvalue.h"
#include "foundation/locks.h"
#include "serverlist/server_entries.h"

// The file name of the list in the program folder.
inline constexpr char16_t kRobotServersFileName[] = u"Servers.xml";

class CRobotServerList {
public:
  CRobotServerList() = default;
  // StopAll, then FreeAll.
  ~CRobotServerList();
  CRobotServerList(const CRobotServerList&) = delete;
  CRobotServerList& operator=(const CRobotServerList&) = delete;

  // Replaces the entries by those of the file. Every entry held before is
  // stopped (StopProcess) and destroyed first. False, with the list empty,
  // when the file cannot be read or parsed ("Load servers config file %s
  // failed." logged), has no root element ("Servers config file format
  // error." logged), or an entry cannot be made or added (nothing logged).
  bool LoadFromFile(const std::u16string& path);
  // Writes the list to the file: UTF-8 with its declaration, indented, root
  // "servers", one "server" per entry with its attributes and then "type".
  // The entries are renumbered 1, 2, 3 ... in list order first. The file is
  // replaced as one step (a temporary file renamed over it) and readable by
  // its owner only, since it holds passwords. False, with the old file left
  // as it was, when an entry cannot write its attributes (a stored password
  // that cannot be scrambled) or the file cannot be written.
  bool SaveToFile(const std::u16string& path);

  // StopProcess on every entry in list order; true.
  bool StopAll();
  // Destroys every entry and empties the list.
  void FreeAll();
  // Appends the entry, which the list then owns; false when the list
  // cannot grow (the entry stays the caller's).
  bool Add(CRobotProcessParamItem* entry);
  // The first entry whose id equals the id, or null.
  CRobotProcessParamItem* FindById(int32_t id) const;
  int32_t Count() const { return m_items.Count(); }
  // The entry at index (0 to Count - 1); null outside.
  CRobotProcessParamItem* Get(int32_t index) const { return m_items.GetAt(index); }

private:
  CQorvArray<CRobotProcessParamItem*> m_items;
};

// The "type" attribute of an entry: the first kind test that holds, in the
// order database, web, host-locator web, ERP database; empty for none.
std::u16string GetServerTypeText(const CRobotProcessParamItem& entry);
// Whether the text names one of the four kinds (compared exactly).
bool IsServerTypeText(const std::u16string& type);
// A new entry of the kind that the "type" text names (compared exactly),
// with its construction defaults; null for any other text or when memory
// runs out.
CRobotProcessParamItem* CreateServerEntry(const std::u16string& type);

// "1.0": the version text of every program.
std::u16string GetAppVersion();

// The store of SystemConfig.cfg that the service host and the manager read:
// the key-value container, whether it was loaded, and the lock its readers
// hold around every access (the lock is destroyed first, which waits for a
// thread still holding it).
struct CRobotSystemConfig {
  CQorvKeyValueContainer Items;
  volatile int32_t Loaded = 0;
  CQorvLock Lock;
};

// Null before SystemConfigStart and after SystemConfigEnd.
extern CRobotSystemConfig* g_SystemConfig;
// Makes the store (once; later calls do nothing), empty and not loaded.
// Called at start, before other threads run.
void SystemConfigStart();
// Destroys it, after the threads that read it stopped.
void SystemConfigEnd();
