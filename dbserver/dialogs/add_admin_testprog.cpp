// The database server's add-administrator mode in small, for the tests
// that drive it as an operator would (on a pseudo-terminal, or with
// neither terminal nor display):
//   add_admin_testprog <knowledge-base file> <dlls folder/> [language table]
// The exit code is 0 when an administrator was added, 1 otherwise.
#include <cstdio>
#include <string>

#include "dbserver/dialogs/add_admin_dialog.h"
#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/sqlite_api.h"
#include "foundation/dll_knl.h"
#include "foundation/locale.h"
#include "foundation/strings.h"
#include "platform/thread_messages.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <kb file> <dlls folder/> [chs table]\n", argv[0]);
    return 2;
  }
  // As the server: stop signals are blocked and read by the main thread.
  PlatformInitServerProcess();
  QorvLocaleStart();
  if (argc > 3) {
    g_QorvLocale->LoadLanguageFile(u"chs", false, FromUtf8(argv[3]));
    g_QorvLocale->SetDefaultLanguage(u"chs");
  }
  std::u16string err;
  std::u16string dlls = FromUtf8(argv[2]);
  QorvDllKnlStart();
  RobotDBStart();
  bool added = false;
  if (!LoadSqliteDll(dlls, err) || !g_QorvDllKnl->LoadByName(kQorvKnlFileName, err, dlls) ||
      !g_RobotDB->Open(FromUtf8(argv[1]), u"", 2, true, err)) {
    std::fprintf(stderr, "%s\n", ToUtf8(err).c_str());
  } else {
    added = ShowAddAdminDialog();
    g_RobotDB->CloseQuiet();
  }
  RobotDBEnd();
  QorvDllKnlEnd();
  QorvLocaleEnd();
  return added ? 0 : 1;
}
