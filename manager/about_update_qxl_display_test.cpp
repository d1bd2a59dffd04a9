// The about box, the live-update window and the host-locator dialogs on a
// real display (an Xvfb server of the test's own), driven as an operator
// would, with screenshots saved to <build>/test-output/manager_windows/ for
// a person to look at.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "foundation/dll_http.h"
#include "foundation/dll_knl.h"
#include "foundation/locale.h"
#include "foundation/strings.h"
#include "foundation/test_temp_folder.h"
#include "manager/about_box.h"
#include "manager/live_update.h"
#include "manager/manager_test_support.h"
#include "manager/qxl_dialogs.h"
#include "platform/forms/forms_display.h"
#include "support/http/loopback_http_server.h"

// Last: it brings Xlib's macros.
#include "platform/forms/forms_test_display.h"

namespace {

using namespace qorv_forms_test;
using qorv_http_test::After;
using qorv_http_test::LoopbackHttpServer;
using qorv_http_test::ReceivedRequest;

// A web server answering each path with its body (404 for others); the
// host-locator interface answers every query with "result=0".
class Site {
public:
  void Put(const std::string& path, const std::string& body) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_files[path] = body;
  }
  std::string Url(const std::string& path) const { return m_server.Url(path); }

private:
  After Handle(int fd, const ReceivedRequest& request) {
    std::string body;
    bool found = false;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      const std::string path = request.target.substr(0, request.target.find('?'));
      auto it = m_files.find(path);
      found = it != m_files.end();
      body = found ? it->second : "";
    }
    qorv_test::SendText(fd, found ? qorv_http_test::Response("200 OK", body)
                                  : qorv_http_test::Response("404 Not Found", ""));
    return After::Close;
  }
  std::mutex m_lock;
  std::map<std::string, std::string> m_files;
  LoopbackHttpServer m_server{
      [this](int fd, const ReceivedRequest& request) { return Handle(fd, request); }};
};

class ManagerWindowsDisplayTest : public ::testing::Test {
protected:
  static void TearDownTestSuite() { TestXvfb::Stop(); }

  void SetUp() override {
    m_output = std::string(QORV_TEST_OUTPUT_DIR) + "/manager_windows/";
    std::filesystem::create_directories(m_output);
    ASSERT_TRUE(TestXvfb::Start()) << "Xvfb did not start (package xvfb)";
    ASSERT_TRUE(QorvFormsOpenDisplay());
    ASSERT_TRUE(m_libraries.IsLoaded()) << m_libraries.Error();
    m_site.Put("/qxl/interface.php", "result=0\r\nmsg=OK\r\n");
  }
  void TearDown() override { QorvFormsEnd(); }

  bool Screenshot(const std::string& name) { return SaveScreenshot(m_output + name + ".png"); }

  // The active form of that kind once its window is on the screen and no
  // other window (a message box) is above it.
  template <typename Form>
  static Form* Shown() {
    auto* form = dynamic_cast<Form*>(TQorvScreen::GetActiveForm());
    // On a loaded machine the focus can be placed a tick after the window
    // shows; the steps type into it, so they wait for that too.
    if (form == nullptr || form->GetPeer() == nullptr || !form->GetPeer()->visible() ||
        Fl::first_window() != form->GetPeer() || Fl::focus() == nullptr) {
      return nullptr;
    }
    return form;
  }
  // A window above the active form's (a message box), or null.
  static Fl_Window* MessageBox() {
    Fl_Window* top = Fl::first_window();
    TQorvForm* form = TQorvScreen::GetActiveForm();
    if (top == nullptr || (form != nullptr && top == form->GetPeer()) || !top->visible()) {
      return nullptr;
    }
    return top;
  }
  static bool Shows(Fl_Window& window, const std::string& text) {
    for (int i = 0; i < window.children(); ++i) {
      const char* label = window.child(i)->label();
      if (label != nullptr && std::string(label).find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  Step MessageBoxStep(const std::string& text, const std::string& screenshot) {
    return [this, text, screenshot] {
      Fl_Window* box = MessageBox();
      if (box == nullptr) {
        return false;
      }
      EXPECT_TRUE(Shows(*box, text)) << text;
      EXPECT_TRUE(Screenshot(screenshot));
      Then(FL_Enter);
      return true;
    };
  }
  // Lets a finished script's last pending tick run while the script still
  // exists (the tick is set before each step runs).
  static void Settle() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    while (std::chrono::steady_clock::now() < end) {
      Fl::wait(0.05);
    }
  }
  // A click made from the event loop, not from inside a step, so that the
  // dialog it opens lets the next steps run.
  static void ClickLater(TQorvButton* button) {
    QorvPostToGuiThread([button] { button->Click(); });
  }

  std::string m_output;
  qorv_manager_test::StagedLibraries m_libraries;
  Site m_site;
};

TEST_F(ManagerWindowsDisplayTest, AboutBox) {
  Script script({[&] {
    auto* about = Shown<TFormRobotAbout>();
    if (about == nullptr) {
      return false;
    }
    EXPECT_EQ(about->LabelAppVersion->GetCaption(), u"Version: 1.0");
    about->LabelHomepage->SetCaption(u"http://www.example.com/");
    EXPECT_TRUE(Screenshot("about-box"));
    Then(FL_Enter);
    return true;
  }});
  script.Start();
  EXPECT_TRUE(ShowAboutBox());
  EXPECT_TRUE(script.Finished()) << "stopped before step " << script.StepsDone() + 1;
  EXPECT_FALSE(script.TimedOut());
  Settle();
}

TEST_F(ManagerWindowsDisplayTest, HostLocatorSettingsRegisterAndChangePassword) {
  const std::u16string interfaceUrl = FromUtf8(m_site.Url("/qxl/interface.php"));
  CQorvQxlSettingItem settings;
  settings.SetQxlInterfaceUrl(interfaceUrl);
  settings.SetQxlAppStringId(u"TamselDb");
  settings.SetQxlListenPort(9091);
  Script script({
      [&] {
        auto* f = Shown<TFormQorvQXL>();
        if (f == nullptr) {
          return false;
        }
        f->LabeledEditUsername->SetText(u"operator");
        EXPECT_TRUE(Screenshot("qxl-1-settings"));
        ClickLater(f->ButtonRegister);
        return true;
      },
      [&] {
        auto* r = Shown<TFormQorvQXLRegister>();
        if (r == nullptr) {
          return false;
        }
        EXPECT_EQ(r->LabeledEditUsername->GetText(), u"operator");
        // The first empty field has the focus: the password.
        EXPECT_EQ(Fl::focus(), r->LabeledEditPassword->GetPeer());
        TypeText("secret");
        PressKey(FL_Tab);
        TypeText("secret");
        EXPECT_TRUE(Screenshot("qxl-2-register"));
        ClickLater(r->ButtonOk);
        return true;
      },
      MessageBoxStep("Register success,your account user name is operator.", "qxl-3-registered"),
      [&] {
        auto* f = Shown<TFormQorvQXL>();
        if (f == nullptr) {
          return false;
        }
        EXPECT_TRUE(f->IsPasswordTyped());
        EXPECT_EQ(f->LabeledEditPassword->GetText(), u"secret");
        // Clicked, not Enter: after a message box the focus may rest in an
        // edit, where FLTK's Enter moves on instead of pressing OK.
        ClickLater(f->ButtonOk);
        return true;
      },
  });
  script.Start();
  EXPECT_TRUE(ShowQxlSettings(u"", settings));
  EXPECT_TRUE(script.Finished()) << "stopped before step " << script.StepsDone() + 1;
  EXPECT_FALSE(script.TimedOut());
  std::string registered;
  ASSERT_TRUE(g_QorvDllKnl->Md5Hex(u"secret", registered));
  EXPECT_EQ(ToUtf8(settings.GetQxlPassword()), registered);

  // Opened again (a new dialog after a message box stays on top then):
  // change the password, test, OK.
  Script again({
      [&] {
        auto* f = Shown<TFormQorvQXL>();
        if (f == nullptr) {
          return false;
        }
        EXPECT_FALSE(f->IsPasswordTyped());
        ClickLater(f->ButtonChangePassword);
        return true;
      },
      [&] {
        auto* c = Shown<TFormQorvQXLChangePassword>();
        if (c == nullptr) {
          return false;
        }
        TypeText("secret");
        PressKey(FL_Tab);
        TypeText("better");
        PressKey(FL_Tab);
        TypeText("better");
        EXPECT_TRUE(Screenshot("qxl-4-change-password"));
        ClickLater(c->ButtonOk);
        return true;
      },
      MessageBoxStep("Change password success", "qxl-5-changed"),
      [&] {
        auto* f = Shown<TFormQorvQXL>();
        if (f == nullptr) {
          return false;
        }
        ClickLater(f->ButtonTest);
        return true;
      },
      MessageBoxStep("Test OK,the message is:", "qxl-6-tested"),
      [&] {
        auto* f = Shown<TFormQorvQXL>();
        if (f == nullptr) {
          return false;
        }
        EXPECT_TRUE(Screenshot("qxl-7-settings-filled"));
        ClickLater(f->ButtonOk);
        return true;
      },
  });
  again.Start();
  EXPECT_TRUE(ShowQxlSettings(u"", settings));
  EXPECT_TRUE(again.Finished()) << "stopped before step " << again.StepsDone() + 1;
  EXPECT_FALSE(again.TimedOut());
  Settle();
  std::string hash;
  ASSERT_TRUE(g_QorvDllKnl->Md5Hex(u"better", hash));
  EXPECT_EQ(ToUtf8(settings.GetQxlPassword()), hash);
  EXPECT_EQ(settings.GetQxlUsername(), u"operator");
}

TEST_F(ManagerWindowsDisplayTest, HostLocatorPublicAddressInChinese) {
  QorvLocaleStart();
  ASSERT_TRUE(g_QorvLocale->LoadLanguageFile(
      u"chs", false, FromUtf8(std::string(QORV_STAGE_DIR) + "lang/tamsel_lang.chs")));
  ASSERT_TRUE(g_QorvLocale->SetThreadLanguage(u"chs"));
  QorvFormsUpdateLanguage();
  std::u16string address = u"http://loc.example/qxl/l.php?appid=TamselDb&username=a+b";
  Script script({[&] {
    auto* u = Shown<TFormQorvQXLCreateUrl>();
    if (u == nullptr) {
      return false;
    }
    EXPECT_STREQ("创建 QXL 地址", u->GetPeer()->label());
    EXPECT_EQ(u->LabeledEditUsername->GetText(), u"a b");
    // Into the user name (the interface combo keeps Enter to itself).
    EXPECT_TRUE(u->LabeledEditUsername->SetFocus());
    PressKey(FL_End);
    TypeText("c");
    EXPECT_EQ(u->LabeledEditUsername->GetText(), u"a bc");
    EXPECT_TRUE(Screenshot("qxl-8-public-address-chinese"));
    ClickLater(u->ButtonOk);
    return true;
  }});
  script.Start();
  EXPECT_TRUE(ShowQxlCreateUrl(u"", u"TamselDb", address));
  EXPECT_TRUE(script.Finished());
  EXPECT_EQ(address, u"http://loc.example/qxl/l.php?appid=TamselDb&username=a+bc");
  Settle();
  g_QorvLocale->SetThreadLanguage(u"");
  QorvFormsUpdateLanguage();
  QorvLocaleEnd();
}

TEST_F(ManagerWindowsDisplayTest, LiveUpdateVerifiedThenRefused) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(publicKey, secretKey);
  const std::string file(3 * 1048576 + 12345, 's');
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(file.data()),
                       file.size(), secretKey);
  m_site.Put("/setup.bin", file);
  m_site.Put("/setup.bin.sig", std::string(reinterpret_cast<char*>(signature), sizeof signature));
  // The description's statement signed with the same key.
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(file.data()), file.size());
  char digestHex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(digestHex, sizeof digestHex, digest, sizeof digest);
  auto describe = [&](const std::string& version) {
    LiveUpdateInfo info;
    info.version = FromUtf8(version);
    info.url = FromUtf8(m_site.Url("/setup.bin"));
    info.size = FromUtf8(std::to_string(file.size()));
    info.sha256 = FromUtf8(digestHex);
    const std::string statement = LiveUpdateStatement(u"TamselManager", info);
    unsigned char statementSignature[crypto_sign_BYTES];
    crypto_sign_detached(statementSignature, nullptr,
                         reinterpret_cast<const unsigned char*>(statement.data()), statement.size(),
                         secretKey);
    char signatureHex[crypto_sign_BYTES * 2 + 1];
    sodium_bin2hex(signatureHex, sizeof signatureHex, statementSignature, sizeof statementSignature);
    m_site.Put("/update.xml", "<updates><app app_id=\"TamselManager\" name=\"Tamsel\" version=\"" +
                                  version + "\" url=\"" + m_site.Url("/setup.bin") +
                                  "\" date=\"2026-12-01\" size=\"" + ToUtf8(info.size) +
                                  "\" sha256=\"" + digestHex + "\" signature=\"" + signatureHex +
                                  "\"/></updates>");
  };
  TestTempFolder folder;
  char keyHex[crypto_sign_PUBLICKEYBYTES * 2 + 1];
  sodium_bin2hex(keyHex, sizeof keyHex, publicKey, sizeof publicKey);
  auto open = [&] {
    auto window = TQorvForm::MakeForm<TFormQorvLiveUpdate>(QorvApplication());
    window->m_url = m_site.Url("/update.xml");
    window->m_appId = u"TamselManager";
    window->m_currentVersion = u"1.0";
    window->m_settings.publicKey = FromUtf8(keyHex);
    window->m_settings.folder = folder.Text("liveupdate/");
    return window;
  };

  // A newer version with a good signature: the window stays and shows
  // where the file is.
  describe("1.1");
  auto window = open();
  Script verified({[&] {
    if (!window->IsFinished() || Fl::first_window() != window->GetPeer()) {
      return false;
    }
    EXPECT_EQ(window->GetOutcome(), LiveUpdateOutcome::kVerified);
    EXPECT_TRUE(window->GetStayOnTop());
    EXPECT_TRUE(Screenshot("live-update-1-verified"));
    ClickLater(window->ButtonCancel);  // now "Close"
    return true;
  }});
  verified.Start();
  ASSERT_TRUE(window->Show());
  QorvFormsRun();
  EXPECT_TRUE(verified.Finished());
  Settle();
  EXPECT_FALSE(window->IsShowing());
  EXPECT_TRUE(std::filesystem::exists(folder.Bytes("liveupdate/$TamselManager_setup.exe")));
  window.reset();

  // An older version: one box says why, then the window closes itself.
  describe("0.9");
  window = open();
  Script older({MessageBoxStep("older than the current version 1.0", "live-update-2-older")});
  older.Start();
  ASSERT_TRUE(window->Show());
  QorvFormsRun();
  EXPECT_TRUE(older.Finished());
  Settle();
  EXPECT_EQ(window->GetOutcome(), LiveUpdateOutcome::kOlder);
  EXPECT_FALSE(window->IsShowing());
  window.reset();

  // Through the manager's command, without a live-update address: the
  // window says it is not set up, and a second call only raises it.
  Script notSetUp({MessageBoxStep("The live update is not set up", "live-update-3-not-set-up")});
  notSetUp.Start();
  ASSERT_TRUE(ShowLiveUpdate(nullptr, "", "TamselManager", false, u"", "1.0"));
  TFormQorvLiveUpdate* shown = GetLiveUpdateWindow();
  ASSERT_NE(shown, nullptr);
  EXPECT_TRUE(ShowLiveUpdate(nullptr, "", "TamselManager", false, u"", "1.0"));
  EXPECT_EQ(GetLiveUpdateWindow(), shown);
  QorvFormsRun();
  QorvRunPostedWork();
  EXPECT_TRUE(notSetUp.Finished());
  Settle();
  EXPECT_EQ(GetLiveUpdateWindow(), nullptr);
}

}  // namespace
