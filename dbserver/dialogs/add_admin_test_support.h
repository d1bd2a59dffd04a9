// The fixture of the add-administrator tests: a knowledge base opened in
// g_RobotDB on a new file of a temporary folder, the kernel library loaded
// into g_QorvDllKnl (password digests), both from the staged dlls folder,
// and message boxes recorded instead of shown.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/sqlite_api.h"
#include "foundation/app.h"
#include "foundation/dll_knl.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "platform/forms/forms_display.h"

struct RecordedBox {
  std::u16string text;
  uint32_t flags;
};

inline std::vector<RecordedBox>& RecordedBoxes() {
  static std::vector<RecordedBox> boxes;
  return boxes;
}

class AddAdminTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::u16string err;
    ASSERT_TRUE(LoadSqliteDll(Dlls(), err)) << ToUtf8(err);
    QorvDllKnlStart();
    ASSERT_TRUE(g_QorvDllKnl->LoadByName(kQorvKnlFileName, err, Dlls())) << ToUtf8(err);
    RobotDBStart();
    g_RobotDB->SetRetryWindow(200, 10);
    ASSERT_TRUE(folder.IsValid());
    ASSERT_TRUE(g_RobotDB->Open(KbFile(), u"", 2, true, err)) << ToUtf8(err);
    m_savedHooks = GetQorvUiHooks();
    QorvUiHooks hooks = m_savedHooks;
    hooks.showMessageBox = [](const std::u16string& text, const std::u16string&,
                              uint32_t flags) -> int32_t {
      RecordedBoxes().push_back({text, flags});
      return IDOK;
    };
    SetQorvUiHooks(hooks);
    RecordedBoxes().clear();
  }

  void TearDown() override {
    QorvFormsSetModalDriver(nullptr);
    SetQorvUiHooks(m_savedHooks);
    RobotDBEnd();
    QorvDllKnlEnd();
  }

  static std::u16string Dlls() { return FromUtf8(QORV_STAGE_DLLS_DIR); }
  std::u16string KbFile() const { return folder.Text("kb.rbtdb"); }

  // The stored user of that name; false when there is none.
  static bool ReadUser(const std::u16string& name, CUserItem& user) {
    bool notExist = false;
    std::u16string err;
    return g_RobotDB->ReadUserByUsername(name, user, notExist, err) && !notExist;
  }

  // Whether the password is the stored one of the user.
  static bool PasswordMatches(const CUserItem& user, const std::u16string& password) {
    bool matched = false;
    std::u16string err;
    std::u16string digest = FromUtf8(g_QorvDllKnl->PasswordDigest(password));
    return g_RobotDB->VerifyUserPassword(user.GetId(), digest, matched, err) && matched;
  }

  static int64_t UserCount() {
    CQorvPager pager;
    CQorvArray<CUserItem*> users;
    std::u16string err;
    g_RobotDB->GetUsers(u"", pager, users, err);
    int64_t count = pager.GetSumCount();
    users.FreeAll();
    return count;
  }

  TestTempFolder folder;

private:
  QorvUiHooks m_savedHooks;
};
