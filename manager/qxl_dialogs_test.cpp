// The host-locator dialogs driven without a display, against a host-locator
// service played by a loopback HTTP server: what each request carries, what
// each reply shows, and what the settings hold after OK or Cancel.
#include "manager/qxl_dialogs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/app.h"
#include "foundation/dll_http.h"
#include "foundation/dll_knl.h"
#include "foundation/strings.h"
#include "manager/manager_test_support.h"
#include "foundation/test_temp_folder.h"
#include "manager/server_dialogs.h"
#include "platform/forms/forms_display.h"
#include "serverlist/server_entries.h"
#include "support/http/loopback_http_server.h"

namespace {

using qorv_http_test::After;
using qorv_http_test::LoopbackHttpServer;
using qorv_http_test::ReceivedRequest;

using qorv_manager_test::Box;
using qorv_manager_test::Boxes;

// The host-locator service: every request is recorded and answered with
// the current reply body.
class LocatorService {
public:
  // Takes the lock because the server answers on its own threads while the test thread changes the
  // body; every request after the call gets the new body, and one already being answered keeps the
  // body it copied.
  void SetReply(const std::string& body) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_reply = body;
  }
  // The interface address handed to the dialogs: the loopback server's address for
  // "/qxl/interface.php", converted from UTF-8. So each recorded target begins with
  // "/qxl/interface.php?cmd=".
  std::u16string Interface() const { return FromUtf8(m_server.Url("/qxl/interface.php")); }
  // The target (path and query) of each request the server received, in the order the server
  // recorded them. The tests compare these with the exact query a dialog must build, and use the
  // count to show that a refused check sent nothing.
  std::vector<std::string> Targets() {
    std::vector<std::string> targets;
    for (const ReceivedRequest& request : m_server.Requests()) {
      targets.push_back(request.target);
    }
    return targets;
  }

private:
  // Runs on a server thread. It copies the body under the lock and sends it outside the lock, so a
  // SetReply during the send cannot change the text half-way. Every request gets "200 OK" and its
  // connection is closed.
  After Handle(int fd, const ReceivedRequest&) {
    std::string body;
    {
      std::lock_guard<std::mutex> hold(m_lock);
      body = m_reply;
    }
    qorv_test::SendText(fd, qorv_http_test::Response("200 OK", body));
    return After::Close;
  }

  std::mutex m_lock;
  // The default reply: result 0, which is success, with the message "fine". The register test
  // expects this message in its "Test OK" box.
  std::string m_reply = "result=0\r\nmsg=fine\r\n";
  // Last: stopped first, while the members its threads use still exist.
  LoopbackHttpServer m_server{
      [this](int fd, const ReceivedRequest& request) { return Handle(fd, request); }};
};

// The expected hash, made through the same kernel library call the dialogs use. EXPECT rather than
// ASSERT, because a fatal assertion cannot be used in a function that returns a value. If the call
// fails, the hex stays empty and the comparison that uses it fails.
std::string Md5(const std::u16string& text) {
  std::string hex;
  EXPECT_TRUE(g_QorvDllKnl->Md5Hex(text, hex));
  return hex;
}

// Each test gets fresh staged libraries, a fresh loopback service with the default reply, and its
// own record of the boxes shown.
class QxlDialogsTest : public ::testing::Test {
protected:
  // Stops the test at once, with the stager's error text, when the libraries the dialogs call
  // could not be loaded.
  void SetUp() override { ASSERT_TRUE(m_libraries.IsLoaded()) << m_libraries.Error(); }
  // Removes the modal driver. Without this, a later test's forms would run this test's hands,
  // whose lambdas may refer to locals that no longer exist.
  void TearDown() override { QorvFormsSetModalDriver(nullptr); }

  // The operator's hands: each modal form is handed to the step for its
  // kind (forms of other kinds are cancelled, and counted as a fault).
  struct Hands {
    // Each hand is null unless a test sets it, so a form of a kind the test did not expect fails
    // the test.
    std::function<void(TFormQorvQXL&)> settings = nullptr;
    std::function<void(TFormQorvQXLRegister&)> reg = nullptr;
    std::function<void(TFormQorvQXLChangePassword&)> change = nullptr;
    std::function<void(TFormQorvQXLCreateUrl&)> create = nullptr;
  };
  // Hands is taken by value and the lambda captures a copy, so the driver owns its functions.
  // Anything those functions capture by reference must live until the Show call that runs them
  // returns.
  static void Drive(Hands hands) {
    QorvFormsSetModalDriver([hands](TQorvForm& form) {
      // The form's kind is found with dynamic_cast. When the kind matches but its hand is null,
      // the chain falls through to the failure branch below.
      if (auto* f = dynamic_cast<TFormQorvQXL*>(&form); f && hands.settings) {
        hands.settings(*f);
      } else if (auto* r = dynamic_cast<TFormQorvQXLRegister*>(&form); r && hands.reg) {
        hands.reg(*r);
      } else if (auto* c = dynamic_cast<TFormQorvQXLChangePassword*>(&form); c && hands.change) {
        hands.change(*c);
      } else if (auto* u = dynamic_cast<TFormQorvQXLCreateUrl*>(&form); u && hands.create) {
        hands.create(*u);
      } else {
        // Cancelling the form lets the Show call return, so an unexpected form is reported but the
        // test still runs to its end.
        ADD_FAILURE() << "unexpected form " << ToUtf8(form.GetCaption());
        form.ClickCancelButton();
      }
    });
  }

  // The entry every test starts from. Its app id "TamselDb" and port 9091 must appear in each test
  // request ("&appid=TamselDb&port=9091"). Its password is stored as the hex hash of "old secret",
  // the form in which the settings dialog keeps it.
  CQorvQxlSettingItem Settings(const std::u16string& interfaceUrl) {
    CQorvQxlSettingItem item;
    item.SetQxlInterfaceUrl(interfaceUrl);
    item.SetQxlAppStringId(u"TamselDb");
    item.SetQxlListenPort(9091);
    item.SetQxlUsername(u"owner");
    item.SetQxlPassword(FromUtf8(Md5(u"old secret")));
    return item;
  }

  // Declared before m_service, so the libraries are loaded before the service starts. Members are
  // destroyed in reverse order, so the service is stopped before the libraries are released.
  qorv_manager_test::StagedLibraries m_libraries;
  LocatorService m_service;

private:
  qorv_manager_test::RecordedMessageBoxes m_boxes;
};

// ---- addresses ----

TEST_F(QxlDialogsTest, PublicAddressRoundTripKeepsTheUserName) {
  // A host that is never contacted: building and parsing an address only works on text.
  const std::u16string interfaceUrl = u"http://loc.example/qxl/locate.php";
  // The user name is trimmed and encoded (UTF-8 bytes, form style).
  EXPECT_EQ(BuildQxlPublicUrl(u"Tamsel&Db", interfaceUrl, u"  a b \u738b "),
            "http://loc.example/qxl/locate.php?appid=Tamsel%26Db&username=a+b+%E7%8E%8B");

  const struct {
    const char16_t* address;
    bool result;
    const char16_t* interfaceUrl;
    const char16_t* user;
  } cases[] = {
      {u"http://h/l.php", false, u"http://h/l.php", u""},
      {u"http://h/l.php?appid=TamselDb&username=bob", true, u"http://h/l.php", u"bob"},
      // A further parameter after the user name is not part of it.
      {u"http://h/l.php?appid=TamselDb&username=bob&x=1", true, u"http://h/l.php", u"bob"},
      // Decoded, so an encoded name survives the round trip.
      {u"http://h/l.php?appid=A&username=a+b%26c", true, u"http://h/l.php", u"a b&c"},
      {u"http://h/l.php?appid=A", true, u"http://h/l.php", u""},
      {u"?username=x", true, u"", u"x"},
  };
  // Both outputs are set to "old" beforehand, so each case shows that both are written. In the
  // first case, with no "?", the interface becomes the whole address, the user name becomes empty
  // and the result is false.
  for (const auto& c : cases) {
    std::u16string gotInterface = u"old";
    std::u16string gotUser = u"old";
    // The address is added to each failure message, so a failing case can be identified.
    EXPECT_EQ(ParseQxlPublicUrl(c.address, gotInterface, gotUser), c.result) << ToUtf8(c.address);
    EXPECT_EQ(gotInterface, c.interfaceUrl) << ToUtf8(c.address);
    EXPECT_EQ(gotUser, c.user) << ToUtf8(c.address);
  }

  // Parse and build again: the same address, however often it is done.
  std::string address = BuildQxlPublicUrl(u"TamselDb", interfaceUrl, u"a b&c%");
  // The address is not reassigned inside the loop, so each round checks that parsing and
  // rebuilding give the address back unchanged. The '&' and '%' in "a b&c%" must be encoded when
  // the address is built and decoded when it is parsed.
  for (int i = 0; i < 3; ++i) {
    std::u16string parsedInterface;
    std::u16string parsedUser;
    ASSERT_TRUE(ParseQxlPublicUrl(FromUtf8(address), parsedInterface, parsedUser));
    EXPECT_EQ(parsedUser, u"a b&c%");
    EXPECT_EQ(BuildQxlPublicUrl(u"TamselDb", parsedInterface, parsedUser), address);
  }
}

// Only whether a refusal key is returned is checked here; the exact box texts are checked below
// through the dialog.
TEST_F(QxlDialogsTest, InterfaceCheckRefusesBeforeAnyRequest) {
  const struct {
    const char16_t* text;
    bool accepted;
  } cases[] = {
      {u"", false},
      {u"http://h/i.php?cmd=x", false},
      {u"http://h/i.php&x", false},
      {u"ftp://h/i.php", false},
      {u"file:///etc/passwd", false},
      {u"javascript:alert(1)", false},
      {u"http://", false},
      {u"http://h/i.php", true},
      {u"HTTPS://h/i.php", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckQxlInterfaceText(c.text) == nullptr, c.accepted) << ToUtf8(c.text);
  }

  // Every button of the settings dialog checks it before sending.
  CQorvQxlSettingItem settings = Settings(m_service.Interface() + u"?x=1");
  // Test, Register and Change password each refuse the '?' in the stored interface with a box. The
  // '&' typed into the combo then makes OK show the fourth box.
  Drive({.settings = [](TFormQorvQXL& f) {
    f.ButtonTestClick();
    f.ButtonRegisterClick();
    f.ButtonChangePasswordClick();
    f.ComboBoxUrl->SetText(u"http://h/i.php&y");
    f.ClickDefaultButton();
    // The modal result stays None, so the OK click did not close the dialog.
    EXPECT_EQ(f.GetModalResult(), kModalResultNone);  // OK refused: still open
    f.ClickCancelButton();
  }});
  // False, because the dialog ended with Cancel.
  EXPECT_FALSE(ShowQxlSettings(u"", settings));
  ASSERT_EQ(Boxes().size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Boxes()[i].text,
              u"The QXL server interface can't with character '?' involved,please change it.");
  }
  EXPECT_EQ(Boxes()[3].text,
            u"The QXL server interface can't with character '&' involved,please change it.");
  // No request reached the service: each button checks the interface before it sends anything.
  EXPECT_TRUE(m_service.Targets().empty());
}

// ---- the settings dialog ----

TEST_F(QxlDialogsTest, OkKeepsTheStoredHashOrHashesWhatWasTyped) {
  // The original entry is kept const. Each round copies it with Assign, so every round starts from
  // the same settings.
  const CQorvQxlSettingItem original = Settings(m_service.Interface());
  const std::u16string storedHash = original.GetQxlPassword();

  // Untouched: byte for byte the stored hash; OK stores the user as typed
  // but trimmed, and the auto-run box.
  CQorvQxlSettingItem settings;
  settings.Assign(original);
  // On show, the password field holds the stored hash itself, and the port label is built from
  // qxl_listen_port (9091).
  Drive({.settings = [&](TFormQorvQXL& f) {
    EXPECT_EQ(f.GetCaption(), u"Wayfer settings");
    EXPECT_EQ(f.LabelPort->GetCaption(), u"The application listent port is 9091.");
    EXPECT_EQ(f.ComboBoxUrl->GetText(), m_service.Interface());
    EXPECT_EQ(f.LabeledEditPassword->GetText(), storedHash);
    EXPECT_FALSE(f.IsPasswordTyped());
    EXPECT_EQ(f.LabeledEditFullUrl->GetText(),
              m_service.Interface() + u"?appid=TamselDb&username=owner");
    // Changing the user name rebuilds the full address at once. The name is trimmed and encoded: "
    // new owner " becomes "new+owner".
    f.LabeledEditUsername->SetText(u" new owner ");
    EXPECT_EQ(f.LabeledEditFullUrl->GetText(),
              m_service.Interface() + u"?appid=TamselDb&username=new+owner");
    f.CheckBoxAutoRun->SetChecked(true);
    // The default button is OK. The stored hash is kept because the password field was never typed
    // into.
    f.ClickDefaultButton();
  }});
  ASSERT_TRUE(ShowQxlSettings(u"", settings));
  EXPECT_EQ(settings.GetQxlPassword(), storedHash);
  EXPECT_EQ(settings.GetQxlUsername(), u"new owner");
  EXPECT_TRUE(settings.GetQxlAutoRun());
  EXPECT_EQ(settings.GetQxlAppStringId(), u"TamselDb");

  // Cleared: the hash of the empty text. Typed: the hash of the trimmed text.
  const struct {
    const char16_t* typed;
    std::string hash;
  } cases[] = {{u"", Md5(u"")}, {u"  new secret ", Md5(u"new secret")}};
  // Typing replaces the shown hash. An empty field is stored as the hash of the empty text, not as
  // the old hash. "  new secret " is stored as the hash of "new secret".
  for (const auto& c : cases) {
    settings.Assign(original);
    // The driver captures c by reference; this works because ShowQxlSettings returns within the
    // same loop iteration.
    Drive({.settings = [&](TFormQorvQXL& f) {
      f.LabeledEditPassword->SetText(c.typed);
      f.ClickDefaultButton();
    }});
    ASSERT_TRUE(ShowQxlSettings(u"", settings));
    EXPECT_EQ(ToUtf8(settings.GetQxlPassword()), c.hash);
  }

  // Cancel leaves everything as it was, even after a test changed the copy.
  settings.Assign(original);
  // The typed "other" is hashed and sent by Test, giving one request and one box. Cancel then
  // discards the working copy, so the entry keeps its hash and user name.
  Drive({.settings = [&](TFormQorvQXL& f) {
    f.LabeledEditPassword->SetText(u"other");
    f.ButtonTestClick();
    f.ClickCancelButton();
  }});
  EXPECT_FALSE(ShowQxlSettings(u"", settings));
  EXPECT_EQ(settings.GetQxlPassword(), storedHash);
  EXPECT_EQ(settings.GetQxlUsername(), u"owner");
  EXPECT_TRUE(Boxes().size() == 1);  // the test's answer
  EXPECT_TRUE(m_service.Targets().size() == 1);
}

TEST_F(QxlDialogsTest, TestRequestAndItsReplies) {
  const CQorvQxlSettingItem original = Settings(m_service.Interface());
  // Each case gives a reply body, the icon the box must carry, and the box text.
  const struct {
    const char* reply;
    uint32_t icon;
    const char16_t* box;
  } cases[] = {
      {"result=0\r\nmsg=Your address is 192.0.2.7", MB_ICONINFORMATION,
       u"Test OK,the message is:\r\n\r\nYour address is 192.0.2.7"},
      {"RESULT=3\r\nmsg=Wrong password", MB_ICONERROR, u"Wrong password"},
      // No "result" line counts as failure; its "msg" (or nothing) is shown.
      {"msg=no result here", MB_ICONERROR, u"no result here"},
      {"hello", MB_ICONERROR, u""},
  };
  // The reply and the recorded boxes are reset for each case, so exactly one box belongs to each
  // reply. "RESULT=3" shows that the key is matched without regard to case; a failure box shows
  // the message alone.
  for (const auto& c : cases) {
    m_service.SetReply(c.reply);
    Boxes().clear();
    CQorvQxlSettingItem settings;
    settings.Assign(original);
    // The padded user name is trimmed before it is sent, so all four requests below carry
    // "username=owner".
    Drive({.settings = [](TFormQorvQXL& f) {
      f.LabeledEditUsername->SetText(u"  owner  ");
      f.ButtonTestClick();
      f.ClickCancelButton();
    }});
    EXPECT_FALSE(ShowQxlSettings(u"", settings));
    ASSERT_EQ(Boxes().size(), 1u) << c.reply;
    EXPECT_EQ(Boxes()[0].text, c.box) << c.reply;
    // Masking with 0xF0 keeps only the icon bits of the message-box flags: MB_ICONINFORMATION on
    // success, MB_ICONERROR otherwise.
    EXPECT_EQ(Boxes()[0].flags & 0xF0u, c.icon) << c.reply;
  }
  // The request: trimmed user, the stored hash as it is, app id and port.
  const std::string expected = "/qxl/interface.php?cmd=test&username=owner&password=" +
                               Md5(u"old secret") + "&appid=TamselDb&port=9091";
  // All four requests must be byte for byte the same query: user, untouched stored hash, app id,
  // port, in that order.
  for (const std::string& target : m_service.Targets()) {
    EXPECT_EQ(target, expected);
  }

  // A typed password is sent as the hash of its trimmed text; empty fields
  // are refused before sending.
  CQorvQxlSettingItem settings;
  settings.Assign(original);
  // Four requests from the loop above; only the last of the three clicks below may add one.
  const size_t before = m_service.Targets().size();
  Boxes().clear();
  // A blank user name is refused with a box. A password of blanks is also refused, because it is
  // empty once trimmed. " typed " is sent as the hash of "typed".
  Drive({.settings = [](TFormQorvQXL& f) {
    f.LabeledEditUsername->SetText(u"  ");
    f.ButtonTestClick();
    f.LabeledEditUsername->SetText(u"owner");
    f.LabeledEditPassword->SetText(u"   ");
    f.ButtonTestClick();
    f.LabeledEditPassword->SetText(u" typed ");
    f.ButtonTestClick();
    f.ClickCancelButton();
  }});
  EXPECT_FALSE(ShowQxlSettings(u"", settings));
  ASSERT_EQ(Boxes().size(), 3u);
  EXPECT_EQ(Boxes()[0].text, u"User name can't be empty.");
  EXPECT_EQ(Boxes()[1].text, u"Password can't be empty.");
  const std::vector<std::string> targets = m_service.Targets();
  // Exactly one new request: the two refused clicks sent nothing.
  ASSERT_EQ(targets.size(), before + 1);
  // Searching with the '&' on both sides makes the match cover the whole password value, not a
  // prefix of it.
  EXPECT_NE(targets.back().find("&password=" + Md5(u"typed") + "&"), std::string::npos);
}

// Each of the three requests fails without a reply, and each shows its own network box.
TEST_F(QxlDialogsTest, NoServiceGivesTheNetworkBox) {
  // A port that nothing listens on: the listener is closed at once.
  uint16_t port = 0;
  // The helper binds a loopback port and returns its socket. Closing the socket at once leaves a
  // port number that nothing listens on.
  close(qorv_test::ListenLoopback(port));
  CQorvQxlSettingItem settings =
      Settings(FromUtf8("http://127.0.0.1:" + std::to_string(port) + "/i.php"));
  // Test shows its box directly. Register and Change password open their dialogs, whose OK fails
  // to send and shows the box there.
  Drive({.settings = [](TFormQorvQXL& f) {
           f.ButtonTestClick();
           f.ButtonRegisterClick();
           f.ButtonChangePasswordClick();
           f.ClickCancelButton();
         },
         .reg =
             [](TFormQorvQXLRegister& r) {
               r.LabeledEditPassword->SetText(u"pw");
               r.LabeledEditRepeatPassword->SetText(u"pw");
               r.ClickDefaultButton();
               // A failed send makes the dialog's apply step return false, so the dialog stays
               // open until it is cancelled.
               EXPECT_EQ(r.GetModalResult(), kModalResultNone);
               r.ClickCancelButton();
             },
         .change =
             [](TFormQorvQXLChangePassword& c) {
               c.LabeledEditPassword->SetText(u"pw");
               c.LabeledEditRepeatPassword->SetText(u"pw");
               c.ClickDefaultButton();
               EXPECT_EQ(c.GetModalResult(), kModalResultNone);
               c.ClickCancelButton();
             }});
  EXPECT_FALSE(ShowQxlSettings(u"", settings));
  ASSERT_EQ(Boxes().size(), 3u);
  EXPECT_EQ(Boxes()[0].text,
            u"Test failed,please check the resons:\r\n\r\n  * Server interface must correct."
            u"\r\n\r\n  * Network is right,you can open the URL in web browser to verify it.");
  EXPECT_EQ(Boxes()[1].text, u"Register failed,please check the interface address and network.");
  EXPECT_EQ(Boxes()[2].text,
            u"Change password failed,please check the interface address and network.");
  // All three boxes carry the error icon.
  for (const Box& box : Boxes()) {
    EXPECT_EQ(box.flags & 0xF0u, static_cast<uint32_t>(MB_ICONERROR));
  }
}

// ---- register and change password ----

TEST_F(QxlDialogsTest, RegisteredAccountIsTheOneStoredAndTested) {
  // The user name and password are emptied, so everything stored must come from the register
  // dialog.
  CQorvQxlSettingItem settings = Settings(m_service.Interface());
  settings.SetQxlUsername(u"");
  settings.SetQxlPassword(u"");
  int registerShown = 0;
  // After registering, the user field holds the trimmed name and the password field the password
  // as typed, now marked as typed. Test and OK then hash its trimmed text, "secret", the same hash
  // register sent.
  Drive({.settings =
             [](TFormQorvQXL& f) {
               f.LabeledEditUsername->SetText(u"  new user ");
               f.ButtonRegisterClick();
               EXPECT_EQ(f.LabeledEditUsername->GetText(), u"new user");
               EXPECT_EQ(f.LabeledEditPassword->GetText(), u" secret ");
               EXPECT_TRUE(f.IsPasswordTyped());
               f.ButtonTestClick();
               f.ClickDefaultButton();
             },
         .reg =
             [&](TFormQorvQXLRegister& r) {
               ++registerShown;
               // The interface is shown but read-only, so the request goes to the interface the
               // settings dialog checked.
               EXPECT_TRUE(r.LabeledEditInterface->IsReadOnly());
               EXPECT_EQ(r.LabeledEditUsername->GetText(), u"new user");
               // The user name is already filled in, so the focus starts on the password field.
               EXPECT_EQ(r.GetActiveControl(), r.LabeledEditPassword);
               // The field checks, in order, each keeping the dialog open.
               r.LabeledEditUsername->SetText(u"  ");
               // Checks run in order: the blank user name is refused first, with empty passwords
               // and a blank user name alike.
               r.ClickDefaultButton();
               r.LabeledEditUsername->SetText(u" new user ");
               r.ClickDefaultButton();
               r.LabeledEditPassword->SetText(u" secret ");
               r.LabeledEditRepeatPassword->SetText(u"secret");
               // " secret " and "secret" differ, so the repeat check compares the fields as typed,
               // not trimmed.
               r.ClickDefaultButton();
               EXPECT_EQ(r.GetModalResult(), kModalResultNone);
               r.LabeledEditRepeatPassword->SetText(u" secret ");
               r.ClickDefaultButton();
               // The default reply reports success, so the dialog closes with OK.
               EXPECT_EQ(r.GetModalResult(), kModalResultOk);
             }});
  ASSERT_TRUE(ShowQxlSettings(u"", settings));
  EXPECT_EQ(registerShown, 1);
  // Three field-check boxes, the register success box, then the box from the Test click in the
  // settings dialog.
  ASSERT_EQ(Boxes().size(), 5u);
  EXPECT_EQ(Boxes()[0].text, u"User name can't be empty.");
  EXPECT_EQ(Boxes()[1].text, u"Password can't be empty.");
  EXPECT_EQ(Boxes()[2].text, u"The passwords you entered twice must be the same.");
  EXPECT_EQ(Boxes()[3].text, u"Register success,your account user name is new user.");
  EXPECT_EQ(Boxes()[4].text, u"Test OK,the message is:\r\n\r\nfine");

  // Registered, tested and stored: one user name, one hash.
  const std::string hash = Md5(u"secret");
  // Register and Test send the same encoded user name and the same hash.
  const std::vector<std::string> targets = m_service.Targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/qxl/interface.php?cmd=register&username=new+user&password=" + hash);
  EXPECT_EQ(targets[1], "/qxl/interface.php?cmd=test&username=new+user&password=" + hash +
                            "&appid=TamselDb&port=9091");
  // The stored settings hold the registered account.
  EXPECT_EQ(ToUtf8(settings.GetQxlPassword()), hash);
  EXPECT_EQ(settings.GetQxlUsername(), u"new user");
}

TEST_F(QxlDialogsTest, RefusedRegisterKeepsTheDialogOpen) {
  // A result other than 0 is a refusal; its msg is shown in the failure box.
  m_service.SetReply("result=2\r\nmsg=The user name is taken.");
  std::u16string user = u"bob";
  std::u16string password;
  // The user name "bob" is passed in, so only the passwords are typed.
  Drive({.reg = [](TFormQorvQXLRegister& r) {
    r.LabeledEditPassword->SetText(u"pw");
    r.LabeledEditRepeatPassword->SetText(u"pw");
    r.ClickDefaultButton();
    EXPECT_EQ(r.GetModalResult(), kModalResultNone);
    r.ClickCancelButton();
  }});
  // On Cancel, neither output is written.
  EXPECT_FALSE(ShowQxlRegister(m_service.Interface(), user, password));
  EXPECT_EQ(user, u"bob");
  EXPECT_EQ(password, u"");
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text,
            u"Register failed,the error message is:\r\n\r\nThe user name is taken.");
}

// The first click is refused in the settings dialog; the change dialog is opened only by the
// second.
TEST_F(QxlDialogsTest, ChangedPasswordIsStoredAsItsHash) {
  CQorvQxlSettingItem settings = Settings(m_service.Interface());
  Drive({.settings =
             [](TFormQorvQXL& f) {
               // A blank user name is refused before the change dialog opens, which gives the
               // first box.
               f.LabeledEditUsername->SetText(u"   ");
               f.ButtonChangePasswordClick();  // refused: no user name
               f.LabeledEditUsername->SetText(u" owner ");
               f.ButtonChangePasswordClick();
               // The dialog returns the trimmed new password into the password field as typed
               // text, so OK stores its hash.
               EXPECT_EQ(f.LabeledEditPassword->GetText(), u"n2");
               f.ClickDefaultButton();
             },
         .change =
             [](TFormQorvQXLChangePassword& c) {
               // The old password field starts empty; it is sent as the hash of the empty text.
               EXPECT_EQ(c.LabeledEditOldPassword->GetText(), u"");
               c.LabeledEditPassword->SetText(u" ");
               // A blank new password gives "Password can't be empty"; " n2 " against "n2" gives
               // the repeat box; " n2 " twice is accepted.
               c.ClickDefaultButton();
               c.LabeledEditPassword->SetText(u" n2 ");
               c.LabeledEditRepeatPassword->SetText(u"n2");
               c.ClickDefaultButton();
               c.LabeledEditRepeatPassword->SetText(u" n2 ");
               c.ClickDefaultButton();
               EXPECT_EQ(c.GetModalResult(), kModalResultOk);
             }});
  ASSERT_TRUE(ShowQxlSettings(u"", settings));
  ASSERT_EQ(Boxes().size(), 4u);
  EXPECT_EQ(Boxes()[0].text, u"User name can't be empty.");
  EXPECT_EQ(Boxes()[1].text, u"Password can't be empty.");
  EXPECT_EQ(Boxes()[2].text, u"The passwords you entered twice must be the same.");
  EXPECT_EQ(Boxes()[3].text,
            u"Change password success,the next login please use the new password.");
  const std::vector<std::string> targets = m_service.Targets();
  // One request: every refused click sent nothing.
  ASSERT_EQ(targets.size(), 1u);
  // An empty old password is sent as the hash of the empty text.
  EXPECT_EQ(targets[0], "/qxl/interface.php?cmd=change_password&username=owner&password=" +
                            Md5(u"") + "&new_password=" + Md5(u"n2"));
  EXPECT_EQ(ToUtf8(settings.GetQxlPassword()), Md5(u"n2"));

  // A refusal shows the service's message.
  m_service.SetReply("result=1\r\nmsg=Old password is wrong.");
  Boxes().clear();
  std::u16string password;
  // The refusal keeps the dialog open, so the Cancel that follows is the click that closes it.
  Drive({.change = [](TFormQorvQXLChangePassword& c) {
    c.LabeledEditOldPassword->SetText(u"bad");
    c.LabeledEditPassword->SetText(u"n3");
    c.LabeledEditRepeatPassword->SetText(u"n3");
    c.ClickDefaultButton();
    c.ClickCancelButton();
  }});
  EXPECT_FALSE(ShowQxlChangePassword(m_service.Interface(), u"owner", password));
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text,
            u"Change password failed,the error message is:\r\n\r\nOld password is wrong.");
  // The old password is sent as the hash of what was typed, "bad".
  EXPECT_NE(m_service.Targets().back().find("&password=" + Md5(u"bad") + "&"), std::string::npos);
}

// ---- public address and interface list ----

TEST_F(QxlDialogsTest, CreateUrlBuildsThePublicAddress) {
  // The interface is the text before the first "?", and the user name is decoded from "username="
  // up to the next "&". The address's own appid and "x=1" are dropped: OK rebuilds the address
  // with the dialog's app id.
  std::u16string address = u"http://loc.example/l.php?appid=TamselDb&username=a+b&x=1";
  Drive({.create = [](TFormQorvQXLCreateUrl& u) {
    EXPECT_EQ(u.ComboBoxUrl->GetText(), u"http://loc.example/l.php");
    EXPECT_EQ(u.LabeledEditUsername->GetText(), u"a b");
    EXPECT_EQ(u.LabeledEditFullUrl->GetText(),
              u"http://loc.example/l.php?appid=TamselDb&username=a+b");
    u.ClickDefaultButton();
  }});
  ASSERT_TRUE(ShowQxlCreateUrl(u"", u"TamselDb", address));
  EXPECT_EQ(address, u"http://loc.example/l.php?appid=TamselDb&username=a+b");

  // A plain address gives empty rows; OK is refused until an interface is
  // given; Cancel keeps the address.
  address = u"db.example:9091";
  // The plain address has no "?", so the dialog leaves the rows empty. OK is refused with the
  // empty-interface box, and Cancel keeps the address.
  Drive({.create = [](TFormQorvQXLCreateUrl& u) {
    EXPECT_EQ(u.ComboBoxUrl->GetText(), u"");
    u.ClickDefaultButton();
    EXPECT_EQ(u.GetModalResult(), kModalResultNone);
    u.ClickCancelButton();
  }});
  EXPECT_FALSE(ShowQxlCreateUrl(u"", u"TamselDb", address));
  EXPECT_EQ(address, u"db.example:9091");
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_EQ(Boxes()[0].text,
            u"The QXL server interface can't be empty,please select or input proper address.");
}

TEST_F(QxlDialogsTest, WebServerDialogCreatesTheAddressWithItsButton) {
  CRobotWebProcessParamItem entry;
  entry.SetServerAddr(u"127.0.0.1:9091");
  entry.SetUsername(u"web");
  // A driver of its own, because Hands has no hand for the web-server form. The create-URL dialog
  // opens inside it.
  QorvFormsSetModalDriver([](TQorvForm& form) {
    if (auto* web = dynamic_cast<TFormAddWebServer*>(&form)) {
      EXPECT_EQ(web->SpeedButtonCreateQXLUrl->GetHint(), u"Create QXL URL");
      // The click shows the create-URL dialog through this same driver before it returns. The
      // dialog's result then replaces the server address field.
      web->SpeedButtonCreateQXLUrl->Click();
      EXPECT_EQ(web->LabeledEditServerAddr->GetText(),
                u"http://loc.example/l.php?appid=TamselDb&username=my+name");
      web->ClickDefaultButton();
    } else if (auto* create = dynamic_cast<TFormQorvQXLCreateUrl*>(&form)) {
      // Opened on a plain address: nothing to take over.
      EXPECT_EQ(create->ComboBoxUrl->GetText(), u"");
      create->ComboBoxUrl->SetText(u"http://loc.example/l.php");
      create->LabeledEditUsername->SetText(u"my name");
      create->ClickDefaultButton();
    } else {
      ADD_FAILURE() << "unexpected form";
      form.ClickCancelButton();
    }
  });
  // The web server's OK stores the built public address into the entry.
  ASSERT_TRUE(EditWebServerItem(&entry));
  EXPECT_EQ(entry.GetServerAddr(), u"http://loc.example/l.php?appid=TamselDb&username=my+name");
}

TEST_F(QxlDialogsTest, InterfaceListDownloadedOncePerDialog) {
  TestTempFolder folder;
  ASSERT_TRUE(folder.IsValid());
  // Atomic, because the list server's threads increment it while the test thread reads it.
  std::atomic<int> served{0};
  // CRLF and LF endings, a blank line, and blanks around the second address: only the two
  // addresses, trimmed, become items.
  const std::string list = "http://a.example/i.php\r\n\r\n  http://b.example/i.php  \n";
  std::atomic<bool> fail{false};
  LoopbackHttpServer lists([&](int fd, const ReceivedRequest&) {
    ++served;
    qorv_test::SendText(fd, fail ? qorv_http_test::Response("404 Not Found", "")
                                 : qorv_http_test::Response("200 OK", list));
    return After::Close;
  });
  const std::u16string hostsUrl = FromUtf8(lists.Url("/hosts.txt"));
  const std::u16string file = folder.Text("qxl_hosts.txt");

  // The form is made directly, not through ShowQxlSettings, so that its list file can point into
  // the temporary folder before it is shown.
  auto open = [&](const std::u16string& current) {
    CQorvQxlSettingItem settings = Settings(current);
    auto form = TQorvForm::MakeForm<TFormQorvQXL>(QorvApplication(), hostsUrl, settings);
    form->m_hostsFile = file;
    std::vector<std::u16string> items;
    Drive({.settings = [&](TFormQorvQXL& f) {
      // The items as loaded when the dialog was shown. The extra LoadInterfaceList call afterwards
      // must not fetch the list again.
      items = f.ComboBoxUrl->GetItems();
      f.LoadInterfaceList();  // already tried: no second download
      f.ClickCancelButton();
    }});
    // ShowModal runs the driver above, which cancels the dialog.
    form->ShowModal();
    return items;
  };

  // A current text not in the list is shown first.
  EXPECT_EQ(open(u"http://c.example/i.php"),
            (std::vector<std::u16string>{u"http://c.example/i.php", u"http://a.example/i.php",
                                         u"http://b.example/i.php"}));
  // One download, so the second LoadInterfaceList call fetched nothing.
  EXPECT_EQ(served, 1);
  // A new dialog downloads again (two in all). Its current address is already in the list, so it
  // is not added a second time.
  EXPECT_EQ(open(u"http://b.example/i.php"),
            (std::vector<std::u16string>{u"http://a.example/i.php", u"http://b.example/i.php"}));
  EXPECT_EQ(served, 2);

  // A failed download keeps the list of the last good one.
  fail = true;
  // The 404 was fetched (three in all), but the items come from the file of the last good
  // download.
  EXPECT_EQ(open(u"http://a.example/i.php"),
            (std::vector<std::u16string>{u"http://a.example/i.php", u"http://b.example/i.php"}));
  EXPECT_EQ(served, 3);
  // The file holds the downloaded body unchanged, including the blank line; the lines are trimmed
  // and filtered only when they are loaded.
  EXPECT_EQ(ReadFileBytes(folder.Bytes("qxl_hosts.txt")), list);
  // No private download file is left behind.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
