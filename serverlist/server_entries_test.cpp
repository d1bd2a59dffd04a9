/*
 * Checks the four kinds of server entry against what their header promises: which attributes each
 * writes and in what order, a round trip through an element, how the three stored passwords are
 * scrambled, the construction and reader defaults, database path expansion, and Clone. Kinds
 * builds one entry per kind with every field off its default, and pairs it with the expected
 * attribute order and a field-by-field comparison. The round-trip, write-failure and clone tests
 * share that one table. Tests in the ServerEntries fixture run bound to the kernel library through
 * KernelBoundTest, because scrambling goes through it; the other tests run without that fixture.
 */
#include "serverlist/server_entries.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/test_temp_folder.h"
#include "platform/process.h"
#include "serverlist/server_list.h"
#include "serverlist/server_list_test_support.h"

namespace {

using EntryNames = std::vector<std::string>;

// The attributes every kind writes first, in this order.
const EntryNames kBase = {"id", "enabled", "listen_port"};
// The web kinds' own attributes: web_server writes them after kBase and before kQxl.
const EntryNames kWebBase = {"user_root_dir", "write_web_log", "dynamic_page_folder"};
// Written only by the three kinds that carry CQorvQxlSettingItem, each time as this block of six.
const EntryNames kQxl = {"qxl_interface_url", "qxl_app_string_id", "qxl_listen_port",
                         "qxl_username",      "qxl_password",      "qxl_auto_run"};

// Appends the groups in the order given, so an expected order reads as a sequence of groups; for
// example {kBase, {"db_filename"}} gives four names.
EntryNames JoinEntryNames(std::initializer_list<EntryNames> parts) {
  EntryNames all;
  for (const EntryNames& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Fills every field of an entry with a value other than its default.
void FillQxl(CRobotProcessParamItem& entry) {
  CQorvQxlSettingItem* qxl = entry.GetQxlSettingItem();
  // An ASSERT in a void helper returns from the helper only, and the caller goes on, so this must
  // only be called for kinds with host-locator settings.
  ASSERT_NE(qxl, nullptr);
  qxl->SetQxlInterfaceUrl(u"http://locator.example/api.php");
  qxl->SetQxlAppStringId(u"AppX");
  qxl->SetQxlListenPort(7001);
  qxl->SetQxlUsername(u"owner");
  // The write-failure test later expects this exact text still in memory after a write that could
  // not scramble it.
  qxl->SetQxlPassword(u"0123456789abcdef0123456789abcdef");
  qxl->SetQxlAutoRun(true);
}

void FillBase(CRobotProcessParamItem& entry) {
  // 5000000000 is above the 32-bit range, so the round trip and the clone show that the id keeps
  // all its bits.
  entry.SetId(5000000000LL);
  entry.SetEnabled(false);
  // 8123 is no kind's default port; the clone test checks that the original still has it after the
  // copy's port has changed.
  entry.SetListenPort(8123);
}

void FillWebBase(_CRobotBaseWebProcessParamItem& entry) {
  // A non-ASCII character checks that the text survives the UTF-8 attribute encoding.
  entry.SetUserRootDir(u"/srv/www/\u5f00");
  entry.SetWriteWebLog(false);
  entry.SetDynamicPageFolder(u"/robot/");
}

// One row per kind: the type text as the file holds it, a maker of a filled entry, the attribute
// names in written order, and a comparison of every field of the kind.
struct KindCase {
  const char* type;
  std::function<std::unique_ptr<CRobotProcessParamItem>()> make;  // filled with odd values
  EntryNames order;
  std::function<void(const CRobotProcessParamItem&, const CRobotProcessParamItem&)> same;
};

// Compares the fields every kind has, then the host-locator settings; the ASSERT stops the
// comparison unless both entries have the settings or both lack them, so neither pointer is read
// when null.
void ExpectSameBase(const CRobotProcessParamItem& a, const CRobotProcessParamItem& b) {
  EXPECT_EQ(a.GetId(), b.GetId());
  EXPECT_EQ(a.GetEnabled(), b.GetEnabled());
  EXPECT_EQ(a.GetListenPort(), b.GetListenPort());
  const CQorvQxlSettingItem* qa = a.GetQxlSettingItem();
  const CQorvQxlSettingItem* qb = b.GetQxlSettingItem();
  ASSERT_EQ(qa == nullptr, qb == nullptr);
  if (qa != nullptr) {
    EXPECT_EQ(qa->GetQxlInterfaceUrl(), qb->GetQxlInterfaceUrl());
    EXPECT_EQ(qa->GetQxlAppStringId(), qb->GetQxlAppStringId());
    EXPECT_EQ(qa->GetQxlListenPort(), qb->GetQxlListenPort());
    EXPECT_EQ(qa->GetQxlUsername(), qb->GetQxlUsername());
    EXPECT_EQ(qa->GetQxlPassword(), qb->GetQxlPassword());
    EXPECT_EQ(qa->GetQxlAutoRun(), qb->GetQxlAutoRun());
  }
}

void ExpectSameWebBase(const CRobotProcessParamItem& a, const CRobotProcessParamItem& b) {
  // A cast to a reference throws std::bad_cast for an entry that is not a web kind, so only the
  // two web rows call this.
  const auto& wa = dynamic_cast<const _CRobotBaseWebProcessParamItem&>(a);
  const auto& wb = dynamic_cast<const _CRobotBaseWebProcessParamItem&>(b);
  EXPECT_EQ(wa.GetUserRootDir(), wb.GetUserRootDir());
  EXPECT_EQ(wa.GetWriteWebLog(), wb.GetWriteWebLog());
  EXPECT_EQ(wa.GetDynamicPageFolder(), wb.GetDynamicPageFolder());
}

// Built anew on each call, so every test gets fresh makers. The orders show that db_server writes
// its file name after the host-locator block, and erp_db_server writes driver, hostname, database,
// username, then password.
std::vector<KindCase> Kinds() {
  return {
      {"db_server",
       [] {
         auto e = std::make_unique<CRobotDbProcessParamItem>();
         FillBase(*e);
         FillQxl(*e);
         // "{appdir}" must come back verbatim: reading and writing keep the name as given, and
         // only GetDatabaseFilePath expands it.
         e->SetDbFilename(u"{appdir}kb \u77e5.rbtdb");
         return e;
       },
       JoinEntryNames({kBase, kQxl, {"db_filename"}}),
       [](const CRobotProcessParamItem& a, const CRobotProcessParamItem& b) {
         ExpectSameBase(a, b);
         EXPECT_EQ(dynamic_cast<const CRobotDbProcessParamItem&>(a).GetDbFilename(),
                   dynamic_cast<const CRobotDbProcessParamItem&>(b).GetDbFilename());
       }},
      {"erp_db_server",
       [] {
         auto e = std::make_unique<CRobotErpDbProcessParamItem>();
         FillBase(*e);
         FillQxl(*e);
         e->SetDbDriverType(2);
         e->SetDbHostname(u"db.example");
         e->SetDbDatabase(u"erp");
         e->SetDbUsername(u"erp_user");
         // A non-ASCII password checks that the scrambled attribute carries UTF-16 text intact.
         e->SetDbPassword(u"s3cret \u5bc6\u7801");
         return e;
       },
       JoinEntryNames({kBase, kQxl,
                       {"db_driver_type", "db_hostname", "db_database", "db_username",
                        "db_password"}}),
       [](const CRobotProcessParamItem& a, const CRobotProcessParamItem& b) {
         ExpectSameBase(a, b);
         const auto& ea = dynamic_cast<const CRobotErpDbProcessParamItem&>(a);
         const auto& eb = dynamic_cast<const CRobotErpDbProcessParamItem&>(b);
         EXPECT_EQ(ea.GetDbDriverType(), eb.GetDbDriverType());
         EXPECT_EQ(ea.GetDbHostname(), eb.GetDbHostname());
         EXPECT_EQ(ea.GetDbDatabase(), eb.GetDbDatabase());
         EXPECT_EQ(ea.GetDbUsername(), eb.GetDbUsername());
         EXPECT_EQ(ea.GetDbPassword(), eb.GetDbPassword());
       }},
      {"web_server",
       [] {
         auto e = std::make_unique<CRobotWebProcessParamItem>();
         FillBase(*e);
         FillWebBase(*e);
         FillQxl(*e);
         // "host:port" form, which GetMainText returns as is.
         e->SetServerAddr(u"127.0.0.1:9091");
         e->SetUsername(u"web");
         e->SetPassword(u"5f933566e6a228758725650790720349");
         return e;
       },
       JoinEntryNames({kBase, kWebBase, kQxl, {"server_addr", "username", "password"}}),
       [](const CRobotProcessParamItem& a, const CRobotProcessParamItem& b) {
         ExpectSameBase(a, b);
         ExpectSameWebBase(a, b);
         const auto& wa = dynamic_cast<const CRobotWebProcessParamItem&>(a);
         const auto& wb = dynamic_cast<const CRobotWebProcessParamItem&>(b);
         EXPECT_EQ(wa.GetServerAddr(), wb.GetServerAddr());
         EXPECT_EQ(wa.GetUsername(), wb.GetUsername());
         EXPECT_EQ(wa.GetPassword(), wb.GetPassword());
       }},
      {"qxl_web_server",
       [] {
         auto e = std::make_unique<CRobotQxlWebProcessParamItem>();
         FillBase(*e);
         FillWebBase(*e);
         e->SetDbFilename(u"/var/lib/qxl.qxldb");
         return e;
       },
       JoinEntryNames({kBase, kWebBase, {"db_filename"}}),
       [](const CRobotProcessParamItem& a, const CRobotProcessParamItem& b) {
         ExpectSameBase(a, b);
         ExpectSameWebBase(a, b);
         EXPECT_EQ(dynamic_cast<const CRobotQxlWebProcessParamItem&>(a).GetDbFilename(),
                   dynamic_cast<const CRobotQxlWebProcessParamItem&>(b).GetDbFilename());
       }},
  };
}

// Bound to the kernel library, which WriteXml and ReadXml need for the scrambled attributes.
class ServerEntries : public KernelBoundTest {};

TEST_F(ServerEntries, EveryKindWritesItsAttributesInOrderAndReadsThemBack) {
  for (const KindCase& c : Kinds()) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<CRobotProcessParamItem> written = c.make();
    TestElement element("<server/>");
    // Written onto a bare element; "type" is not among the names compared below, because the list
    // writer adds it.
    ASSERT_TRUE(written->WriteXml(element.Element()));
    EXPECT_EQ(element.AttributeNames(), c.order);
    // CreateServerEntry picks the kind from the type text, so reading back also checks that each
    // type text maps to the kind that wrote it.
    std::unique_ptr<CRobotProcessParamItem> read(CreateServerEntry(FromUtf8(c.type)));
    ASSERT_NE(read, nullptr);
    // Read from element.Reparsed() rather than from the element just written to.
    ASSERT_TRUE(read->ReadXml(element.Reparsed()));
    c.same(*written, *read);
  }
}

TEST_F(ServerEntries, StoredPasswordsAreScrambledInTheFileAndPlainInMemory) {
  struct Case {
    const char* type;
    const char* attribute;
    std::function<void(CRobotProcessParamItem&, const std::u16string&)> set;
    std::function<std::u16string(const CRobotProcessParamItem&)> get;
  };
  const std::vector<Case> cases = {
      {"web_server", "password",
       [](CRobotProcessParamItem& e, const std::u16string& v) {
         dynamic_cast<CRobotWebProcessParamItem&>(e).SetPassword(v);
       },
       [](const CRobotProcessParamItem& e) {
         return dynamic_cast<const CRobotWebProcessParamItem&>(e).GetPassword();
       }},
      {"erp_db_server", "db_password",
       [](CRobotProcessParamItem& e, const std::u16string& v) {
         dynamic_cast<CRobotErpDbProcessParamItem&>(e).SetDbPassword(v);
       },
       [](const CRobotProcessParamItem& e) {
         return dynamic_cast<const CRobotErpDbProcessParamItem&>(e).GetDbPassword();
       }},
      {"db_server", "qxl_password",
       [](CRobotProcessParamItem& e, const std::u16string& v) {
         e.GetQxlSettingItem()->SetQxlPassword(v);
       },
       [](const CRobotProcessParamItem& e) { return e.GetQxlSettingItem()->GetQxlPassword(); }},
  };
  for (const Case& c : cases) {
    // Each password is tried as a non-ASCII value and as the empty text. The empty text is
    // scrambled too: the EXPECT_NE below requires the stored attribute to differ from "".
    for (const std::u16string plain : {u"pa55 \u5bc6", u""}) {
      SCOPED_TRACE(std::string(c.type) + " '" + ToUtf8(plain) + "'");
      std::unique_ptr<CRobotProcessParamItem> entry(CreateServerEntry(FromUtf8(c.type)));
      c.set(*entry, plain);
      TestElement element("<server/>");
      ASSERT_TRUE(entry->WriteXml(element.Element()));
      const std::string stored = element.Attr(c.attribute);
      EXPECT_NE(stored, ToUtf8(plain));
      // Preset to "x", so a call that reports success without setting the output cannot pass the
      // empty case.
      std::u16string unscrambled = u"x";
      ASSERT_TRUE(g_QorvDllKnl->UnscrambleStoredPassword(stored, unscrambled));
      EXPECT_EQ(unscrambled, plain);
      EXPECT_EQ(c.get(*entry), plain);  // memory keeps the plain value

      std::unique_ptr<CRobotProcessParamItem> read(CreateServerEntry(FromUtf8(c.type)));
      ASSERT_TRUE(read->ReadXml(element.Reparsed()));
      EXPECT_EQ(c.get(*read), plain);

      // Under another key, or without the kernel library, it reads empty.
      SetQorvStoredPasswordKey(u"Another-Key-14");
      ASSERT_TRUE(read->ReadXml(element.Element()));
      EXPECT_EQ(c.get(*read), u"");
      SetQorvStoredPasswordKey(std::u16string());
      // The hook is saved and put back, so the next case and later tests still unscramble through
      // the kernel library.
      const auto unscramble = g_QorvLibraryHooks.UnscrambleStoredPassword;
      g_QorvLibraryHooks.UnscrambleStoredPassword = nullptr;
      ASSERT_TRUE(read->ReadXml(element.Element()));
      EXPECT_EQ(c.get(*read), u"");
      g_QorvLibraryHooks.UnscrambleStoredPassword = unscramble;
    }
  }
}

TEST_F(ServerEntries, UnreadableScrambledValuesReadEmpty) {
  // Stored values that must not unscramble, among them the empty text and text that is not base64;
  // each one must clear the password.
  for (const char* stored : {"", "not base64 !!", "QUJD", "TFpXQzAxAAA="}) {
    SCOPED_TRACE(stored);
    TestElement element(std::string("<server type=\"web_server\" password=\"") + stored + "\"/>");
    CRobotWebProcessParamItem entry;
    // "old" shows that a failed unscramble clears the value instead of leaving the previous one.
    entry.SetPassword(u"old");
    ASSERT_TRUE(entry.ReadXml(element.Element()));
    EXPECT_EQ(entry.GetPassword(), u"");
  }
}

TEST_F(ServerEntries, APasswordThatCannotBeScrambledFailsTheWriteInsteadOfVanishing) {
  // With the library unloaded, every non-empty stored password fails to scramble, as the header's
  // WriteXml rule describes.
  g_QorvDllKnl->Unload();  // the kernel library gone: nothing can be scrambled
  for (const KindCase& c : Kinds()) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<CRobotProcessParamItem> entry = c.make();
    TestElement element("<server/>");
    // Only the rows with host-locator settings carry a non-empty secret: qxl_web_server has none,
    // so its write must return true. The web_server row also sets its own password, but the qxl
    // password already makes that write fail.
    const bool hasSecret = entry->HasQxlSetting();
    EXPECT_EQ(entry->WriteXml(element.Element()), !hasSecret);
    if (hasSecret) {
      // The attribute is left empty in the file while memory keeps the plain value, so nothing is
      // lost before a later save.
      EXPECT_EQ(element.Attr("qxl_password"), "");
      EXPECT_EQ(entry->GetQxlSettingItem()->GetQxlPassword(), u"0123456789abcdef0123456789abcdef");
    }
    // Empty secrets lose nothing: the write succeeds.
    std::unique_ptr<CRobotProcessParamItem> empty(CreateServerEntry(FromUtf8(c.type)));
    EXPECT_TRUE(empty->WriteXml(element.Element()));
  }
  // A default web entry has an empty qxl password, so this shows that the web entry's own password
  // alone is enough to fail the write.
  CRobotWebProcessParamItem web;
  web.SetPassword(u"digest");
  TestElement element("<server/>");
  EXPECT_FALSE(web.WriteXml(element.Element()));
  EXPECT_EQ(element.Attr("password"), "");
}

TEST(ServerEntryDefaults, ConstructionDefaultsByKind) {
  struct Case {
    const char* type;
    int32_t port;
    const char16_t* appId;  // null: no host-locator settings
    const char16_t* program;
    const char16_t* title;
    bool db, erp, web, qxlWeb, hasDatabase, webType;
  };
  // Expected values per kind. qxl_web_server has a database but no host-locator settings; the
  // three other kinds get their app id from the kind's constant.
  const Case cases[] = {
      {"db_server", 9091, u"TamselDb", u"TamselDbServer", u"Database Server", true, false, false,
       false, true, false},
      {"erp_db_server", 9098, u"TamselErpDb", u"TamselErpDbServer", u"ERP Database Server", false,
       true, false, false, true, false},
      {"web_server", 80, u"TamselWeb", u"TamselWebServer", u"Web Server", false, false, true,
       false, false, true},
      {"qxl_web_server", 80, nullptr, u"TamselQxlServer", u"Wayfer Web Server", false, false,
       false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<CRobotProcessParamItem> e(CreateServerEntry(FromUtf8(c.type)));
    ASSERT_NE(e, nullptr);
    // Constructor defaults common to all kinds: id -1, enabled, no started program.
    EXPECT_EQ(e->GetId(), -1);
    EXPECT_TRUE(e->GetEnabled());
    EXPECT_EQ(e->GetListenPort(), c.port);
    EXPECT_EQ(e->GetProcessId(), 0u);
    EXPECT_EQ(e->GetMainThreadId(), 0u);
    EXPECT_EQ(e->HasQxlSetting(), c.appId != nullptr);
    if (c.appId != nullptr) {
      const CQorvQxlSettingItem* qxl = e->GetQxlSettingItem();
      ASSERT_NE(qxl, nullptr);
      EXPECT_EQ(qxl->GetQxlAppStringId(), c.appId);
      EXPECT_EQ(qxl->GetQxlListenPort(), 0);
      EXPECT_FALSE(qxl->GetQxlAutoRun());
      EXPECT_EQ(qxl->GetQxlInterfaceUrl(), u"");
    } else {
      EXPECT_EQ(e->GetQxlSettingItem(), nullptr);
    }
    EXPECT_EQ(e->GetExeFileName(), c.program);
    EXPECT_EQ(e->GetTypeTitle(), c.title);  // no locale: the English key
    EXPECT_EQ(e->IsDbServer(), c.db);
    EXPECT_EQ(e->IsErpDbServer(), c.erp);
    EXPECT_EQ(e->IsWebServer(), c.web);
    EXPECT_EQ(e->IsQxlWebServer(), c.qxlWeb);
    EXPECT_EQ(e->HasDatabase(), c.hasDatabase);
    EXPECT_EQ(e->IsWebType(), c.webType);
    // GetServerTypeText gives back the same text that CreateServerEntry took, so the two map each
    // kind to and from its type text.
    EXPECT_EQ(GetServerTypeText(*e), FromUtf8(c.type));
    EXPECT_EQ(e->GetExeFilePath(), GetExeDir() + c.program);
    if (c.webType) {
      const auto& web = dynamic_cast<const _CRobotBaseWebProcessParamItem&>(*e);
      EXPECT_EQ(web.GetDynamicPageFolder(), u"/");
      EXPECT_TRUE(web.GetWriteWebLog());
      EXPECT_EQ(web.GetUserRootDir(), u"");
    }
  }
}

// The reader defaults differ from the constructor's: disabled, port 0, folder "", log off, no app
// id. ReadXml never falls back on construction values.
TEST(ServerEntryDefaults, AnElementWithOnlyItsTypeReadsTheReadersDefaults) {
  TestElement element("<server type=\"web_server\"/>");
  CRobotWebProcessParamItem web;
  ASSERT_TRUE(web.ReadXml(element.Element()));
  EXPECT_EQ(web.GetId(), -1);
  EXPECT_FALSE(web.GetEnabled());
  EXPECT_EQ(web.GetListenPort(), 0);
  EXPECT_EQ(web.GetDynamicPageFolder(), u"");
  EXPECT_FALSE(web.GetWriteWebLog());
  EXPECT_EQ(web.GetQxlAppStringId(), u"");  // the default app id is not kept either
  EXPECT_EQ(web.GetPassword(), u"");
}

TEST(ServerEntryDefaults, IdTextIsTheSignedDecimalId) {
  CRobotDbProcessParamItem e;
  // -9000000000 needs more than 32 bits, and negative ids must get their leading "-".
  for (int64_t id : {int64_t{-1}, int64_t{0}, int64_t{42}, int64_t{-9000000000LL}}) {
    e.SetId(id);
    EXPECT_EQ(e.GetIdText(), FromUtf8(std::to_string(id)));
  }
}

// GetMainText shows the database file for db_server and qxl_web_server, the database for
// erp_db_server, and the server address for web_server.
TEST(ServerEntryDefaults, MainTextByKind) {
  CRobotDbProcessParamItem db;
  db.SetDbFilename(u"a.rbtdb");
  CRobotErpDbProcessParamItem erp;
  erp.SetDbDatabase(u"erpdb");
  CRobotWebProcessParamItem web;
  web.SetServerAddr(u"h:1");
  CRobotQxlWebProcessParamItem qxl;
  qxl.SetDbFilename(u"q.qxldb");
  EXPECT_EQ(db.GetMainText(), u"a.rbtdb");
  EXPECT_EQ(erp.GetMainText(), u"erpdb");
  EXPECT_EQ(web.GetMainText(), u"h:1");
  EXPECT_EQ(qxl.GetMainText(), u"q.qxldb");
}

// SetProgramFilesDir points "{pf}" at a temporary folder holding one file, kb.rbtdb, so only paths
// that expand to it exist. At the end "{pf}" is set to "/opt".
TEST(ServerEntryDatabasePath, MacrosExpandAndTheResultSaysWhetherTheFileExists) {
  TestTempFolder folder;
  ASSERT_TRUE(folder.IsValid());
  WriteFileBytes(folder.Bytes("kb.rbtdb"), "x");
  SetProgramFilesDir(FromUtf8(folder.Path()));

  struct Case {
    std::function<std::unique_ptr<CRobotProcessParamItem>()> make;
    std::u16string path;
    bool result;
  };
  auto db = [](const std::u16string& name) {
    auto e = std::make_unique<CRobotDbProcessParamItem>();
    e->SetDbFilename(name);
    return e;
  };
  auto qxl = [](const std::u16string& name) {
    auto e = std::make_unique<CRobotQxlWebProcessParamItem>();
    e->SetDbFilename(name);
    return e;
  };
  auto erp = [](int32_t driver, const std::u16string& database) {
    auto e = std::make_unique<CRobotErpDbProcessParamItem>();
    e->SetDbDriverType(driver);
    e->SetDbDatabase(database);
    return e;
  };
  const std::u16string existing = folder.Text("kb.rbtdb");
  // "{appdir}" and a relative name both resolve into GetExeDir. "{PF}" matches like "{pf}", and
  // '\' becomes '/'. An empty qxl file gives "" and false. An ERP driver 1 database is a file and
  // is expanded, while drivers 2 and 3 return the database text unexpanded with true. A web entry
  // gives "" and true.
  const std::vector<Case> cases = {
      {[&] { return db(u"{appdir}missing.rbtdb"); }, GetExeDir() + u"missing.rbtdb", false},
      // A relative name lies in the program folder, as the server opens it.
      {[&] { return db(u"data/missing.rbtdb"); }, GetExeDir() + u"data/missing.rbtdb", false},
      {[&] { return db(u"{pf}/kb.rbtdb"); }, existing, true},
      {[&] { return db(u"{PF}\\kb.rbtdb"); }, existing, true},
      {[&] { return qxl(existing); }, existing, true},
      {[&] { return qxl(u""); }, u"", false},
      {[&] { return erp(1, u"{pf}/kb.rbtdb"); }, existing, true},
      {[&] { return erp(1, u"{pf}/none.db"); }, FromUtf8(folder.Path()) + u"/none.db", false},
      {[&] { return erp(2, u"{pf}/none"); }, u"{pf}/none", true},
      {[&] { return erp(3, u""); }, u"", true},
      {[] { return std::make_unique<CRobotWebProcessParamItem>(); }, u"", true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // Preset to "old", so every case must overwrite the path, including those that expect "".
    std::u16string path = u"old";
    EXPECT_EQ(cases[i].make()->GetDatabaseFilePath(path), cases[i].result);
    EXPECT_EQ(path, cases[i].path);
  }
  SetProgramFilesDir(u"/opt");
}

TEST(ServerEntryClone, CopiesEveryFieldAndTheStartedProgramAndIsIndependent) {
  for (const KindCase& c : Kinds()) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<CRobotProcessParamItem> original = c.make();
    // After attaching this handle, both the process id and the main-thread id read 424242, so
    // AttachStartedProcess takes both from the handle.
    auto process = std::make_shared<CQorvChildProcess>(424242, -1);
    original->AttachStartedProcess(process);
    std::unique_ptr<CRobotProcessParamItem> copy(original->Clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(GetServerTypeText(*copy), GetServerTypeText(*original));
    c.same(*original, *copy);
    EXPECT_EQ(copy->GetProcessId(), 424242u);
    EXPECT_EQ(copy->GetMainThreadId(), 424242u);
    // shared_ptr equality: the copy holds the same handle object as the original, not a new one.
    EXPECT_EQ(copy->GetStartedProcess(), process);

    // Changing the copy, including forgetting its program, must leave the original's port, process
    // id and host-locator username as they were; the copy holds its own settings.
    copy->SetListenPort(1);
    copy->AttachStartedProcess(nullptr);
    if (CQorvQxlSettingItem* qxl = copy->GetQxlSettingItem()) qxl->SetQxlUsername(u"changed");
    EXPECT_EQ(original->GetListenPort(), 8123);
    EXPECT_EQ(original->GetProcessId(), 424242u);
    if (const CQorvQxlSettingItem* qxl = original->GetQxlSettingItem()) {
      EXPECT_EQ(qxl->GetQxlUsername(), u"owner");
    }
  }
}

}  // namespace
