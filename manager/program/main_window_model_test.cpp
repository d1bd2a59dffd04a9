// The main window's logic without a display: the server list's rows loaded,
// saved, added and removed, the questions before starting the service, the
// administrator's program started for a row, the browser address of a web
// entry, the enabled actions, and the language list with the choice written
// into lang.cfg.
#include "manager/program/main_window_model.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>

#include "foundation/app.h"
#include "foundation/dll_knl.h"
#include "foundation/locale.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "manager/qxl_dialogs.h"
#include "manager/server_dialogs.h"
#include "manager/trellan/trellan_exports.h"
#include "platform/forms/forms_display.h"
#include "serverlist/server_entries.h"
#include "serverlist/server_list.h"
#include "servicehost/qorv_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One recorded message box: its text and its flags, so a test can check both the wording and the
// button or icon bits it asked for (MB_OKCANCEL, MB_ICONERROR).
struct Box {
  std::u16string text;
  uint32_t flags;
};

// Every message box recorded and answered from a script (OK when the
// script is empty).
struct ScriptedBoxes {
  // Static so that Show, installed as a plain function in the UI hooks, can reach the record
  // without an instance; SetUp clears it, since static members keep their contents from one test
  // to the next.
  static inline std::vector<Box> shown;
  // Consumed front first, one answer per box shown; a test fills it before the call that asks, in
  // the order the questions come.
  static inline std::deque<int32_t> answers;
  // Has the hook's signature; the title argument is ignored because the tests check only the text
  // and the flags.
  static int32_t Show(const std::u16string& text, const std::u16string&, uint32_t flags) {
    shown.push_back({text, flags});
    // An empty script answers OK, so a test that expects only information or error boxes, or wants
    // every question accepted, needs no script.
    if (answers.empty()) {
      return IDOK;
    }
    int32_t answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

class MainModelTest : public ::testing::Test {
protected:
  // Order matters: the kernel library is loaded before the service object is started, and the UI
  // hooks are saved before they are replaced so TearDown can put them back.
  void SetUp() override {
    ASSERT_TRUE(m_folder.IsValid());
    QorvDllKnlStart();
    std::u16string error;
    // The library is looked up in the staged build folder; on failure the loader's error text is
    // printed with the assertion.
    ASSERT_TRUE(g_QorvDllKnl->LoadByName(kQorvKnlFileName, error, FromUtf8(QORV_STAGE_DLLS_DIR)))
        << ToUtf8(error);
    // Makes g_QorvService usable; the start, status and service-name tests call it directly.
    QorvServiceStart();
    // The hooks as they were, restored in TearDown so tests outside this fixture see the original
    // message boxes again.
    m_saved = GetQorvUiHooks();
    QorvUiHooks hooks = m_saved;
    hooks.showMessageBox = ScriptedBoxes::Show;
    SetQorvUiHooks(hooks);
    // Both the record and the script are cleared, because leftovers from an earlier test would
    // shift every index and answer checked below.
    ScriptedBoxes::shown.clear();
    ScriptedBoxes::answers.clear();
    // The program folder has to exist for saves into it to succeed; the failed-save test depends
    // on a folder that is never created.
    fs::create_directories(Bin());
  }
  // Undoes SetUp in reverse order: hooks first, then the service, then the kernel library.
  void TearDown() override {
    SetQorvUiHooks(m_saved);
    QorvServiceEnd();
    QorvDllKnlEnd();
  }

  // The program folder of the installation: <temp>/server/bin/.
  std::string Bin() const { return m_folder.Path() + "/server/bin/"; }
  // The model takes the folder as UTF-16 with its trailing '/', the form every path getter appends
  // file names to.
  std::u16string BinText() const { return FromUtf8(Bin()); }
  std::string ServersFile() const { return Bin() + "Servers.xml"; }

  // A file of every kind, written by the list's own writer.
  void WriteAllKinds() {
    // Each entry gets values that differ from the add command's defaults (a non-ASCII password, a
    // disabled host-locator entry, an ERP driver type of 2), so a load and save that dropped or
    // altered a field would change the file's bytes.
    CRobotServerList list;
    auto* db = new CRobotDbProcessParamItem();
    db->SetDbFilename(u"{appdir}kb/robot.rbtdb");
    db->SetListenPort(9091);
    db->SetQxlUsername(u"owner");
    db->SetQxlPassword(u"0123456789abcdef0123456789abcdef");
    auto* web = new CRobotWebProcessParamItem();
    web->SetListenPort(8080);
    web->SetServerAddr(u"127.0.0.1:9091");
    web->SetUsername(u"webuser");
    web->SetPassword(u"digest-\u00e9");
    web->SetDynamicPageFolder(u"/robot/");
    auto* qxl = new CRobotQxlWebProcessParamItem();
    qxl->SetDbFilename(u"/srv/qxl.qxldb");
    qxl->SetEnabled(false);
    auto* erp = new CRobotErpDbProcessParamItem();
    erp->SetDbDriverType(2);
    erp->SetDbHostname(u"db.example");
    erp->SetDbUsername(u"erp");
    erp->SetDbPassword(u"secret");
    erp->SetDbDatabase(u"stock");
    // The order db, web, host-locator web, ERP fixes the rows 0 to 3 that the load test checks
    // kind by kind.
    for (CRobotProcessParamItem* entry : std::initializer_list<CRobotProcessParamItem*>{db, web, qxl, erp}) {
      ASSERT_TRUE(list.Add(entry));
    }
    // Written by the list's own writer, so this file is the reference the model's save must
    // reproduce exactly.
    ASSERT_TRUE(list.SaveToFile(FromUtf8(ServersFile())));
  }

  // A stand-in for the database program: writes its arguments to args.txt.
  void WriteArgumentRecorder() {
    // Named like the database program the model starts for a database entry, so AddAdministrator
    // runs this script out of the program folder.
    const std::string program = Bin() + "TamselDbServer";
    // Writes to a temporary name and then renames it, so WaitForArguments, which only waits for
    // the file to exist, never reads it half written; echo ends the line with "\n", which the
    // expected strings include.
    WriteFileBytes(program, "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args.txt.tmp\"\n"
                            "mv \"$(dirname \"$0\")/args.txt.tmp\" \"$(dirname \"$0\")/args.txt\"\n");
    // The script must be executable for the model to start it.
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  }
  // Polls up to 500 times at 10 ms, about five seconds, because the program is started
  // asynchronously; when the file never appears the read that follows does not match the expected
  // arguments and the test fails there.
  std::string WaitForArguments() {
    const std::string file = Bin() + "args.txt";
    for (int i = 0; i < 500 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return ReadFileBytes(file);
  }

  // A fresh temporary folder per test; Bin() lives under it, so tests never share files.
  TestTempFolder m_folder;
  // The hooks found at SetUp, put back in TearDown.
  QorvUiHooks m_saved;
};

// The add commands' defaults: database on 9091, web and host-locator web on 80, ERP on 9098, each
// with id -1 and enabled.
TEST(MainModelRules, DefaultEntriesOfTheAddCommands) {
  const std::u16string folder = u"/opt/tamsel/server/bin/";
  auto db = MakeDefaultServerEntry(TRobotServerKind::kDb, folder);
  auto* dbEntry = dynamic_cast<CRobotDbProcessParamItem*>(db.get());
  ASSERT_NE(dbEntry, nullptr);
  EXPECT_EQ(dbEntry->GetListenPort(), 9091);
  EXPECT_EQ(dbEntry->GetQxlAppStringId(), u"TamselDb");
  EXPECT_EQ(dbEntry->GetId(), -1);
  EXPECT_TRUE(dbEntry->GetEnabled());
  EXPECT_TRUE(dbEntry->GetDbFilename().empty());

  auto web = MakeDefaultServerEntry(TRobotServerKind::kWeb, folder);
  auto* webEntry = dynamic_cast<CRobotWebProcessParamItem*>(web.get());
  ASSERT_NE(webEntry, nullptr);
  EXPECT_EQ(webEntry->GetListenPort(), 80);
  EXPECT_TRUE(webEntry->GetWriteWebLog());
  EXPECT_EQ(webEntry->GetDynamicPageFolder(), u"/");
  EXPECT_EQ(webEntry->GetQxlAppStringId(), u"TamselWeb");
  EXPECT_EQ(webEntry->GetServerAddr(), u"127.0.0.1:9091");
  // The web root is the program folder with "../../WWW/" appended as text, not resolved:
  // "/opt/tamsel/server/bin/" gives "/opt/tamsel/server/bin/../../WWW/".
  EXPECT_EQ(webEntry->GetUserRootDir(), u"/opt/tamsel/server/bin/../../WWW/");
  EXPECT_TRUE(webEntry->GetUsername().empty());

  auto qxl = MakeDefaultServerEntry(TRobotServerKind::kQxlWeb, folder);
  auto* qxlEntry = dynamic_cast<CRobotQxlWebProcessParamItem*>(qxl.get());
  ASSERT_NE(qxlEntry, nullptr);
  EXPECT_EQ(qxlEntry->GetListenPort(), 80);
  EXPECT_TRUE(qxlEntry->GetWriteWebLog());
  EXPECT_EQ(qxlEntry->GetDynamicPageFolder(), u"/");
  EXPECT_EQ(qxlEntry->GetUserRootDir(), u"/opt/tamsel/server/bin/../../WWW/");

  auto erp = MakeDefaultServerEntry(TRobotServerKind::kErpDb, folder);
  auto* erpEntry = dynamic_cast<CRobotErpDbProcessParamItem*>(erp.get());
  ASSERT_NE(erpEntry, nullptr);
  EXPECT_EQ(erpEntry->GetListenPort(), 9098);
  EXPECT_EQ(erpEntry->GetQxlAppStringId(), u"TamselErpDb");
  EXPECT_EQ(erpEntry->GetDbDriverType(), 0);

  // Image indexes by kind are 0, 1, 3 and 4; no kind made here uses 2.
  EXPECT_EQ(GetServerRowImage(*db), 0);
  EXPECT_EQ(GetServerRowImage(*web), 1);
  EXPECT_EQ(GetServerRowImage(*qxl), 3);
  EXPECT_EQ(GetServerRowImage(*erp), 4);
}

TEST(MainModelRules, BrowserAddressOfAWebEntry) {
  struct Case {
    int32_t port;
    std::u16string folder;
    std::u16string url;
  };
  const Case cases[] = {
      {8080, u"/robot/", u"http://127.0.0.1:8080/robot/"},
      {80, u"/", u"http://127.0.0.1/"},
      {80, u"/robot/", u"http://127.0.0.1/robot/"},
      {8080, u"/", u"http://127.0.0.1:8080/"},
      {81, u"", u"http://127.0.0.1:81/"},
      {8080, u"robot/", u"http://127.0.0.1:8080/robot/"},
  };
  // Compared as UTF-8 so a mismatch prints readably, with the port and folder of the failing case.
  for (const Case& c : cases) {
    CRobotWebProcessParamItem web;
    web.SetListenPort(c.port);
    web.SetDynamicPageFolder(c.folder);
    EXPECT_EQ(ToUtf8(GetServerBrowserUrl(web)), ToUtf8(c.url)) << c.port << " " << ToUtf8(c.folder);
  }
  // The host-locator web kind follows the same rule; a database entry is not a web kind and gets
  // an empty address.
  CRobotQxlWebProcessParamItem qxl;
  qxl.SetListenPort(8081);
  qxl.SetDynamicPageFolder(u"/qxl/");
  EXPECT_EQ(GetServerBrowserUrl(qxl), u"http://127.0.0.1:8081/qxl/");
  CRobotDbProcessParamItem db;
  EXPECT_TRUE(GetServerBrowserUrl(db).empty());
}

// Load then save must give back the very bytes of the reference file, and the saved file must be
// readable by its owner only (mode 0600).
TEST_F(MainModelTest, LoadAndSaveKeepEveryKindByteForByte) {
  WriteAllKinds();
  const std::string original = ReadFileBytes(ServersFile());
  CRobotMainModel model(BinText());
  ASSERT_TRUE(model.LoadServerList());
  ASSERT_EQ(model.RowCount(), 4);
  EXPECT_FALSE(model.IsModified());
  EXPECT_TRUE(model.GetEntry(0)->IsDbServer());
  EXPECT_TRUE(model.GetEntry(1)->IsWebServer());
  EXPECT_TRUE(model.GetEntry(2)->IsQxlWebServer());
  EXPECT_FALSE(model.GetEntry(2)->GetEnabled());
  EXPECT_TRUE(model.GetEntry(3)->IsErpDbServer());
  // Row 1's texts: "2" is the position + 1, then the kind's title, the program's file name, the
  // web entry's server address as its main text, and the listen port.
  EXPECT_EQ(GetServerRowTexts(*model.GetEntry(1), 1),
            (std::vector<std::u16string>{u"2", u"Web Server", u"TamselWebServer",
                                         u"127.0.0.1:9091", u"8080"}));
  EXPECT_EQ(dynamic_cast<CRobotWebProcessParamItem*>(model.GetEntry(1))->GetPassword(),
            u"digest-\u00e9");

  // Set by hand before saving, so the check below shows that the save clears it.
  model.SetModified(true);
  ASSERT_TRUE(model.SaveServerList());
  EXPECT_FALSE(model.IsModified());
  // The save renumbers the rows 1..n; the reference was written by the same writer from the same
  // four entries, so equal bytes show that no field was lost or reordered.
  EXPECT_EQ(ReadFileBytes(ServersFile()), original);
  struct stat st {};
  ASSERT_EQ(stat(ServersFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A load that cannot parse keeps the four rows loaded before, and a save into a folder that does
// not exist keeps the modified flag set and shows no box.
TEST_F(MainModelTest, AFailedLoadLeavesTheRowsAndAFailedSaveTheFlag) {
  WriteAllKinds();
  CRobotMainModel model(BinText());
  ASSERT_TRUE(model.LoadServerList());
  // A truncated XML file makes the load fail.
  WriteFileBytes(ServersFile(), "<servers><server type=");
  EXPECT_FALSE(model.LoadServerList());
  EXPECT_EQ(model.RowCount(), 4);

  // The program folder is never created, so writing Servers.xml into it fails.
  CRobotMainModel nowhere(FromUtf8(m_folder.Path() + "/missing/"));
  nowhere.AppendRow(MakeDefaultServerEntry(TRobotServerKind::kDb, nowhere.GetProgramFolder()));
  EXPECT_FALSE(nowhere.SaveServerList());
  EXPECT_TRUE(nowhere.IsModified());
  EXPECT_TRUE(ScriptedBoxes::shown.empty());  // save failures are silent
}

// A row appended after a load is saved last and gets the next number: the fifth row becomes id 5
// both in the model and in the re-read file.
TEST_F(MainModelTest, AddedRowsAreSavedAfterTheLoadedOnesAndRenumbered) {
  WriteAllKinds();
  CRobotMainModel model(BinText());
  ASSERT_TRUE(model.LoadServerList());
  model.AppendRow(MakeDefaultServerEntry(TRobotServerKind::kWeb, BinText()));
  EXPECT_TRUE(model.IsModified());
  EXPECT_EQ(model.GetServersText(), u"Servers: 5");
  ASSERT_TRUE(model.SaveServerList());
  EXPECT_EQ(model.GetEntry(4)->GetId(), 5);
  CRobotServerList reread;
  ASSERT_TRUE(reread.LoadFromFile(FromUtf8(ServersFile())));
  ASSERT_EQ(reread.Count(), 5);
  EXPECT_TRUE(reread.Get(4)->IsWebServer());
  EXPECT_EQ(reread.Get(4)->GetId(), 5);
  EXPECT_EQ(reread.Get(4)->GetListenPort(), 80);
}

// Five database rows with ports 1 to 5 tell the rows apart after the deletion.
TEST_F(MainModelTest, RemovingThreeRowsAsksOnceAndKeepsTheOthersInOrder) {
  CRobotMainModel model(BinText());
  for (int port = 1; port <= 5; ++port) {
    auto entry = MakeDefaultServerEntry(TRobotServerKind::kDb, BinText());
    entry->SetListenPort(port);
    model.AppendRow(std::move(entry));
  }
  // Cleared so the check below shows that DeleteRows itself sets the flag.
  model.SetModified(false);
  ScriptedBoxes::answers = {IDCANCEL};
  EXPECT_FALSE(model.ConfirmRemove(3));
  ASSERT_EQ(ScriptedBoxes::shown.size(), 1u);
  EXPECT_EQ(ScriptedBoxes::shown[0].text, u"Are you sure remove total 3 servers?");
  EXPECT_EQ(ScriptedBoxes::shown[0].flags & MB_OKCANCEL, MB_OKCANCEL);

  // With the script now empty the question is answered OK.
  EXPECT_TRUE(model.ConfirmRemove(3));
  // Duplicates are ignored and rows go from the last to the first, so earlier indexes stay valid:
  // rows 4, 2 and 0 (ports 5, 3 and 1) are removed, leaving ports 2 and 4 in their order.
  model.DeleteRows({4, 0, 2, 2});
  ASSERT_EQ(model.RowCount(), 2);
  EXPECT_EQ(model.GetEntry(0)->GetListenPort(), 2);
  EXPECT_EQ(model.GetEntry(1)->GetListenPort(), 4);
  EXPECT_TRUE(model.IsModified());
  EXPECT_EQ(model.GetServersText(), u"Servers: 2");
}

// A web row first and a database row second, so the database entry's saved id is 2, not its row
// index 1.
TEST_F(MainModelTest, AddAdministratorSavesThenStartsTheProgramWithTheSavedId) {
  WriteArgumentRecorder();
  CRobotMainModel model(BinText());
  model.AppendRow(MakeDefaultServerEntry(TRobotServerKind::kWeb, BinText()));
  auto db = MakeDefaultServerEntry(TRobotServerKind::kDb, BinText());
  dynamic_cast<CRobotDbProcessParamItem*>(db.get())->SetDbFilename(u"robot.rbtdb");
  model.AppendRow(std::move(db));

  // Cancel at the save question: nothing saved, nothing started.
  ScriptedBoxes::answers = {IDCANCEL};
  EXPECT_FALSE(model.AddAdministrator(1));
  EXPECT_FALSE(fs::exists(ServersFile()));
  EXPECT_FALSE(fs::exists(Bin() + "args.txt"));

  // The empty script answers the save question OK: the list is saved with ids 1 and 2, and the
  // program receives the database row's id 2 followed by "/ADDADMIN".
  ASSERT_TRUE(model.AddAdministrator(1));
  EXPECT_EQ(ScriptedBoxes::shown.back().text,
            u"The servers list changed,do you want't to save it?");
  EXPECT_EQ(WaitForArguments(), "2 /ADDADMIN\n");
  EXPECT_FALSE(model.IsModified());
  CRobotServerList saved;
  ASSERT_TRUE(saved.LoadFromFile(FromUtf8(ServersFile())));
  ASSERT_NE(saved.FindById(2), nullptr);
  EXPECT_TRUE(saved.FindById(2)->IsDbServer());

  // A web entry has no database: nothing started, no box.
  const size_t boxes = ScriptedBoxes::shown.size();
  // Row 0 is a web entry, which has no database program; it is refused without any box, unlike an
  // unresolved id.
  EXPECT_FALSE(model.AddAdministrator(0));
  EXPECT_EQ(ScriptedBoxes::shown.size(), boxes);
}

// The ids here come from the file, not from the rows' positions: 5, 7, 7 and none.
TEST_F(MainModelTest, AddAdministratorUsesTheIdsOfAHandWrittenFile) {
  WriteArgumentRecorder();
  WriteFileBytes(ServersFile(),
                 "<servers>"
                 "<server id=\"5\" enabled=\"true\" listen_port=\"9091\" db_filename=\"a.rbtdb\" "
                 "type=\"db_server\"/>"
                 "<server id=\"7\" enabled=\"true\" listen_port=\"9092\" db_filename=\"b.rbtdb\" "
                 "type=\"db_server\"/>"
                 "<server id=\"7\" enabled=\"true\" listen_port=\"9093\" db_filename=\"c.rbtdb\" "
                 "type=\"db_server\"/>"
                 "<server enabled=\"false\" listen_port=\"9094\" db_filename=\"d.rbtdb\" "
                 "type=\"db_server\"/>"
                 "</servers>");
  CRobotMainModel model(BinText());
  ASSERT_TRUE(model.LoadServerList());
  // Row 0's id 5 is unique, so the program gets 5; the list was just loaded and is unmodified, so
  // no save question is asked and no box is shown at all.
  ASSERT_TRUE(model.AddAdministrator(0));
  EXPECT_EQ(WaitForArguments(), "5 /ADDADMIN\n");
  EXPECT_TRUE(ScriptedBoxes::shown.empty());

  // Two rows with id 7 and a row without an id cannot be told apart by the
  // database program: refused with the error box, nothing started.
  fs::remove(Bin() + "args.txt");
  // Rows 1 and 2 share id 7 and row 3 has none; each is refused with exactly one error box.
  for (int row : {1, 2, 3}) {
    ScriptedBoxes::shown.clear();
    EXPECT_FALSE(model.AddAdministrator(row)) << row;
    ASSERT_EQ(ScriptedBoxes::shown.size(), 1u) << row;
    EXPECT_EQ(ScriptedBoxes::shown[0].text, u"Can't run execute file to create admin user.");
    EXPECT_EQ(ScriptedBoxes::shown[0].flags & MB_ICONERROR, MB_ICONERROR);
  }
  // Gives a program that was started by mistake time to write its file before the absence is
  // checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(Bin() + "args.txt"));
}

// A database entry whose enabled flag is off is refused with the same error box; it was saved
// first, so no save question comes before that box.
TEST_F(MainModelTest, AddAdministratorOfADisabledEntryShowsTheError) {
  WriteArgumentRecorder();
  CRobotMainModel model(BinText());
  auto db = MakeDefaultServerEntry(TRobotServerKind::kDb, BinText());
  db->SetEnabled(false);
  model.AppendRow(std::move(db));
  ASSERT_TRUE(model.SaveServerList());
  EXPECT_FALSE(model.AddAdministrator(0));
  ASSERT_EQ(ScriptedBoxes::shown.size(), 1u);
  EXPECT_EQ(ScriptedBoxes::shown[0].text, u"Can't run execute file to create admin user.");
}

// The opener is replaced by a lambda that records the address instead of starting a browser.
TEST_F(MainModelTest, OpenInBrowserHandsTheAddressToTheOpener) {
  CRobotMainModel model(BinText());
  std::vector<std::u16string> opened;
  model.openAddress = [&](const std::u16string& url) {
    opened.push_back(url);
    return true;
  };
  auto web = MakeDefaultServerEntry(TRobotServerKind::kWeb, BinText());
  web->SetListenPort(8080);
  dynamic_cast<CRobotWebProcessParamItem*>(web.get())->SetDynamicPageFolder(u"/robot/");
  model.AppendRow(std::move(web));
  model.AppendRow(MakeDefaultServerEntry(TRobotServerKind::kDb, BinText()));
  EXPECT_TRUE(model.OpenInBrowser(0));
  // Row 1 is a database entry and row 7 does not exist: both give false, and only row 0's address
  // was handed over.
  EXPECT_FALSE(model.OpenInBrowser(1));
  EXPECT_FALSE(model.OpenInBrowser(7));
  EXPECT_EQ(opened, std::vector<std::u16string>{u"http://127.0.0.1:8080/robot/"});
}

// An empty service name makes the start itself fail once the questions are passed.
TEST_F(MainModelTest, StartAsksToSaveAndAboutMissingDatabaseFiles) {
  g_QorvService->SetServiceName(u"");
  CRobotMainModel model(BinText());
  auto db = MakeDefaultServerEntry(TRobotServerKind::kDb, BinText());
  const std::string missing = m_folder.Path() + "/kb/missing.rbtdb";
  dynamic_cast<CRobotDbProcessParamItem*>(db.get())->SetDbFilename(FromUtf8(missing));
  model.AppendRow(std::move(db));

  // Unsaved changes and Cancel: nothing saved, nothing started.
  ScriptedBoxes::answers = {IDCANCEL};
  // The row is unsaved: the first box is the save question, and Cancel ends the start before any
  // file is written.
  EXPECT_FALSE(model.StartService());
  ASSERT_EQ(ScriptedBoxes::shown.size(), 1u);
  EXPECT_FALSE(fs::exists(ServersFile()));

  // Saved; the missing file is listed; Cancel starts nothing.
  ScriptedBoxes::shown.clear();
  // OK saves the list; the next box lists the missing database path after a blank line, and Cancel
  // there stops the start.
  ScriptedBoxes::answers = {IDOK, IDCANCEL};
  EXPECT_FALSE(model.StartService());
  ASSERT_EQ(ScriptedBoxes::shown.size(), 2u);
  EXPECT_TRUE(fs::exists(ServersFile()));
  EXPECT_EQ(ToUtf8(ScriptedBoxes::shown[1].text),
            "Following database file(s) not exist and will create it,are you sure continue?"
            "\r\n\r\n" + missing);

  // OK: the start is tried; with no service name it fails and says so.
  ScriptedBoxes::shown.clear();
  // The list is saved now, so no save question: box 0 is the missing-files question, answered OK,
  // and box 1 reports the failed start.
  ScriptedBoxes::answers = {IDOK};
  EXPECT_FALSE(model.StartService());
  ASSERT_EQ(ScriptedBoxes::shown.size(), 2u);
  EXPECT_EQ(ScriptedBoxes::shown[1].text, u"Start the service failed.");

  // No list to check: the error box, no start.
  fs::remove(ServersFile());
  ScriptedBoxes::shown.clear();
  EXPECT_FALSE(model.CheckDatabaseFiles());
  ASSERT_EQ(ScriptedBoxes::shown.size(), 1u);
  EXPECT_EQ(ScriptedBoxes::shown[0].text, u"Load servers list for check failed.");
}

// The service as the manager meets it through the registry: a start that
// failed shows the service's reason; a running service that gave up a
// server names it in the status line. The service program here is a script
// that reports as the host would.
TEST_F(MainModelTest, TheServicesReasonAndGivenUpServersReachTheWindow) {
  // The service registry is pointed at the temporary folder so the installed service and its
  // status file stay inside this test.
  const std::string registry = m_folder.Path() + "/registry";
  ASSERT_EQ(setenv("QORV_SERVICE_REGISTRY", registry.c_str(), 1), 0);
  g_QorvService->SetServiceName(u"FakeHost");
  CRobotMainModel model(BinText());
  model.AppendRow(MakeDefaultServerEntry(TRobotServerKind::kWeb, BinText()));
  ASSERT_TRUE(model.SaveServerList());
  const std::string program = Bin() + "FakeHost";
  // Each install replaces the script, removes the previous registration and registers the script
  // with "/SERVICE"; the script writes its status file under a temporary name and renames it, so
  // the model never reads half a status.
  const auto install = [&](const std::string& script) {
    WriteFileBytes(program, "#!/bin/sh\nstatus=\"$QORV_SERVICE_REGISTRY/FakeHost.status\"\n" + script);
    chmod(program.c_str(), 0700);
    g_QorvService->Uninstall();
    ASSERT_TRUE(g_QorvService->Install({FromUtf8(program), u"/SERVICE"}, false));
  };

  // The reported state with a Text line: the start fails, and the box shows the failure text, a
  // blank line and that reason.
  install("printf 'State=1\\nPid=0\\nStart=0\\nText=Server TamselDbServer 1 did not start: exit "
          "code 1: Start socket server at port 9091 failed.\\n' >\"$status.x\"\n"
          "mv \"$status.x\" \"$status\"\n");
  EXPECT_FALSE(model.StartService());
  ASSERT_EQ(ScriptedBoxes::shown.size(), 1u);
  EXPECT_EQ(ScriptedBoxes::shown[0].text,
            u"Start the service failed.\r\n\r\nServer TamselDbServer 1 did not start: exit code 1: "
            u"Start socket server at port 9091 failed.");
  EXPECT_FALSE(CRobotMainModel::QueryServiceState().running);

  // Running (its own process and start time), with a server given up.
  install("printf 'State=4\\nPid=%s\\nStart=%s\\nText=TamselDbServer 2\\n' $$ "
          "$(cut -d' ' -f22 /proc/$$/stat) >\"$status.x\"\nmv \"$status.x\" \"$status\"\n"
          "exec sleep 60\n");
  ScriptedBoxes::shown.clear();
  EXPECT_TRUE(model.StartService());
  EXPECT_TRUE(ScriptedBoxes::shown.empty());
  const TRobotServiceState state = CRobotMainModel::QueryServiceState();
  EXPECT_TRUE(state.running);
  EXPECT_EQ(state.givenUp, u"TamselDbServer 2");
  EXPECT_EQ(CRobotMainModel::GetStatusText(state), u"Status: Running, TamselDbServer 2 given up");
  const std::string status = ReadFileBytes(registry + "/FakeHost.status");
  const size_t pid = status.find("Pid=");
  ASSERT_NE(pid, std::string::npos);
  // Kills the sleeping process and resets the service name and the registry variable, so nothing
  // of this test reaches the others.
  kill(std::stoi(status.substr(pid + 4)), SIGKILL);
  g_QorvService->SetServiceName(u"");
  unsetenv("QORV_SERVICE_REGISTRY");
}

TEST_F(MainModelTest, ActionStatesFollowTheServiceAndTheSelection) {
  // Only these two programs exist in the folder, and only their two add commands come out visible
  // below.
  for (const char* program : {"TamselDbServer", "TamselWebServer"}) {
    WriteFileBytes(Bin() + program, "");
  }
  CRobotMainModel model(BinText());
  model.AppendRow(MakeDefaultServerEntry(TRobotServerKind::kDb, BinText()));
  model.AppendRow(MakeDefaultServerEntry(TRobotServerKind::kWeb, BinText()));
  model.AppendRow(MakeDefaultServerEntry(TRobotServerKind::kQxlWeb, BinText()));
  model.AppendRow(MakeDefaultServerEntry(TRobotServerKind::kErpDb, BinText()));

  TRobotServiceState notInstalled;
  // A service that is not installed enables neither start nor stop; save follows the modified flag
  // that AppendRow set.
  TRobotActionStates s = model.GetActionStates(notInstalled, {}, false);
  EXPECT_FALSE(s.startEnabled);
  EXPECT_FALSE(s.stopEnabled);
  EXPECT_TRUE(s.saveEnabled);
  EXPECT_TRUE(s.addDbVisible);
  EXPECT_TRUE(s.addWebVisible);
  EXPECT_FALSE(s.addQxlWebVisible);
  EXPECT_FALSE(s.addErpDbVisible);
  EXPECT_FALSE(s.editEnabled);
  EXPECT_FALSE(s.removeEnabled);
  EXPECT_FALSE(s.addAdminEnabled);
  EXPECT_FALSE(s.openEnabled);
  EXPECT_EQ(s.openCaption, u"Open");
  EXPECT_TRUE(s.aboutEnabled);

  // Installed and stopped with automatic start, then installed and running without it: start, stop
  // and the auto-run tick follow these.
  TRobotServiceState stopped{true, false, true, u""};
  TRobotServiceState running{true, true, false, u""};
  EXPECT_TRUE(model.GetActionStates(stopped, {}, false).startEnabled);
  EXPECT_TRUE(model.GetActionStates(stopped, {}, false).autoRunChecked);
  EXPECT_FALSE(model.GetActionStates(running, {}, false).startEnabled);
  EXPECT_TRUE(model.GetActionStates(running, {}, false).stopEnabled);
  EXPECT_FALSE(model.GetActionStates(running, {}, false).autoRunChecked);

  struct Row {
    int32_t row;
    bool admin, open, qxl;
  };
  // Per selected row: the web row (1) has no administrator, the database and ERP rows (0 and 3)
  // open no pages, and the host-locator web row (2) has no host-locator settings.
  for (const Row& r : {Row{0, true, false, true}, Row{1, false, true, true},
                       Row{2, true, true, false}, Row{3, true, false, true}}) {
    s = model.GetActionStates(stopped, {r.row}, false);
    EXPECT_TRUE(s.editEnabled) << r.row;
    EXPECT_TRUE(s.removeEnabled) << r.row;
    EXPECT_EQ(s.addAdminEnabled, r.admin) << r.row;
    EXPECT_EQ(s.openEnabled, r.open) << r.row;
    EXPECT_EQ(s.openCaption, r.open ? u"Open in browser" : u"Open") << r.row;
    EXPECT_EQ(s.qxlEnabled, r.qxl) << r.row;
  }
  // While a modal form is active, About and live update are disabled.
  s = model.GetActionStates(stopped, {1}, true);
  EXPECT_FALSE(s.aboutEnabled);
  EXPECT_FALSE(s.liveUpdateEnabled);
  model.SetModified(false);
  EXPECT_FALSE(model.GetActionStates(stopped, {}, false).saveEnabled);

  EXPECT_EQ(CRobotMainModel::GetStatusText(true), u"Status: Running");
  EXPECT_EQ(CRobotMainModel::GetStatusText(false), u"Status: Stoped");
  TRobotServiceState givenUp{true, true, false, u"TamselDbServer 2"};
  EXPECT_EQ(CRobotMainModel::GetStatusText(givenUp), u"Status: Running, TamselDbServer 2 given up");
  g_QorvService->SetServiceName(u"Tamsel");
  EXPECT_EQ(CRobotMainModel::GetServiceNameText(), u"Service Name: Tamsel");
}

// Both messages need the marker in lParam: marker + 1 and 0 give kNone, as does any other message
// number; a close is kClose whatever the window's state.
TEST(MainModelRules, MessagesOfAnotherManagerNeedTheMarker) {
  const intptr_t marker = QORV_MANAGER_MARKER;
  EXPECT_EQ(InterpretManagerMessage(WM_MANAGER_SHOW, marker, false, false),
            TRobotManagerRequest::kShow);
  EXPECT_EQ(InterpretManagerMessage(WM_MANAGER_SHOW, marker, true, false),
            TRobotManagerRequest::kBringToFront);
  EXPECT_EQ(InterpretManagerMessage(WM_MANAGER_SHOW, marker, false, true),
            TRobotManagerRequest::kBringToFront);
  EXPECT_EQ(InterpretManagerMessage(WM_MANAGER_CLOSE, marker, true, true),
            TRobotManagerRequest::kClose);
  EXPECT_EQ(InterpretManagerMessage(WM_MANAGER_CLOSE, marker + 1, true, false),
            TRobotManagerRequest::kNone);
  EXPECT_EQ(InterpretManagerMessage(WM_MANAGER_SHOW, 0, false, false),
            TRobotManagerRequest::kNone);
  EXPECT_EQ(InterpretManagerMessage(2027, marker, false, false), TRobotManagerRequest::kNone);
}

// A fresh model is unmodified, so the first close needs no question.
TEST_F(MainModelTest, TheCloseQuestionIsAskedOnlyForUnsavedChanges) {
  CRobotMainModel model(BinText());
  EXPECT_TRUE(model.CanClose(true));
  model.AppendRow(MakeDefaultServerEntry(TRobotServerKind::kDb, BinText()));
  EXPECT_TRUE(ScriptedBoxes::shown.empty());
  ScriptedBoxes::answers = {IDCANCEL};
  EXPECT_FALSE(model.CanClose(true));
  ASSERT_EQ(ScriptedBoxes::shown.size(), 1u);
  EXPECT_EQ(ScriptedBoxes::shown[0].text, u"The servers list changed,are you sure exit?");
  // The empty script answers OK; the list is still modified, so the question is asked again, the
  // second box.
  EXPECT_TRUE(model.CanClose(true));
  // A close request from another manager process does not ask.
  EXPECT_TRUE(model.CanClose(false));
  EXPECT_EQ(ScriptedBoxes::shown.size(), 2u);
}

TEST_F(MainModelTest, AddAndEditGoThroughTheDialogOfTheEntrysKind) {
  CRobotMainModel model(BinText());
  std::vector<std::string> opened;
  bool pressOk = false;
  // Called for each modal dialog instead of showing it; the dialog's type is recorded and the
  // callback clicks OK or Cancel as pressOk says.
  QorvFormsSetModalDriver([&](TQorvForm& form) {
    opened.push_back(typeid(form).name());
    if (auto* web = dynamic_cast<TFormAddWebServer*>(&form)) {
      // Only the first dialog is the add command's fresh entry, so its default port and server
      // address are checked only there.
      if (opened.size() == 1) {  // the default entry
        EXPECT_EQ(web->LabeledEditPort->GetText(), u"80");
        EXPECT_EQ(web->LabeledEditServerAddr->GetText(), u"127.0.0.1:9091");
      }
      web->LabeledEditUsername->SetText(u"robot-web");
      web->LabeledEditPort->SetText(u"8080");
    }
    if (pressOk) {
      form.ClickDefaultButton();
    } else {
      form.ClickCancelButton();
    }
  });
  // Cancel at the add dialog drops the entry: no row, flag not set.
  EXPECT_FALSE(model.AddServer(TRobotServerKind::kWeb));
  EXPECT_EQ(model.RowCount(), 0);
  EXPECT_FALSE(model.IsModified());
  pressOk = true;
  ASSERT_TRUE(model.AddServer(TRobotServerKind::kWeb));
  ASSERT_EQ(model.RowCount(), 1);
  EXPECT_TRUE(model.IsModified());
  EXPECT_EQ(model.GetEntry(0)->GetListenPort(), 8080);
  EXPECT_EQ(dynamic_cast<CRobotWebProcessParamItem*>(model.GetEntry(0))->GetUsername(),
            u"robot-web");

  model.SetModified(false);
  pressOk = false;
  EXPECT_FALSE(model.EditRow(0));
  EXPECT_FALSE(model.IsModified());
  pressOk = true;
  EXPECT_TRUE(model.EditRow(0));
  EXPECT_TRUE(model.IsModified());
  // Row 3 does not exist, so there is nothing to edit.
  EXPECT_FALSE(model.EditRow(3));

  // Each kind opens its own dialog.
  opened.clear();
  pressOk = false;
  // Default entries of three other kinds, each cancelled, so exactly one dialog is recorded per
  // kind in this order.
  for (TRobotServerKind kind : {TRobotServerKind::kDb, TRobotServerKind::kErpDb,
                                TRobotServerKind::kQxlWeb}) {
    auto entry = MakeDefaultServerEntry(kind, BinText());
    EXPECT_FALSE(EditServer(entry.get()));
  }
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_NE(opened[0].find("TFormAddDbServer"), std::string::npos) << opened[0];
  EXPECT_NE(opened[1].find("TFormAddErpDbServer"), std::string::npos) << opened[1];
  EXPECT_NE(opened[2].find("TFormAddQxlWebServer"), std::string::npos) << opened[2];
  EXPECT_FALSE(EditServer(nullptr));
  QorvFormsSetModalDriver(nullptr);
}

// The database row's port 9095 is copied into the host-locator settings before the dialog opens,
// so it is there even after Cancel.
TEST_F(MainModelTest, HostLocatorSettingsTakeThePortAndMarkTheListChanged) {
  CRobotMainModel model(BinText());
  auto db = MakeDefaultServerEntry(TRobotServerKind::kDb, BinText());
  db->SetListenPort(9095);
  model.AppendRow(std::move(db));
  model.AppendRow(MakeDefaultServerEntry(TRobotServerKind::kQxlWeb, BinText()));
  model.SetModified(false);
  bool pressOk = false;
  int opened = 0;
  QorvFormsSetModalDriver([&](TQorvForm& form) {
    ++opened;
    auto& dialog = dynamic_cast<TFormQorvQXL&>(form);
    // A URL is entered in the dialog so the OK case can show that it reaches the entry.
    dialog.ComboBoxUrl->SetText(u"http://127.0.0.1:1/qxl.php");
    if (pressOk) {
      dialog.ButtonOkClick();
    } else {
      form.ClickCancelButton();
    }
  });
  EXPECT_FALSE(model.EditQxlSettings(u"", 0));
  EXPECT_FALSE(model.IsModified());
  EXPECT_EQ(model.GetEntry(0)->GetQxlSettingItem()->GetQxlListenPort(), 9095);
  EXPECT_TRUE(model.GetEntry(0)->GetQxlSettingItem()->GetQxlInterfaceUrl().empty());

  pressOk = true;
  // OK stores the URL, sets modified and ends with the information box that the server must
  // restart.
  EXPECT_TRUE(model.EditQxlSettings(u"", 0));
  EXPECT_TRUE(model.IsModified());
  EXPECT_EQ(model.GetEntry(0)->GetQxlSettingItem()->GetQxlInterfaceUrl(),
            u"http://127.0.0.1:1/qxl.php");
  ASSERT_FALSE(ScriptedBoxes::shown.empty());
  EXPECT_EQ(ScriptedBoxes::shown.back().text,
            u"QXL settings changed success,to take effect please restart the server.");

  // A host-locator web entry has no such settings: no dialog.
  EXPECT_FALSE(model.EditQxlSettings(u"", 1));
  EXPECT_EQ(opened, 2);
  QorvFormsSetModalDriver(nullptr);
}

// ---- language ----

class LanguageTest : public MainModelTest {
protected:
  // lang.ini sits at <temp>/lang, which is "../../lang/lang.ini" from the program folder
  // <temp>/server/bin/; the section without Name and the one without LangId exercise the reader's
  // rules.
  void SetUp() override {
    MainModelTest::SetUp();
    fs::create_directories(m_folder.Path() + "/lang");
    WriteFileBytes(m_folder.Path() + "/lang/lang.ini",
                   "[English]\nName=English\nCaption=English\nLangId=enu\n\n"
                   "[Hidden]\nCaption=Hidden\nLangId=xx\n\n"
                   "[Chinese]\nName=Chinese\nCaption=\xE7\xAE\x80\xE4\xBD\x93\xE4\xB8\xAD\xE6\x96\x87\n"
                   "LangId=chs\n\n"
                   "[Plain]\nName=Plain\nCaption=Plain\n");
  }
  std::string LangCfg() const { return Bin() + "lang.cfg"; }
};

TEST_F(LanguageTest, SectionsWithNameAreListedAndTheCurrentOneIsTicked) {
  const std::vector<TRobotLanguageItem> items =
      ReadLanguageList(FromUtf8(m_folder.Path() + "/lang/lang.ini"), u"enu");
  // "Hidden" has no Name and is skipped, leaving three items in file order.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].caption, u"English");
  EXPECT_EQ(items[0].langId, u"enu");
  EXPECT_TRUE(items[0].checked);
  EXPECT_FALSE(items[0].enabled);
  EXPECT_EQ(items[1].caption, u"\u7b80\u4f53\u4e2d\u6587");
  EXPECT_EQ(items[1].langId, u"chs");
  EXPECT_FALSE(items[1].checked);
  EXPECT_TRUE(items[1].enabled);
  // Without LangId the code is "enu", so with "enu" current this item is ticked just as English
  // is.
  EXPECT_EQ(items[2].langId, u"enu");  // no LangId
  EXPECT_TRUE(items[2].checked);

  // A missing file gives an empty list rather than an error.
  EXPECT_TRUE(ReadLanguageList(FromUtf8(m_folder.Path() + "/none.ini"), u"enu").empty());
}

TEST_F(LanguageTest, TheChoiceIsWrittenOnlyOnOkAndOnlyWhenChanged) {
  CRobotMainModel model(BinText());
  ScriptedBoxes::answers = {IDCANCEL};
  // Index 1 is the second listed language, since the section without Name is not counted.
  EXPECT_FALSE(model.ChooseLanguage(1));
  ASSERT_EQ(ScriptedBoxes::shown.size(), 1u);
  EXPECT_EQ(ScriptedBoxes::shown[0].text,
            u"When change the language,all server's language also changed after them "
            u"restart.\r\n\r\nAre you sure change the language to \u7b80\u4f53\u4e2d\u6587 ?");
  EXPECT_FALSE(fs::exists(LangCfg()));

  // The empty script answers OK and lang.cfg is created with the code under [Default].
  EXPECT_TRUE(model.ChooseLanguage(1));
  EXPECT_EQ(ReadFileBytes(LangCfg()), "[Default]\nlang=chs\n");

  // The same choice again leaves the file as it is.
  struct stat before {};
  ASSERT_EQ(stat(LangCfg().c_str(), &before), 0);
  // Leaves time for a rewrite to show up in the modification time.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(model.ChooseLanguage(1));
  struct stat after {};
  ASSERT_EQ(stat(LangCfg().c_str(), &after), 0);
  // The same inode and modification time show that the file was not written again, while the call
  // still returns true.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  // A language without LangId writes "enu"; an index outside asks nothing.
  EXPECT_TRUE(model.ChooseLanguage(2));
  EXPECT_EQ(ReadFileBytes(LangCfg()), "[Default]\nlang=enu\n");
  ScriptedBoxes::shown.clear();
  // Indexes past the end and below zero return false before any question is asked.
  EXPECT_FALSE(model.ChooseLanguage(3));
  EXPECT_FALSE(model.ChooseLanguage(-1));
  EXPECT_TRUE(ScriptedBoxes::shown.empty());
}

// Every key the window translates, including all column captions and every caption and hint, must
// be in the shipped Chinese table.
TEST(MainModelRules, TheChineseTableHasEveryTextOfTheWindow) {
  QorvLocaleStart();
  ASSERT_TRUE(g_QorvLocale->LoadLanguageFile(u"chs", false,
                                             FromUtf8(QORV_STAGE_DIR "lang/tamsel_lang.chs")));
  g_QorvLocale->SetThreadLanguage(u"chs");
  std::vector<const char16_t*> keys = {
      u"TamselManager",
      u"TamselManager.StatusBar->Status: %s",
      u"TamselManager->Running",
      u"TamselManager->Running, %s given up",
      u"TamselManager->Stoped",
      u"TamselManager.StatusBar->Servers: %d",
      u"TamselManager.StatusBar->Service Name: %s",
      u"TamselManager.TryMenu->Hide",
      u"TamselManager.TryMenu->Show",
      u"Open in browser",
      u"Open",
      u"Database Server",
      u"Web Server",
      u"When change the language,all server's language also changed after them "
      u"restart.\r\n\r\nAre you sure change the language to %s ?",
  };
  for (const TRobotColumn& column : GetServerListColumns()) {
    keys.push_back(column.key);
  }
  for (const TRobotCaption& caption : GetMainWindowCaptions()) {
    keys.push_back(caption.captionKey);
    // A caption without a hint has a null hintKey, which is not a key to look up.
    if (caption.hintKey != nullptr) {
      keys.push_back(caption.hintKey);
    }
  }
  for (const char16_t* key : keys) {
    CQorvLocaleItem* table = g_QorvLocale->m_tables.Find(u"chs");
    ASSERT_NE(table, nullptr);
    CQorvVariant value;
    EXPECT_TRUE(table->GetValue(key, value)) << ToUtf8(key);
  }
  EXPECT_EQ(QorvTranslate(u"TamselManager->Start"), u"\u542f\u52a8");
  // Formatting the language question with a name must keep its blank line.
  EXPECT_NE(QorvFormatText(u"When change the language,all server's language also changed after "
                           u"them restart.\r\n\r\nAre you sure change the language to %s ?",
                           u"English")
                .find(u"\r\n\r\n"),
            std::u16string::npos);

  // The shipped language list offers both languages, Chinese ticked.
  const std::vector<TRobotLanguageItem> shipped =
      ReadLanguageList(FromUtf8(QORV_STAGE_DIR "lang/lang.ini"), u"chs");
  ASSERT_EQ(shipped.size(), 2u);
  EXPECT_EQ(shipped[0].langId, u"enu");
  EXPECT_EQ(shipped[1].langId, u"chs");
  EXPECT_EQ(shipped[1].caption, u"\u7b80\u4f53\u4e2d\u6587");
  EXPECT_TRUE(shipped[1].checked);
  // Resets the thread language and ends the locale so later tests see untranslated texts again.
  g_QorvLocale->SetThreadLanguage(u"");
  QorvLocaleEnd();
}

}  // namespace
