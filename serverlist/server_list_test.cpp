/*
 * Checks CRobotServerList against files written byte for byte: which child elements become
 * entries, how FindById and Get answer, what a failed load logs and stops, and how a save lays
 * out, protects and renumbers the file. The ServerListFile fixture opens the program log in a temp
 * folder, so a test can compare the log before and after a load; Log flushes before it reads.
 * Plain tests cover ownership through Add and the destructor, the exact type texts, the
 * SystemConfig store's start and end, and the version text.
 */
#include "serverlist/server_list.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/log.h"
#include "foundation/test_temp_folder.h"
#include "foundation/xml.h"
#include "platform/process.h"
#include "serverlist/server_list_test_support.h"

namespace {

class ServerListFile : public KernelBoundTest {
protected:
  void SetUp() override {
    KernelBoundTest::SetUp();
    ASSERT_TRUE(m_folder.IsValid());
    // The log must be open before any load, since LoadFromFile writes its failures to it.
    QorvLogStart();
    ASSERT_TRUE(g_QorvLog->Open(m_folder.Text("program.log")));
  }
  void TearDown() override {
    // Closes the log opened in SetUp before the base fixture tears down.
    QorvLogEnd();
    KernelBoundTest::TearDown();
  }

  // Writes the bytes as given, with no encoding step, and returns the same file's path as text for
  // LoadFromFile.
  std::u16string Write(const std::string& name, const std::string& xml) {
    WriteFileBytes(m_folder.Bytes(name), xml);
    return m_folder.Text(name);
  }
  std::string Log() {
    // Flushing first makes lines written by the last call visible in the file.
    g_QorvLog->Flush();
    return ReadFileBytes(m_folder.Bytes("program.log"));
  }

  TestTempFolder m_folder;
};

// One entry of every kind, with values other than the defaults and the
// passwords scrambled by the kernel binding.
std::string EveryKindFile(const std::string& webPassword, const std::string& erpPassword,
                          const std::string& qxlPassword) {
  // Ids run 1 to 4 and "type" ends each element, as SaveToFile lays them out; the password fields
  // take the caller's scrambled texts.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<servers>\n"
         "  <server id=\"1\" enabled=\"true\" listen_port=\"9191\""
         " qxl_interface_url=\"http://loc.example/i.php\" qxl_app_string_id=\"TamselDb\""
         " qxl_listen_port=\"9191\" qxl_username=\"owner\" qxl_password=\"" + qxlPassword + "\""
         " qxl_auto_run=\"TRUE\" db_filename=\"{appdir}kb.rbtdb\" type=\"db_server\"/>\n"
         "  <server id=\"2\" enabled=\"false\" listen_port=\"8080\" user_root_dir=\"/srv/www\""
         " write_web_log=\"1\" dynamic_page_folder=\"/robot/\" qxl_interface_url=\"\""
         " qxl_app_string_id=\"TamselWeb\" qxl_listen_port=\"0\" qxl_username=\"\""
         " qxl_password=\"\" qxl_auto_run=\"false\" server_addr=\"127.0.0.1:9191\""
         " username=\"web\u00e9\" password=\"" + webPassword + "\" type=\"web_server\"/>\n"
         "  <server id=\"3\" enabled=\"true\" listen_port=\"80\" user_root_dir=\"\""
         " write_web_log=\"false\" dynamic_page_folder=\"/\" db_filename=\"q.qxldb\""
         " type=\"qxl_web_server\"/>\n"
         "  <server id=\"4\" enabled=\"true\" listen_port=\"9098\" qxl_interface_url=\"\""
         " qxl_app_string_id=\"TamselErpDb\" qxl_listen_port=\"0\" qxl_username=\"\""
         " qxl_password=\"\" qxl_auto_run=\"false\" db_driver_type=\"2\""
         " db_hostname=\"mysql.example\" db_database=\"erp\" db_username=\"erp\""
         " db_password=\"" + erpPassword + "\" type=\"erp_db_server\"/>\n"
         "</servers>\n";
}

TEST_F(ServerListFile, ReadsEveryKindWithItsScrambledPasswords) {
  // Taken before the load, so the end can check that nothing was added.
  const std::string logBefore = Log();
  const std::u16string path = Write(
      "Servers.xml", EveryKindFile(Scrambled(u"5f933566e6a228758725650790720349"),
                                   Scrambled(u"erp pw"), Scrambled(u"e14fcd72fc01736928c70c08a0328de5")));
  CRobotServerList list;
  ASSERT_TRUE(list.LoadFromFile(path));
  ASSERT_EQ(list.Count(), 4);

  // Each dynamic_cast checks that an element made the kind its type names, in file order.
  auto* db = dynamic_cast<CRobotDbProcessParamItem*>(list.Get(0));
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->GetId(), 1);
  EXPECT_TRUE(db->GetEnabled());
  EXPECT_EQ(db->GetListenPort(), 9191);
  EXPECT_EQ(db->GetQxlInterfaceUrl(), u"http://loc.example/i.php");
  EXPECT_EQ(db->GetQxlPassword(), u"e14fcd72fc01736928c70c08a0328de5");
  EXPECT_TRUE(db->GetQxlAutoRun());
  EXPECT_EQ(db->GetQxlListenPort(), 9191);
  EXPECT_EQ(db->GetDbFilename(), u"{appdir}kb.rbtdb");

  auto* web = dynamic_cast<CRobotWebProcessParamItem*>(list.Get(1));
  ASSERT_NE(web, nullptr);
  EXPECT_FALSE(web->GetEnabled());
  EXPECT_EQ(web->GetListenPort(), 8080);
  EXPECT_EQ(web->GetUserRootDir(), u"/srv/www");
  EXPECT_TRUE(web->GetWriteWebLog());
  EXPECT_EQ(web->GetDynamicPageFolder(), u"/robot/");
  EXPECT_EQ(web->GetServerAddr(), u"127.0.0.1:9191");
  // A non-ASCII name written as UTF-8 bytes reads back as the single UTF-16 character.
  EXPECT_EQ(web->GetUsername(), u"web\u00e9");
  EXPECT_EQ(web->GetPassword(), u"5f933566e6a228758725650790720349");
  EXPECT_EQ(web->GetQxlPassword(), u"");

  auto* qxl = dynamic_cast<CRobotQxlWebProcessParamItem*>(list.Get(2));
  ASSERT_NE(qxl, nullptr);
  EXPECT_FALSE(qxl->GetWriteWebLog());
  EXPECT_EQ(qxl->GetDbFilename(), u"q.qxldb");

  auto* erp = dynamic_cast<CRobotErpDbProcessParamItem*>(list.Get(3));
  ASSERT_NE(erp, nullptr);
  EXPECT_EQ(erp->GetDbDriverType(), 2);
  EXPECT_EQ(erp->GetDbHostname(), u"mysql.example");
  EXPECT_EQ(erp->GetDbDatabase(), u"erp");
  EXPECT_EQ(erp->GetDbUsername(), u"erp");
  EXPECT_EQ(erp->GetDbPassword(), u"erp pw");

  EXPECT_EQ(list.FindById(3), qxl);
  EXPECT_EQ(list.FindById(4), erp);
  // Ids 0 and 5 name no entry and indices 4 and -1 lie outside the four entries, so each gives
  // null.
  EXPECT_EQ(list.FindById(5), nullptr);
  EXPECT_EQ(list.FindById(0), nullptr);
  EXPECT_EQ(list.Get(4), nullptr);
  EXPECT_EQ(list.Get(-1), nullptr);
  EXPECT_EQ(Log(), logBefore);  // a good file logs nothing
}

TEST_F(ServerListFile, SkipsUnknownTypesAndReadsAnyElementNames) {
  // Root and element names are not checked, comments and text are not elements, and only exact
  // type texts count: ids 1, 5 and 7 load, while 2 (letter case), 3 (unknown), 4 (no type) and 6
  // (trailing space) are skipped.
  const std::u16string path = Write("list.xml",
                                    "<config>\n"
                                    "  <server id=\"1\" type=\"db_server\"/>\n"
                                    "  <!-- a comment is no entry -->\n"
                                    "  <server id=\"2\" type=\"Db_Server\"/>\n"
                                    "  <server id=\"3\" type=\"mail_server\"/>\n"
                                    "  <server id=\"4\"/>\n"
                                    "  text\n"
                                    "  <other id=\"5\" type=\"qxl_web_server\"/>\n"
                                    "  <server id=\"6\" type=\"web_server \"/>\n"
                                    "  <server id=\"7\" type=\"erp_db_server\"/>\n"
                                    "</config>\n");
  CRobotServerList list;
  ASSERT_TRUE(list.LoadFromFile(path));
  ASSERT_EQ(list.Count(), 3);
  EXPECT_TRUE(list.Get(0)->IsDbServer());
  EXPECT_TRUE(list.Get(1)->IsQxlWebServer());
  // The element named "other" still loads, with its id 5.
  EXPECT_EQ(list.Get(1)->GetId(), 5);
  EXPECT_TRUE(list.Get(2)->IsErpDbServer());
  for (int32_t skipped : {2, 3, 4, 6}) {
    EXPECT_EQ(list.FindById(skipped), nullptr) << skipped;
  }
}

TEST_F(ServerListFile, FindByIdTakesTheFirstOfEqualIdsAndFindsMissingIds) {
  // The first element has no id, the second an id past 32 bits, then two with id 9 told apart by
  // listen_port, and one negative id.
  const std::u16string path = Write("list.xml",
                                    "<servers>"
                                    "<server type=\"web_server\"/>"
                                    "<server id=\"4294967305\" type=\"db_server\"/>"
                                    "<server id=\"9\" listen_port=\"1\" type=\"db_server\"/>"
                                    "<server id=\"9\" listen_port=\"2\" type=\"db_server\"/>"
                                    "<server id=\"-7\" type=\"db_server\"/>"
                                    "</servers>");
  CRobotServerList list;
  ASSERT_TRUE(list.LoadFromFile(path));
  ASSERT_EQ(list.Count(), 5);
  EXPECT_EQ(list.FindById(-1), list.Get(0));  // no "id": -1
  // 4294967305 is 9 in its low 32 bits, but only whole ids match.
  EXPECT_EQ(list.Get(1)->GetId(), 4294967305LL);
  // Compared whole, the second entry's id is not 9, so the first id 9 at index 2 wins, with
  // listen_port 1 over the duplicate's 2.
  EXPECT_EQ(list.FindById(9), list.Get(2));
  EXPECT_EQ(list.FindById(9)->GetListenPort(), 1);
  EXPECT_EQ(list.FindById(-7), list.Get(4));
}

TEST_F(ServerListFile, AnEmptyRootGivesAnEmptyList) {
  CRobotServerList list;
  // A root with no children is no failure: true and an empty list.
  ASSERT_TRUE(list.LoadFromFile(Write("empty.xml", "<servers/>")));
  EXPECT_EQ(list.Count(), 0);
}

TEST_F(ServerListFile, AFailedLoadStopsAndEmptiesTheListAndLogs) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::string logged;
  };
  const std::string missing = m_folder.Bytes("missing.xml");
  const std::string broken = m_folder.Bytes("broken.xml");
  // A missing file and an unclosed element both fail the parse and log the path; a document with
  // only a declaration and a comment has no root and logs the format error.
  const Case cases[] = {
      {"missing.xml", nullptr, "Load servers config file " + missing + " failed."},
      {"broken.xml", "<servers><server type=\"db_server\">", "Load servers config file " + broken +
                                                               " failed."},
      {"noroot.xml", "<?xml version=\"1.0\"?><!-- nothing -->", "Servers config file format error."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CRobotServerList list;
    // Each case starts from a good two-entry list, so the failure must be what empties it.
    ASSERT_TRUE(list.LoadFromFile(Write("good.xml", "<s><a type=\"db_server\"/><b type=\"web_server\"/></s>")));
    ASSERT_EQ(list.Count(), 2);
    // Both entries run a program: a failed load must ask both to stop.
    list.Get(0)->AttachStartedProcess(std::make_shared<CQorvChildProcess>(111111, -1));
    list.Get(1)->AttachStartedProcess(std::make_shared<CQorvChildProcess>(222222, -1));
    RecordedStopHooks stops(1);
    const std::u16string path =
        c.content != nullptr ? Write(c.name, c.content) : m_folder.Text(c.name);
    const std::string before = Log();
    EXPECT_FALSE(list.LoadFromFile(path));
    EXPECT_EQ(list.Count(), 0);
    // StopProcess reached both attached ids in list order before the entries were destroyed.
    EXPECT_EQ(RecordedStopHooks::Posts(), (std::vector<uint32_t>{111111, 222222}));
    const std::string added = Log().substr(before.size());
    // Only the text this load added is searched; each logged line ends with CR LF and the message
    // follows a space.
    EXPECT_NE(added.find(" " + c.logged + "\r\n"), std::string::npos) << added;
  }
}

TEST_F(ServerListFile, ASuccessfulLoadStopsTheEntriesItReplaces) {
  CRobotServerList list;
  ASSERT_TRUE(list.LoadFromFile(Write("a.xml", "<s><a type=\"db_server\"/></s>")));
  list.Get(0)->AttachStartedProcess(std::make_shared<CQorvChildProcess>(333333, -1));
  RecordedStopHooks stops(1);
  // A good load replaces the entry: the old one's process is asked to stop, and the new entry
  // starts with no process id.
  ASSERT_TRUE(list.LoadFromFile(Write("b.xml", "<s><a id=\"8\" type=\"web_server\"/></s>")));
  EXPECT_EQ(RecordedStopHooks::Posts(), (std::vector<uint32_t>{333333}));
  ASSERT_EQ(list.Count(), 1);
  EXPECT_TRUE(list.Get(0)->IsWebServer());
  EXPECT_EQ(list.Get(0)->GetProcessId(), 0u);
}

TEST_F(ServerListFile, SaveWritesTheFileFormatOwnerOnlyAndRenumbers) {
  CRobotServerList list;
  auto* db = new CRobotDbProcessParamItem();
  db->SetId(40);
  db->SetDbFilename(u"{appdir}kb.rbtdb");
  db->SetQxlPassword(u"qxlpw");
  auto* web = new CRobotWebProcessParamItem();
  web->SetId(7);
  web->SetServerAddr(u"127.0.0.1:9091");
  web->SetUsername(u"web");
  web->SetPassword(u"digest-\u00e9");
  auto* qxl = new CRobotQxlWebProcessParamItem();
  auto* erp = new CRobotErpDbProcessParamItem();
  erp->SetDbDriverType(1);
  erp->SetDbPassword(u"erp pw");
  for (CRobotProcessParamItem* e : std::initializer_list<CRobotProcessParamItem*>{db, web, qxl, erp}) {
    ASSERT_TRUE(list.Add(e));
  }
  const std::u16string path = m_folder.Text("Servers.xml");
  ASSERT_TRUE(list.SaveToFile(path));
  // Ids 40 and 7 and the two unset ids are all replaced by 1 to 4 in Add order.
  EXPECT_EQ(db->GetId(), 1);
  EXPECT_EQ(web->GetId(), 2);
  EXPECT_EQ(qxl->GetId(), 3);
  EXPECT_EQ(erp->GetId(), 4);

  struct stat info {};
  ASSERT_EQ(stat(m_folder.Bytes("Servers.xml").c_str(), &info), 0);
  // The permission bits must be exactly owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string text = ReadFileBytes(m_folder.Bytes("Servers.xml"));
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
  // Password fields are stored scrambled, so neither plain text appears anywhere in the file.
  EXPECT_EQ(text.find("erp pw"), std::string::npos);  // no password in the clear
  EXPECT_EQ(text.find("qxlpw"), std::string::npos);
  // Four spaces of indentation before a child, and id, enabled, listen_port, user_root_dir in that
  // order on the web entry, show the writer's layout; enabled true and port 80 come from the
  // entry's construction.
  EXPECT_NE(text.find("\n    <server id=\"2\" enabled=\"true\" listen_port=\"80\" user_root_dir"),
            std::string::npos)
      << text;
  tinyxml2::XMLDocument parsed;
  ASSERT_EQ(parsed.Parse(text.c_str(), text.size()), tinyxml2::XML_SUCCESS);
  const tinyxml2::XMLElement* root = parsed.RootElement();
  EXPECT_STREQ(root->Name(), "servers");
  const char* types[] = {"db_server", "web_server", "qxl_web_server", "erp_db_server"};
  int i = 0;
  for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    ASSERT_LT(i, 4);
    EXPECT_STREQ(e->Name(), "server");
    EXPECT_STREQ(e->Attribute("type"), types[i]);
    // Walks to the last attribute to check that "type" ends every element.
    const tinyxml2::XMLAttribute* last = e->FirstAttribute();
    while (last->Next() != nullptr) last = last->Next();
    EXPECT_STREQ(last->Name(), "type");
    ++i;
  }
  EXPECT_EQ(i, 4);

  CRobotServerList again;
  ASSERT_TRUE(again.LoadFromFile(path));
  ASSERT_EQ(again.Count(), 4);
  // Reloading gives back each password in plain text, a non-ASCII one included.
  EXPECT_EQ(dynamic_cast<CRobotWebProcessParamItem*>(again.Get(1))->GetPassword(), u"digest-\u00e9");
  EXPECT_EQ(dynamic_cast<CRobotErpDbProcessParamItem*>(again.Get(3))->GetDbPassword(), u"erp pw");
  EXPECT_EQ(dynamic_cast<CRobotDbProcessParamItem*>(again.Get(0))->GetQxlPassword(), u"qxlpw");
  EXPECT_EQ(again.FindById(3)->GetTypeTitle(), u"Wayfer Web Server");
}

TEST_F(ServerListFile, SaveRefusesToDropAPasswordAndKeepsTheOldFile) {
  // An old file exists, so the test can show that a failed save leaves its bytes unchanged.
  const std::u16string path = Write("Servers.xml", "<servers><server id=\"1\" type=\"db_server\"/></servers>");
  const std::string old = ReadFileBytes(m_folder.Bytes("Servers.xml"));
  CRobotServerList list;
  auto* web = new CRobotWebProcessParamItem();
  web->SetPassword(u"digest");
  ASSERT_TRUE(list.Add(web));
  // With the kernel binding unloaded a stored password cannot be scrambled, so the web entry's
  // writer fails and the save stops before the file is touched.
  g_QorvDllKnl->Unload();
  EXPECT_FALSE(list.SaveToFile(path));
  EXPECT_EQ(ReadFileBytes(m_folder.Bytes("Servers.xml")), old);

  web->SetPassword(u"");  // nothing to lose: saved
  EXPECT_TRUE(list.SaveToFile(path));
  CRobotServerList again;
  ASSERT_TRUE(again.LoadFromFile(path));
  ASSERT_EQ(again.Count(), 1);
  EXPECT_TRUE(again.Get(0)->IsWebServer());
}

TEST_F(ServerListFile, SaveOfAnEmptyListWritesAnEmptyRoot) {
  CRobotServerList list;
  const std::u16string path = m_folder.Text("Servers.xml");
  ASSERT_TRUE(list.SaveToFile(path));
  CRobotServerList again;
  ASSERT_TRUE(again.LoadFromFile(path));
  EXPECT_EQ(again.Count(), 0);
  // An empty list still writes the root, as an empty element.
  EXPECT_NE(ReadFileBytes(m_folder.Bytes("Servers.xml")).find("<servers/>"), std::string::npos);
  // A path inside a folder that does not exist fails the atomic write.
  EXPECT_FALSE(list.SaveToFile(m_folder.Text("no-such-folder/Servers.xml")));
}

TEST(ServerListOwnership, AddAppendsAndTheListDestroysAndStopsItsEntries) {
  RecordedStopHooks stops(1);
  {
    CRobotServerList list;
    auto* first = new CRobotDbProcessParamItem();
    auto* second = new CRobotWebProcessParamItem();
    ASSERT_TRUE(list.Add(first));
    ASSERT_TRUE(list.Add(second));
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Get(0), first);
    EXPECT_EQ(list.Get(1), second);
    second->AttachStartedProcess(std::make_shared<CQorvChildProcess>(444444, -1));
    EXPECT_TRUE(list.StopAll());
    EXPECT_EQ(RecordedStopHooks::Posts(), (std::vector<uint32_t>{444444}));
    // A fresh process attached after StopAll shows that the destructor's own StopAll reaches it.
    second->AttachStartedProcess(std::make_shared<CQorvChildProcess>(555555, -1));
  }
  // The destructor stopped the second entry once more.
  EXPECT_EQ(RecordedStopHooks::Posts(), (std::vector<uint32_t>{444444, 555555}));
}

TEST(ServerListTypes, TypeTextsAreExact) {
  // Each of the four texts passes the check, makes an entry, and that entry gives the same text
  // back.
  for (const char16_t* type : {u"db_server", u"web_server", u"qxl_web_server", u"erp_db_server"}) {
    EXPECT_TRUE(IsServerTypeText(type));
    std::unique_ptr<CRobotProcessParamItem> e(CreateServerEntry(type));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GetServerTypeText(*e), type);
  }
  // Empty, upper-case, trailing-space and partial texts are rejected by both functions.
  for (const char16_t* type : {u"", u"DB_SERVER", u"db_server ", u"web", u"server"}) {
    EXPECT_FALSE(IsServerTypeText(type));
    EXPECT_EQ(CreateServerEntry(type), nullptr);
  }
}

TEST(SystemConfigStore, StartMakesAnEmptyUnloadedStoreOnceAndEndDestroysIt) {
  // The store must not exist when this test starts, so no earlier test may leave it started.
  ASSERT_EQ(g_SystemConfig, nullptr);
  SystemConfigStart();
  ASSERT_NE(g_SystemConfig, nullptr);
  CRobotSystemConfig* made = g_SystemConfig;
  EXPECT_EQ(IntLockGet(&g_SystemConfig->Loaded), 0);
  EXPECT_EQ(g_SystemConfig->Items.Count(), 0);
  {
    CQorvAutoLock hold(g_SystemConfig->Lock);
    // Writers hold the store's lock around access, as its readers do.
    ASSERT_TRUE(g_SystemConfig->Items.SetValue(u"ServiceName", u"Tamsel"));
  }
  // A second start keeps the same object and its one value.
  SystemConfigStart();
  EXPECT_EQ(g_SystemConfig, made);
  EXPECT_EQ(g_SystemConfig->Items.Count(), 1);
  SystemConfigEnd();
  EXPECT_EQ(g_SystemConfig, nullptr);
  SystemConfigEnd();  // nothing left to destroy
}

TEST(AppVersion, IsOnePointZero) {
  EXPECT_EQ(GetAppVersion(), u"1.0");
}

}  // namespace
