// The entries of Servers.xml: one per server program of the installation,
// with the port it listens on, the settings of its kind and, once started,
// the program that runs for it.
//
// Four kinds, chosen by the element's "type" (compared exactly):
//   "db_server"       CRobotDbProcessParamItem      database server
//   "erp_db_server"   CRobotErpDbProcessParamItem   ERP database server
//   "web_server"      CRobotWebProcessParamItem     web server
//   "qxl_web_server"  CRobotQxlWebProcessParamItem  host-locator web server
// The first three also carry the host-locator settings (CQorvQxlSettingItem).
//
// Three attributes are kept scrambled in the file ("password" of the web
// entry, "db_password" of the ERP entry and "qxl_password"): written through
// the kernel library's stored-password scrambling and read back through its
// unscrambling (g_QorvLibraryHooks, which the kernel binding fills). In
// memory the entries hold the plain values. A value that cannot be read back
// (missing, damaged, kernel library not loaded) reads as the empty text.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>
#include <string>

#include <tinyxml2.h>

#include "foundation/field_items.h"
#include "foundation/hostlocator_item.h"

class CQorvChildProcess;

// The default ports and host-locator application ids of the kinds.
inline constexpr int32_t kRobotDbServerDefaultPort = 9091;
inline constexpr int32_t kRobotErpDbServerDefaultPort = 9098;
inline constexpr int32_t kRobotWebServerDefaultPort = 80;
inline constexpr char16_t kRobotDbServerAppId[] = u"TamselDb";
inline constexpr char16_t kRobotErpDbServerAppId[] = u"TamselErpDb";
inline constexpr char16_t kRobotWebServerAppId[] = u"TamselWeb";

// The base of every entry: id (-1: none), enabled flag and listen port, and
// the program started for the entry. A started program is known by its
// process id, its main thread's id (what a stop is posted to) and the
// handle kept from its start; ids of 0 mean that none was started. They are
// never written to the file.
class CRobotProcessParamItem
    : public CQorvFieldSet<CQorvBaseIdItem, CQorvBaseEnabledItem, CQorvBaseListenPortItem> {
public:
  // Id -1, enabled, port 0, nothing started.
  CRobotProcessParamItem();
  virtual ~CRobotProcessParamItem();
  CRobotProcessParamItem& operator=(const CRobotProcessParamItem&) = delete;

  // The id in decimal, "-" first when negative: the server program's
  // command-line argument.
  virtual std::u16string GetIdText() const;
  // The file name of the entry's program in the program folder.
  virtual std::u16string GetExeFileName() const;
  // The kind's title, translated.
  virtual std::u16string GetTypeTitle() const;
  virtual bool IsDbServer() const;
  virtual bool IsWebServer() const;
  virtual bool IsQxlWebServer() const;
  virtual bool IsErpDbServer() const;
  // Writes "id", "enabled", "listen_port" and then the kind's attributes in
  // the file's order (not "type", which the list writer adds). False when a
  // stored password that is not empty cannot be scrambled: its attribute is
  // then written empty, and a caller saving the file must not report
  // success (the password would be lost). True otherwise.
  virtual bool WriteXml(tinyxml2::XMLElement* element) const;
  // Reads every attribute of the kind; a missing one gives its reader's
  // default (-1 for the id, 0, false or the empty text). True.
  virtual bool ReadXml(const tinyxml2::XMLElement* element);
  // The database file of the entry with "{appdir}" and "{pf}" expanded and
  // '\' turned into '/', and whether that file exists; entries without a
  // database file give the empty path and true.
  virtual bool GetDatabaseFilePath(std::u16string& path) const;
  virtual bool HasDatabase() const;
  virtual bool IsWebType() const;
  virtual bool HasQxlSetting() const;
  // A new entry of the same kind with every field copied (the started
  // program included); null when memory runs out.
  virtual CRobotProcessParamItem* Clone() const = 0;
  // The text shown beside the program's name: the database file, the
  // database or the server address, by kind.
  virtual std::u16string GetMainText() const = 0;

  // The host-locator settings of the entry, or null for a kind without.
  CQorvQxlSettingItem* GetQxlSettingItem();
  const CQorvQxlSettingItem* GetQxlSettingItem() const;

  // ---- the started program ----
  uint32_t GetProcessId() const { return m_processId; }
  uint32_t GetMainThreadId() const { return m_mainThreadId; }
  const std::shared_ptr<CQorvChildProcess>& GetStartedProcess() const { return m_startedProcess; }
  // Records a program started for this entry: its ids and its handle (null
  // forgets the program and clears both ids).
  void AttachStartedProcess(std::shared_ptr<CQorvChildProcess> process);

  // Asks the started program to end: WM_QUIT posted to its main thread, the
  // post tried again after a pause when it fails, at most 5 times (see
  // CRobotStopProcessHooks). The post reaches only the program started for
  // this entry, through the handle kept from its start: once that program
  // has ended, nothing is sent to whatever process has its id now. Both ids
  // are cleared and the handle dropped afterwards, whether a post succeeded
  // or not; nothing waits for the program. True; at once when nothing was
  // started.
  bool StopProcess();

  // The program folder + GetExeFileName.
  std::u16string GetExeFilePath() const;
  bool ExeFileExists() const;
  // Starts the entry's program (GetExeFilePath) with the id as its first
  // argument and, when extra is not empty, extra as its second, in a new
  // session with its standard streams on /dev/null (standard error kept
  // when SetKeepErrorOutput asked for it); the program is kept as
  // the entry's started program. False for a disabled entry (nothing
  // logged) and when the start fails (the reason logged as one line).
  bool StartProcess(const std::u16string& extra);
  // StartProcess of another program file in place of the entry's own.
  bool StartProcessAt(const std::u16string& programPath, const std::u16string& extra);
  // StopProcess, then StartProcess without an extra argument.
  bool Restart();
  // Programs started from now on write their standard error into a pipe
  // that their handle reads (CQorvChildProcess::ErrorOutputTail), for a
  // watcher that reports why one ended in the program's own words.
  void SetKeepErrorOutput(bool keep) { m_keepErrorOutput = keep; }

  // Attributes of the entry's element that this program does not know
  // (name, value; UTF-8), kept from the file read and written back, so a
  // newer program's settings survive a save by this one.
  using OtherAttributes = std::vector<std::pair<std::string, std::string>>;
  const OtherAttributes& GetOtherAttributes() const { return m_otherAttributes; }
  void SetOtherAttributes(OtherAttributes attributes) { m_otherAttributes = std::move(attributes); }

protected:
  // Every field copied (Clone).
  CRobotProcessParamItem(const CRobotProcessParamItem& other);

private:
  uint32_t m_processId = 0;
  uint32_t m_mainThreadId = 0;
  std::shared_ptr<CQorvChildProcess> m_startedProcess;
  bool m_keepErrorOutput = false;
  OtherAttributes m_otherAttributes;
};

// The base of the two web kinds: static files, access log and the URL
// folder of the dynamic pages. Port 80, folder "/", log on.
class _CRobotBaseWebProcessParamItem : public CRobotProcessParamItem {
public:
  _CRobotBaseWebProcessParamItem();

  bool WriteXml(tinyxml2::XMLElement* element) const override;
  bool ReadXml(const tinyxml2::XMLElement* element) override;
  bool GetDatabaseFilePath(std::u16string& path) const override;
  bool IsWebType() const override;

  const std::u16string& GetUserRootDir() const { return m_userRootDir; }
  void SetUserRootDir(const std::u16string& value) { m_userRootDir = value; }
  const std::u16string& GetDynamicPageFolder() const { return m_dynamicPageFolder; }
  void SetDynamicPageFolder(const std::u16string& value) { m_dynamicPageFolder = value; }
  bool GetWriteWebLog() const { return m_writeWebLog; }
  void SetWriteWebLog(bool value) { m_writeWebLog = value; }

private:
  std::u16string m_userRootDir;
  std::u16string m_dynamicPageFolder = u"/";
  bool m_writeWebLog = true;
};

// "db_server": a database server and its knowledge-base file.
class CRobotDbProcessParamItem : public CRobotProcessParamItem, public CQorvQxlSettingItem {
public:
  CRobotDbProcessParamItem();

  std::u16string GetExeFileName() const override;
  std::u16string GetTypeTitle() const override;
  bool IsDbServer() const override;
  bool WriteXml(tinyxml2::XMLElement* element) const override;
  bool ReadXml(const tinyxml2::XMLElement* element) override;
  bool GetDatabaseFilePath(std::u16string& path) const override;
  bool HasDatabase() const override;
  bool HasQxlSetting() const override;
  CRobotProcessParamItem* Clone() const override;
  std::u16string GetMainText() const override;

  const std::u16string& GetDbFilename() const { return m_dbFilename; }
  void SetDbFilename(const std::u16string& value) { m_dbFilename = value; }

private:
  std::u16string m_dbFilename;
};

// "erp_db_server": an ERP database server and the database it connects to
// (driver 1 a file, 2 MySQL, 3 Microsoft SQL Server).
class CRobotErpDbProcessParamItem : public CRobotProcessParamItem, public CQorvQxlSettingItem {
public:
  CRobotErpDbProcessParamItem();

  std::u16string GetExeFileName() const override;
  std::u16string GetTypeTitle() const override;
  bool IsErpDbServer() const override;
  bool WriteXml(tinyxml2::XMLElement* element) const override;
  bool ReadXml(const tinyxml2::XMLElement* element) override;
  bool GetDatabaseFilePath(std::u16string& path) const override;
  bool HasDatabase() const override;
  bool HasQxlSetting() const override;
  CRobotProcessParamItem* Clone() const override;
  std::u16string GetMainText() const override;

  int32_t GetDbDriverType() const { return m_dbDriverType; }
  void SetDbDriverType(int32_t value) { m_dbDriverType = value; }
  const std::u16string& GetDbHostname() const { return m_dbHostname; }
  void SetDbHostname(const std::u16string& value) { m_dbHostname = value; }
  const std::u16string& GetDbUsername() const { return m_dbUsername; }
  void SetDbUsername(const std::u16string& value) { m_dbUsername = value; }
  // The plain password.
  const std::u16string& GetDbPassword() const { return m_dbPassword; }
  void SetDbPassword(const std::u16string& value) { m_dbPassword = value; }
  const std::u16string& GetDbDatabase() const { return m_dbDatabase; }
  void SetDbDatabase(const std::u16string& value) { m_dbDatabase = value; }

private:
  int32_t m_dbDriverType = 0;
  std::u16string m_dbHostname;
  std::u16string m_dbUsername;
  std::u16string m_dbPassword;
  std::u16string m_dbDatabase;
};

// "web_server": a web server, the database server it uses ("host:port" or
// a host-locator address) and the account its connections log in with (the
// password is the account's password digest).
class CRobotWebProcessParamItem : public _CRobotBaseWebProcessParamItem,
                                  public CQorvQxlSettingItem {
public:
  CRobotWebProcessParamItem();

  std::u16string GetExeFileName() const override;
  std::u16string GetTypeTitle() const override;
  bool IsWebServer() const override;
  bool WriteXml(tinyxml2::XMLElement* element) const override;
  bool ReadXml(const tinyxml2::XMLElement* element) override;
  bool HasQxlSetting() const override;
  CRobotProcessParamItem* Clone() const override;
  std::u16string GetMainText() const override;

  const std::u16string& GetServerAddr() const { return m_serverAddr; }
  void SetServerAddr(const std::u16string& value) { m_serverAddr = value; }
  const std::u16string& GetUsername() const { return m_username; }
  void SetUsername(const std::u16string& value) { m_username = value; }
  // The plain password digest.
  const std::u16string& GetPassword() const { return m_password; }
  void SetPassword(const std::u16string& value) { m_password = value; }

private:
  std::u16string m_serverAddr;
  std::u16string m_username;
  std::u16string m_password;
};

// "qxl_web_server": the host-locator web server and its database file.
class CRobotQxlWebProcessParamItem : public _CRobotBaseWebProcessParamItem {
public:
  CRobotQxlWebProcessParamItem();

  std::u16string GetExeFileName() const override;
  std::u16string GetTypeTitle() const override;
  bool IsQxlWebServer() const override;
  bool WriteXml(tinyxml2::XMLElement* element) const override;
  bool ReadXml(const tinyxml2::XMLElement* element) override;
  bool GetDatabaseFilePath(std::u16string& path) const override;
  bool HasDatabase() const override;
  CRobotProcessParamItem* Clone() const override;
  std::u16string GetMainText() const override;

  const std::u16string& GetDbFilename() const { return m_dbFilename; }
  void SetDbFilename(const std::u16string& value) { m_dbFilename = value; }

private:
  std::u16string m_dbFilename;
};

// How StopProcess reaches a started program and waits between tries. The
// defaults post WM_QUIT through the handle kept from the start and pause
// 100 ms; tests replace them so the failure path runs without waiting.
struct CRobotStopProcessHooks {
  // Posts WM_QUIT to the main thread of the program; true when delivered.
  // The process may be null (the entry holds no handle): nothing is sent.
  bool (*PostQuit)(CQorvChildProcess* process, uint32_t mainThreadId) = nullptr;
  // Pauses the calling thread.
  void (*Sleep)(uint32_t milliseconds) = nullptr;
  int32_t MaxPosts = 5;
  uint32_t RetryPauseMs = 100;
};
// The hooks in use; Set with a default-made value restores the defaults.
CRobotStopProcessHooks GetStopProcessHooks();
void SetStopProcessHooks(const CRobotStopProcessHooks& hooks);
// Writes a line to the program's log (g_QorvLog) when it has one.
void WriteServerListLogLine(const std::u16string& text);

// The default PostQuit: WM_QUIT as the thread-message layer delivers it to
// a program this process started (a stop signal through the program's
// pidfd); false for a null process, for a main-thread id that is not the
// process's own, and once the program has ended.
bool PostQuitToStartedProcess(CQorvChildProcess* process, uint32_t mainThreadId);
