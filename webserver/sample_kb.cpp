// TamselSampleKb: makes the sample knowledge base that ./run.sh starts the
// site with. Two steps, because the articles go in through the running
// database server (so its engine indexes them as it indexes any upload):
//
//   TamselSampleKb create <knowledge base> <admin digest> <web account digest>
//       a new knowledge-base file with the administrator "admin", the web
//       server's own account "tamselweb" (it acts for every visitor, so it
//       holds every purview) and the robot "robby";
//   TamselSampleKb fill <address> <admin digest> <question-and-answer file>
//       logs in as "admin", stores the site options (name, default robot)
//       and uploads the question-and-answer file;
//   TamselSampleKb servers <Servers.xml> <database port> <web port> <web digest>
//       writes the server list: the database server (entry 1, its knowledge
//       base "{appdir}SampleKb.rbtdb") and the web server (entry 2) that
//       logs in to it as "tamselweb" (its digest kept scrambled);
//   TamselSampleKb ports <Servers.xml> <database port> <web port>
//       moves the servers of an existing list to other ports: the database
//       server's and the web server's listen ports, and the port of the
//       database address the web server connects to; everything else of
//       the list, and the knowledge base, stay as they are.
//
// Passwords are given as password digests, never as typed text. Run from
// the program folder (server/bin), so the libraries are found in ../dlls.
#include <cstdio>
#include <random>
#include <string>

#include "dbserver/storage/robot_additions.h"
#include "dbserver/storage/robot_db.h"
#include "dbserver/storage/sqlite_api.h"
#include "foundation/dll_interface.h"
#include "foundation/dll_knl.h"
#include "foundation/dll_netclient.h"
#include "foundation/files.h"
#include "foundation/locale.h"
#include "foundation/stream.h"
#include "foundation/strings.h"
#include "serverlist/db_commands.h"
#include "serverlist/server_list.h"

namespace {

int Fail(const std::string& what, const std::u16string& why) {
  std::fprintf(stderr, "TamselSampleKb: %s: %s\n", what.c_str(), ToUtf8(why).c_str());
  return 1;
}

bool AddUser(CRobotDB& db, const std::u16string& name, const std::u16string& nickname,
             const std::u16string& digest, const std::u16string& purviews,
             const std::u16string& remark, std::u16string& err) {
  CUserItem user;
  user.SetUsername(name);
  user.SetNickname(nickname);
  user.SetPassword(digest);
  user.SetStringPurviews(purviews);
  user.SetRemark(remark);
  return db.AddUser(true, user, err);
}

int Create(const std::u16string& file, const std::u16string& adminDigest,
           const std::u16string& webDigest) {
  std::u16string err;
  if (!LoadSqliteDll(GetExeDir() + u"../dlls/", err)) {
    return Fail("loading SQLite", err);
  }
  CRobotDB db;
  if (!db.Open(file, u"", 2, true, err)) {
    return Fail("creating " + ToUtf8(file), err);
  }
  CUserItem admin;
  GrantAdminPurviews(admin);
  const std::u16string all = admin.GetStringPurviews();
  // Nobody logs in as the robot: its password is the digest of 128 random
  // bits that are thrown away.
  std::random_device random;
  std::u16string secret;
  for (int i = 0; i < 4; ++i) {
    secret += FromUtf8(std::to_string(random()));
  }
  const bool ok =
      AddUser(db, u"admin", u"Administrator", adminDigest, all, u"", err) &&
      AddUser(db, u"tamselweb", u"Web server", webDigest, all, u"", err) &&
      AddUser(db, u"robby", u"Robby", FromUtf8(g_QorvDllKnl->PasswordDigest(secret)),
              u"$RBT;", u"I answer questions about using this site. 我可以回答关于本站使用的问题。",
              err);
  std::u16string closeErr;
  db.Close(closeErr);
  return ok ? 0 : Fail("adding the accounts", err);
}

int Fill(const std::u16string& address, const std::u16string& adminDigest,
         const std::u16string& answersFile) {
  CRobotSocketClient client;
  client.SetServerAddress(address);
  client.SetUserName(u"admin");
  client.SetPassword(adminDigest);
  std::u16string message;
  COptionItem options;
  if (!client.GetOption(options, message)) {
    return Fail("reading the site options", message);
  }
  options.SetName(u"Tamsel");
  options.SetCompanyName(u"Tamsel question answering");
  options.SetDefaultRobot(u"robby");
  if (!client.SetOption(options, message)) {
    return Fail("storing the site options", message);
  }
  CQorvStream file;
  if (!file.LoadFromFile(answersFile)) {
    return Fail("reading " + ToUtf8(answersFile), u"cannot read the file");
  }
  int32_t sum = 0;
  int32_t uploaded = 0;
  int32_t duplicated = 0;
  if (!client.UploadArticles(file, -1, -1, sum, uploaded, duplicated, message)) {
    return Fail("uploading the articles", message);
  }
  std::printf("Sample articles: %d read, %d stored, %d already there.\n", sum, uploaded,
              duplicated);
  return 0;
}

int Servers(const std::u16string& path, int32_t dbPort, int32_t webPort,
            const std::u16string& webDigest) {
  CRobotServerList list;
  auto* db = dynamic_cast<CRobotDbProcessParamItem*>(CreateServerEntry(u"db_server"));
  auto* web = dynamic_cast<CRobotWebProcessParamItem*>(CreateServerEntry(u"web_server"));
  if (db == nullptr || web == nullptr) {
    delete db;
    delete web;
    return Fail("making the server entries", u"out of memory");
  }
  db->SetListenPort(dbPort);
  db->SetDbFilename(u"{appdir}SampleKb.rbtdb");
  list.Add(db);
  web->SetListenPort(webPort);
  web->SetServerAddr(u"127.0.0.1:" + FromUtf8(std::to_string(dbPort)));
  web->SetUsername(u"tamselweb");
  web->SetPassword(webDigest);
  web->SetWriteWebLog(true);
  list.Add(web);
  return list.SaveToFile(path) ? 0 : Fail("writing " + ToUtf8(path), u"cannot save the list");
}

int Ports(const std::u16string& path, int32_t dbPort, int32_t webPort) {
  if (dbPort < 1 || dbPort > 65535 || webPort < 1 || webPort > 65535 || dbPort == webPort) {
    return Fail("moving the servers", u"the ports must be two different numbers from 1 to 65535");
  }
  CRobotServerList list;
  if (!list.LoadFromFile(path)) {
    return Fail("reading " + ToUtf8(path), u"cannot read the list");
  }
  int32_t moved = 0;
  for (int32_t i = 0; i < list.Count(); ++i) {
    CRobotProcessParamItem* entry = list.Get(i);
    const std::u16string type = GetServerTypeText(*entry);
    if (type == u"db_server") {
      entry->SetListenPort(dbPort);
      ++moved;
    } else if (auto* web = dynamic_cast<CRobotWebProcessParamItem*>(entry)) {
      web->SetListenPort(webPort);
      // The database address keeps its host; only its port follows.
      const std::u16string address = web->GetServerAddr();
      const size_t colon = address.rfind(u':');
      const std::u16string host =
          colon == std::u16string::npos ? address : address.substr(0, colon);
      web->SetServerAddr((host.empty() ? std::u16string(u"127.0.0.1") : host) + u":" +
                         FromUtf8(std::to_string(dbPort)));
      ++moved;
    }
  }
  if (moved == 0) {
    return Fail("moving the servers", u"the list has no database or web server");
  }
  return list.SaveToFile(path) ? 0 : Fail("writing " + ToUtf8(path), u"cannot save the list");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr,
                 "usage: TamselSampleKb create <knowledge base> <admin digest> <web digest>\n"
                 "       TamselSampleKb fill <address> <admin digest> <answers file>\n"
                 "       TamselSampleKb servers <Servers.xml> <db port> <web port> <web digest>\n"
                 "       TamselSampleKb ports <Servers.xml> <db port> <web port>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::u16string a = FromUtf8(argv[2]);
  const std::u16string b = FromUtf8(argv[3]);
  const std::u16string c = FromUtf8(argv[4]);
  QorvLocaleStart();
  QorvDllKnlStart();
  QorvDllNetClientStart();
  std::u16string error;
  int code = 0;
  if (!g_QorvDllKnl->LoadByName(kQorvKnlFileName, error, GetExeDir() + u"../dlls/") ||
      !g_QorvDllNetClient->LoadByName(kQorvNetClientFileName, error, GetExeDir() + u"../dlls/")) {
    code = Fail("loading the libraries", error);
  } else if (mode == "create") {
    code = Create(a, b, c);
  } else if (mode == "fill") {
    code = Fill(a, b, c);
  } else if (mode == "ports" && argc == 5) {
    code = Ports(a, CQorvStrings::StringToInt(b), CQorvStrings::StringToInt(c));
  } else if (mode == "servers" && argc == 6) {
    code = Servers(a, CQorvStrings::StringToInt(b), CQorvStrings::StringToInt(c),
                   FromUtf8(argv[5]));
  } else {
    code = Fail("unknown step", FromUtf8(mode));
  }
  QorvDllNetClientEnd();
  QorvDllKnlEnd();
  QorvLocaleEnd();
  return code;
}
