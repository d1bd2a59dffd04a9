// The server-entry dialogs driven without a display: what they show for an
// entry, what they refuse and what OK or Cancel leave in the entry.
#include "manager/server_dialogs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/app.h"
#include "foundation/dll_knl.h"
#include "foundation/files.h"
#include "foundation/strings.h"
#include "manager/manager_test_support.h"
#include "platform/forms/forms_display.h"
#include "platform/forms/forms_pickers.h"
#include "serverlist/server_entries.h"

namespace {

using qorv_manager_test::Box;
using qorv_manager_test::Boxes;

class ServerDialogsTest : public ::testing::Test {
protected:
  void SetUp() override {
    QorvDllKnlStart();
    std::u16string err;
    ASSERT_TRUE(g_QorvDllKnl->LoadByName(kQorvKnlFileName, err, FromUtf8(QORV_STAGE_DLLS_DIR)))
        << ToUtf8(err);
  }
  void TearDown() override {
    QorvFormsSetModalDriver(nullptr);
    QorvFormsSetFileDialogDriver(nullptr);
    QorvDllKnlEnd();
  }
  // The file and folder pickers answer m_answer (Cancel when it is empty);
  // every question is kept in m_asked.
  void AnswerPickers() {
    QorvFormsSetFileDialogDriver([this](TQorvFileDialog& dialog) {
      m_asked.push_back(dialog);
      if (m_answer.empty()) {
        return false;
      }
      dialog.fileName = m_answer;
      return true;
    });
  }
  std::vector<TQorvFileDialog> m_asked;
  std::u16string m_answer;
  // Every modal dialog is handed to the step as the operator's hands.
  template <typename Form>
  static void Drive(std::function<void(Form&)> step) {
    QorvFormsSetModalDriver([step](TQorvForm& form) { step(dynamic_cast<Form&>(form)); });
  }
  static std::u16string Digest(const std::u16string& password) {
    return FromUtf8(g_QorvDllKnl->PasswordDigest(password));
  }

private:
  qorv_manager_test::RecordedMessageBoxes m_boxes;
};

// Cancel has to leave every edited field out of the entry, and OK has to write all three back. The
// default-port button is checked on the way: after 1 is typed, it puts 9091 in the port edit.
TEST_F(ServerDialogsTest, DatabaseEntryFilledAndWrittenBackOnlyOnOk) {
  CRobotDbProcessParamItem entry;
  entry.SetDbFilename(u"{appdir}kb.rbtdb");
  entry.SetListenPort(9091);
  entry.SetEnabled(true);

  Drive<TFormAddDbServer>([](TFormAddDbServer& f) {
    EXPECT_EQ(f.GetCaption(), u"Edit database server");
    EXPECT_EQ(f.LabeledEditFileName->GetText(), u"{appdir}kb.rbtdb");
    EXPECT_EQ(f.LabeledEditPort->GetText(), u"9091");
    EXPECT_TRUE(f.CheckBoxEnabled->IsChecked());
    f.LabeledEditFileName->SetText(u"other.rbtdb");
    f.LabeledEditPort->SetText(u"9200");
    f.CheckBoxEnabled->SetChecked(false);
    f.ClickCancelButton();
  });
  // The step typed new values and then pressed Cancel, so the entry still holds 9091 and
  // "{appdir}kb.rbtdb" and is still enabled.
  EXPECT_FALSE(EditDbServerItem(&entry));
  EXPECT_EQ(entry.GetDbFilename(), u"{appdir}kb.rbtdb");
  EXPECT_EQ(entry.GetListenPort(), 9091);
  EXPECT_TRUE(entry.GetEnabled());

  Drive<TFormAddDbServer>([](TFormAddDbServer& f) {
    f.LabeledEditFileName->SetText(u"other.rbtdb");
    f.LabeledEditPort->SetText(u"1");
    f.SpeedButtonDefaultPort->Click();
    EXPECT_EQ(f.LabeledEditPort->GetText(), u"9091");
    f.LabeledEditPort->SetText(u"9200");
    f.CheckBoxEnabled->SetChecked(false);
    f.ClickDefaultButton();
  });
  EXPECT_TRUE(EditDbServerItem(&entry));
  EXPECT_EQ(entry.GetDbFilename(), u"other.rbtdb");
  EXPECT_EQ(entry.GetListenPort(), 9200);
  EXPECT_FALSE(entry.GetEnabled());
  // The message-box recorder lives for the whole test, so it being empty shows that neither the
  // Cancel path nor the OK path raised a box.
  EXPECT_TRUE(Boxes().empty());
}

// The input checks in order, each with its message and the field that gets
// the focus; the dialog stays open until the input passes.
TEST_F(ServerDialogsTest, InputChecksKeepTheDialogOpen) {
  // The cases show how PortOf and CheckPort work together. "-5" and "abc" are refused with the
  // same message as "0", because a text that is not a number reads as 0. "65536" and "99999999999"
  // fail the 1-65535 range. A file name of two spaces is accepted, so the empty-name check does
  // not trim.
  const struct {
    std::u16string file, port;
    const char16_t* message;  // null: accepted
    const char16_t* focus;
  } cases[] = {
      {u"", u"9091", u"Please input database file name.", u"LabeledEditFileName"},
      {u"kb", u"0", u"Listen port must large than zero.", u"LabeledEditPort"},
      {u"kb", u"-5", u"Listen port must large than zero.", u"LabeledEditPort"},
      {u"kb", u"abc", u"Listen port must large than zero.", u"LabeledEditPort"},
      {u"kb", u"65536", u"Listen port must large than zero.", u"LabeledEditPort"},
      {u"kb", u"70000", u"Listen port must large than zero.", u"LabeledEditPort"},
      {u"kb", u"99999999999", u"Listen port must large than zero.", u"LabeledEditPort"},
      {u"  ", u"9091", nullptr, nullptr},
      {u"kb", u"65535", nullptr, nullptr},
      {u"kb", u"1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToUtf8(c.file + u"|" + c.port));
    CRobotDbProcessParamItem entry;
    Boxes().clear();
    // The flag is set inside the step, so the checks below can see that OK did not end the dialog.
    bool stayedOpen = false;
    Drive<TFormAddDbServer>([&](TFormAddDbServer& f) {
      // The focus starts on OK, so the focus check below can only pass if CheckInput really moved
      // the focus to the failing field.
      f.SetActiveControl(f.ButtonOk);
      f.LabeledEditFileName->SetText(c.file);
      f.LabeledEditPort->SetText(c.port);
      f.ClickDefaultButton();
      stayedOpen = f.GetModalResult() == kModalResultNone;
      if (c.message) {
        EXPECT_EQ(f.GetActiveControl()->GetName(), c.focus);
        // A refused dialog is still open, so Cancel closes it and EditDbServerItem returns false.
        f.ClickCancelButton();
      }
    });
    bool ok = EditDbServerItem(&entry);
    if (c.message) {
      EXPECT_TRUE(stayedOpen);
      EXPECT_FALSE(ok);
      ASSERT_EQ(Boxes().size(), 1u);
      EXPECT_EQ(Boxes()[0].text, c.message);
      EXPECT_EQ(Boxes()[0].flags, MB_ICONINFORMATION);
    } else {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(Boxes().empty());
      EXPECT_EQ(entry.GetDbFilename(), c.file);
      // The port goes back to text for the comparison, e.g. 65535 -> "65535". This only holds
      // because the accepted cases have no leading zeros or spaces.
      EXPECT_EQ(FromUtf8(std::to_string(entry.GetListenPort())), c.port);
    }
  }
}

// The web entry's password is its digest: kept while untouched, otherwise
// the digest of what the field holds (the empty text too).
TEST_F(ServerDialogsTest, WebPasswordDigestedOnceOnEveryPath) {
  // Each case pairs a stored value with what is typed. Even an untouched empty store comes back as
  // Digest(""), not "". Clearing a stored digest gives Digest(""), and typing over an empty store
  // gives the digest of the typed text.
  const struct {
    std::u16string stored;
    std::function<void(TQorvEdit&)> type;
    std::u16string expected;
  } cases[] = {
      {u"", [](TQorvEdit&) {}, Digest(u"")},
      {Digest(u"secret"), [](TQorvEdit&) {}, Digest(u"secret")},
      {Digest(u"secret"), [](TQorvEdit& e) { e.SetText(u"new pass"); }, Digest(u"new pass")},
      {Digest(u"secret"), [](TQorvEdit& e) { e.SetText(u""); }, Digest(u"")},
      {u"", [](TQorvEdit& e) { e.SetText(u"typed"); }, Digest(u"typed")},
  };
  for (const auto& c : cases) {
    CRobotWebProcessParamItem entry;
    entry.SetServerAddr(u"127.0.0.1:9091");
    entry.SetUsername(u"web");
    entry.SetPassword(c.stored);
    entry.SetListenPort(80);
    Drive<TFormAddWebServer>([&](TFormAddWebServer& f) {
      // The edit masks its text and starts out holding the stored digest itself, not any plain
      // password.
      EXPECT_EQ(f.LabeledEditPassword->GetPasswordChar(), u'*');
      EXPECT_EQ(f.LabeledEditPassword->GetText(), c.stored);
      c.type(*f.LabeledEditPassword);
      f.ClickDefaultButton();
    });
    // The address, user name and port are all valid, so OK has to be accepted in every case.
    ASSERT_TRUE(EditWebServerItem(&entry));
    EXPECT_EQ(entry.GetPassword(), c.expected);
    // Every path ends in a 32-character digest, so the entry never keeps an empty or plain-text
    // password.
    EXPECT_EQ(entry.GetPassword().size(), 32u);
  }
}

TEST_F(ServerDialogsTest, WebEntryFieldsAndChecks) {
  CRobotWebProcessParamItem entry;
  entry.SetServerAddr(u"127.0.0.1:9091");
  entry.SetListenPort(8080);
  entry.SetDynamicPageFolder(u"/robot/");
  entry.SetUserRootDir(u"/srv/www/");
  entry.SetWriteWebLog(false);
  Drive<TFormAddWebServer>([](TFormAddWebServer& f) {
    // The folder combo offers "/" and "/robot/", and its text comes from the entry.
    EXPECT_EQ(f.ComboBoxDynamicPageFolder->GetItems(),
              (std::vector<std::u16string>{u"/", u"/robot/"}));
    EXPECT_EQ(f.ComboBoxDynamicPageFolder->GetText(), u"/robot/");
    EXPECT_FALSE(f.CheckBoxWriteWebLog->IsChecked());
    // The user name is missing: refused after the address and port passed.
    f.ClickDefaultButton();
    // With no user name set, the first OK passes the address and port and then fails on the user
    // name.
    EXPECT_EQ(f.GetActiveControl(), f.LabeledEditUsername);
    f.LabeledEditServerAddr->SetText(u"");
    f.LabeledEditUsername->SetText(u"web");
    f.ClickDefaultButton();
    // The address is now empty and the user name is filled in, so this refusal shows the address
    // is checked before the user name.
    EXPECT_EQ(f.GetActiveControl(), f.LabeledEditServerAddr);
    f.LabeledEditServerAddr->SetText(u"10.0.0.2:9091");
    f.ComboBoxDynamicPageFolder->SetText(u"/");
    f.CheckBoxWriteWebLog->SetChecked(true);
    f.ClickDefaultButton();
  });
  ASSERT_TRUE(EditWebServerItem(&entry));
  ASSERT_EQ(Boxes().size(), 2u);
  EXPECT_EQ(Boxes()[0].text, u"User name can't be empty.");
  EXPECT_EQ(Boxes()[1].text, u"Please input database server address.");
  EXPECT_EQ(entry.GetServerAddr(), u"10.0.0.2:9091");
  EXPECT_EQ(entry.GetDynamicPageFolder(), u"/");
  // The user root and the port were never touched, so they must come back unchanged.
  EXPECT_EQ(entry.GetUserRootDir(), u"/srv/www/");
  EXPECT_EQ(entry.GetListenPort(), 8080);
  EXPECT_TRUE(entry.GetWriteWebLog());
  EXPECT_EQ(entry.GetUsername(), u"web");
}

// An unknown or missing driver type opens as SQLite and is saved as 1;
// switching the driver keeps the account values and relabels the name edit.
TEST_F(ServerDialogsTest, ErpDriverTypes) {
  // Both 0 and 7 lie outside 1-3. The step calls FormShow itself, which picks the combo item from
  // the stored type and falls back to the first item, SQLite.
  for (int32_t stored : {0, 7}) {
    CRobotErpDbProcessParamItem entry;
    entry.SetDbDriverType(stored);
    entry.SetDbDatabase(u"erp.db");
    entry.SetListenPort(9098);
    Drive<TFormAddErpDbServer>([](TFormAddErpDbServer& f) {
      f.FormShow();
      EXPECT_EQ(f.ComboBoxDatabaseDriverType->GetItemIndex(), 0);
      EXPECT_EQ(f.GetDriverType(), 1);
      // SQLite is not a server driver, so the host edit is disabled.
      EXPECT_FALSE(f.LabeledEditHostname->IsEnabled());
      f.ClickDefaultButton();
    });
    ASSERT_TRUE(EditErpDbServerItem(&entry));
    EXPECT_EQ(entry.GetDbDriverType(), 1);
  }

  CRobotErpDbProcessParamItem entry;
  entry.SetDbDriverType(2);
  entry.SetDbHostname(u"db.local");
  entry.SetDbUsername(u"erp");
  entry.SetDbPassword(u"pw");
  entry.SetDbDatabase(u"erp");
  entry.SetListenPort(9098);
  Drive<TFormAddErpDbServer>([](TFormAddErpDbServer& f) {
    f.FormShow();
    EXPECT_EQ(f.ComboBoxDatabaseDriverType->GetItems(),
              (std::vector<std::u16string>{u"SQLite", u"MySQL", u"MS SQL Server"}));
    EXPECT_EQ(f.GetDriverType(), 2);
    EXPECT_TRUE(f.LabeledEditHostname->IsEnabled());
    // For a server driver the name edit asks for a database name, and its button for a database.
    EXPECT_EQ(f.LabeledEditFileName->GetEditLabel()->GetCaption(), u"Please input database name:");
    EXPECT_EQ(f.SpeedButtonSelectFile->GetHint(), u"Select database");
    // A server driver needs host and user; the name check comes first.
    f.LabeledEditFileName->SetText(u"");
    // The name is checked before the host, so the empty name is refused first, although the host
    // is valid here.
    f.ClickDefaultButton();
    f.LabeledEditFileName->SetText(u"erp");
    f.LabeledEditHostname->SetText(u"");
    f.ClickDefaultButton();
    // The index is changed by code, and the step calls UpdateDriverControls to relabel the edits
    // and enable or disable them.
    f.ComboBoxDatabaseDriverType->SetItemIndex(0);
    f.UpdateDriverControls();
    EXPECT_FALSE(f.LabeledEditUsername->IsEnabled());
    EXPECT_EQ(f.LabeledEditFileName->GetEditLabel()->GetCaption(),
              u"Please input database file name:");
    EXPECT_EQ(f.SpeedButtonSelectFile->GetHint(), u"Select database file");
    // With SQLite an empty host name is accepted. The test then expects the host saved as "",
    // while the user name and password keep their values even though their edits were disabled.
    f.ClickDefaultButton();
  });
  ASSERT_TRUE(EditErpDbServerItem(&entry));
  ASSERT_EQ(Boxes().size(), 2u);
  EXPECT_EQ(Boxes()[0].text, u"Please input database name.");
  EXPECT_EQ(Boxes()[1].text, u"Please input host name.");
  EXPECT_EQ(entry.GetDbDriverType(), 1);
  EXPECT_EQ(entry.GetDbHostname(), u"");
  EXPECT_EQ(entry.GetDbUsername(), u"erp");
  EXPECT_EQ(entry.GetDbPassword(), u"pw");
  // Type 4 is outside 1-3, so it has no shown name.
  EXPECT_EQ(GetDbDriverTypeName(4), u"");
}

TEST_F(ServerDialogsTest, HostLocatorWebEntryAndWrongKinds) {
  CRobotQxlWebProcessParamItem entry;
  entry.SetListenPort(80);
  Drive<TFormAddQxlWebServer>([](TFormAddQxlWebServer& f) {
    EXPECT_EQ(f.ComboBoxDynamicPageFolder->GetItems(),
              (std::vector<std::u16string>{u"/", u"/qxl/"}));
    // OK with no file name gives the single box counted below.
    f.ClickDefaultButton();  // no file name
    f.LabeledEditFileName->SetText(u"hosts.qxldb");
    f.ComboBoxDynamicPageFolder->SetText(u"/qxl/");
    f.ClickDefaultButton();
  });
  ASSERT_TRUE(EditQxlWebServerItem(&entry));
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text, u"Please input database file name.");
  EXPECT_EQ(entry.GetDbFilename(), u"hosts.qxldb");
  EXPECT_EQ(entry.GetDynamicPageFolder(), u"/qxl/");

  // An entry of another kind opens nothing.
  bool opened = false;
  // A plain modal driver marks any dialog that opens, so the calls below prove that nothing was
  // shown.
  QorvFormsSetModalDriver([&](TQorvForm& f) {
    opened = true;
    f.ClickCancelButton();
  });
  CRobotDbProcessParamItem db;
  EXPECT_FALSE(EditWebServerItem(&db));
  EXPECT_FALSE(EditQxlWebServerItem(&db));
  EXPECT_FALSE(EditErpDbServerItem(&db));
  // The host-locator web entry is passed to the database editor, and null to the same editor, so
  // both kinds of refusal are covered.
  EXPECT_FALSE(EditDbServerItem(&entry));
  EXPECT_FALSE(EditDbServerItem(nullptr));
  EXPECT_FALSE(opened);
}

// The select-file buttons: the picker starts at the edit's file and asks
// for the dialog's kind of file; a chosen file inside the program folder is
// kept as "{appdir}" and the rest, any other as it is; Cancel keeps the
// text.
TEST_F(ServerDialogsTest, SelectFileButtonsAskForTheKindAndKeepAppDirAsAMacro) {
  const std::u16string appDir = GetExeDir();
  // These alias the fixture fields that the picker driver reads at each question. Setting answer
  // before each pick changes what the next picker returns.
  std::vector<TQorvFileDialog>& asked = m_asked;
  std::u16string& answer = m_answer;
  // The driver is set up once and reads m_answer only when a picker opens, so changing answer in
  // the loop is enough.
  AnswerPickers();
  const struct {
    const char* what;
    std::u16string before;
    std::u16string answer;
    std::u16string after;
    std::u16string startFolder;
    std::u16string startName;
  } picks[] = {
      {"inside the program folder", u"{appdir}data/kb.rbtdb", appDir + u"sub/new.rbtdb",
       u"{appdir}sub/new.rbtdb", appDir + u"data/", u"kb"},
      {"elsewhere", u"/srv/old.rbtdb", u"/srv/kb/new.rbtdb", u"/srv/kb/new.rbtdb", u"/srv/", u"old"},
      {"a relative name starts in the program folder", u"kb.rbtdb", u"", u"kb.rbtdb", appDir,
       u"kb"},
      {"cancelled", u"/srv/old.rbtdb", u"", u"/srv/old.rbtdb", u"/srv/", u"old"},
  };
  for (const auto& pick : picks) {
    SCOPED_TRACE(pick.what);
    asked.clear();
    answer = pick.answer;
    CRobotDbProcessParamItem entry;
    entry.SetDbFilename(pick.before);
    entry.SetListenPort(9091);
    Drive<TFormAddDbServer>([](TFormAddDbServer& f) {
      f.SpeedButtonSelectFile->Click();
      f.ClickDefaultButton();
    });
    ASSERT_TRUE(EditDbServerItem(&entry));
    EXPECT_EQ(entry.GetDbFilename(), pick.after);
    // Only the select button opens a picker, so each pick must ask exactly one question.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, TQorvFileDialogKind::kOpen);
    EXPECT_EQ(asked[0].filter, u"*.rbtdb|*.rbtdb");
    EXPECT_EQ(asked[0].defaultExtension, u"rbtdb");
    EXPECT_FALSE(asked[0].mustExist) << "a new knowledge base is made by its server";
    EXPECT_EQ(asked[0].initialDir, pick.startFolder);
    // This works because the driver copies the dialog before writing the answer into fileName, so
    // the recorded name is the starting name.
    EXPECT_EQ(asked[0].fileName, pick.startName);
  }

  // The host-locator web dialog asks for its own files, the ERP dialog for
  // database files whatever its driver.
  answer = appDir + u"hosts.qxldb";
  asked.clear();
  CRobotQxlWebProcessParamItem qxl;
  qxl.SetListenPort(80);
  Drive<TFormAddQxlWebServer>([](TFormAddQxlWebServer& f) {
    f.SpeedButtonSelectFile->Click();
    f.ClickDefaultButton();
  });
  ASSERT_TRUE(EditQxlWebServerItem(&qxl));
  EXPECT_EQ(qxl.GetDbFilename(), u"{appdir}hosts.qxldb");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].filter, u"*.qxldb|*.qxldb");
  EXPECT_EQ(asked[0].defaultExtension, u"qxldb");

  // Driver 1 (SQLite) and driver 2 (MySQL) must ask the same question. The host and user are
  // filled so that the MySQL case passes its checks. "/srv/erp.db" lies outside the program folder
  // and stays as it is.
  for (int32_t driver : {1, 2}) {
    answer = u"/srv/erp.db";
    asked.clear();
    CRobotErpDbProcessParamItem erp;
    erp.SetDbDriverType(driver);
    erp.SetDbHostname(u"h");
    erp.SetDbUsername(u"u");
    erp.SetListenPort(9098);
    Drive<TFormAddErpDbServer>([](TFormAddErpDbServer& f) {
      f.FormShow();
      f.SpeedButtonSelectFile->Click();
      f.ClickDefaultButton();
    });
    ASSERT_TRUE(EditErpDbServerItem(&erp));
    EXPECT_EQ(erp.GetDbDatabase(), u"/srv/erp.db");
    ASSERT_EQ(asked.size(), 1u);
    // Two filter pairs are offered: database files, then all files.
    EXPECT_EQ(asked[0].filter, u"*.db|*.db|*.*|*.*");
    EXPECT_EQ(asked[0].defaultExtension, u"db");
  }
}

// The user root's select-folder button of both web dialogs: the folder
// picker with the translated caption, anywhere, starting at the edit's
// folder; the chosen folder is kept as it is (no macros).
TEST_F(ServerDialogsTest, SelectFolderButtonsKeepTheChosenFolderAsItIs) {
  const std::u16string appDir = GetExeDir();
  std::vector<TQorvFileDialog>& asked = m_asked;
  std::u16string& answer = m_answer;
  AnswerPickers();
  // Three answers: a folder inside the program folder, which is still kept as a full path with no
  // "{appdir}"; a folder elsewhere; and an empty answer, which cancels and keeps "/var/www/".
  for (const std::u16string& chosen : {appDir + u"www", std::u16string(u"/srv/www"), std::u16string()}) {
    SCOPED_TRACE(ToUtf8(chosen));
    answer = chosen;
    asked.clear();
    CRobotWebProcessParamItem web;
    web.SetServerAddr(u"127.0.0.1:9091");
    web.SetUsername(u"web");
    web.SetListenPort(80);
    web.SetUserRootDir(u"/var/www/");
    Drive<TFormAddWebServer>([](TFormAddWebServer& f) {
      EXPECT_EQ(f.SpeedButtonSelectUserRootFolder->GetHint(), u"Select user static web root folder");
      f.SpeedButtonSelectUserRootFolder->Click();
      f.ClickDefaultButton();
    });
    ASSERT_TRUE(EditWebServerItem(&web));
    EXPECT_EQ(web.GetUserRootDir(), chosen.empty() ? u"/var/www/" : chosen);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].kind, TQorvFileDialogKind::kFolder);
    EXPECT_EQ(asked[0].caption, u"Please select user static root folder:");
    // An empty root leaves the picker free to go anywhere, and the start is the edit's folder,
    // shown below.
    EXPECT_EQ(asked[0].root, u"");
    EXPECT_EQ(asked[0].fileName, u"/var/www/");
  }

  answer = u"/srv/qxl";
  asked.clear();
  CRobotQxlWebProcessParamItem qxl;
  // The host-locator dialog refuses OK without a file name, so one is set to let the folder pick
  // be saved.
  qxl.SetDbFilename(u"hosts.qxldb");
  qxl.SetListenPort(80);
  Drive<TFormAddQxlWebServer>([](TFormAddQxlWebServer& f) {
    f.SpeedButtonSelectUserRootFolder->Click();
    f.ClickDefaultButton();
  });
  ASSERT_TRUE(EditQxlWebServerItem(&qxl));
  EXPECT_EQ(qxl.GetUserRootDir(), u"/srv/qxl");
  // The host-locator dialog also asks just once, through its own folder button.
  EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
