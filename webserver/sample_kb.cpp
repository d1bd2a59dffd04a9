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
//       writes the sample's two entries of the server list: the database
//       server (its knowledge base "{appdir}SampleKb.rbtdb") and the web
//       server that logs in to it as "tamselweb" (its digest kept
//       scrambled). A new list holds those two; in a list that exists (a
//       knowledge base made again) the sample's entries are set again and
//       every other entry stays as it is;
//   TamselSampleKb ports <Servers.xml> <database port> <web port>
//       moves the sample's servers to other ports: the listen ports of the
//       sample's database and web server entries, and the port of that web
//       server's database address when it points at the sample's database
//       server on this machine; every other entry, and the knowledge base,
//       stay as they are;
//   TamselSampleKb sample-ports <Servers.xml>
//       prints the listen ports of the sample's database and web server
//       entries, in that order.
//
// The sample's entries carry the attribute sample="db" and sample="web"
// (kept through the manager's saves like any attribute it does not know).
// A list written before the attribute existed has none: there the sample's
// entries are the first database server of "{appdir}SampleKb.rbtdb" and
// the first web server that logs in as "tamselweb", and a rewrite marks
// them.
//
// Passwords are given as password digests, never as typed text. Run from
// the program folder (server/bin), so the libraries are found in ../dlls.
#include <arpa/inet.h>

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
#include "serverlist/host_locator.h"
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

// The attribute that marks the sample's entries, and its two values.
constexpr char kSampleAttribute[] = "sample";
constexpr char kSampleDb[] = "db";
constexpr char kSampleWeb[] = "web";
constexpr char16_t kSampleKbFile[] = u"{appdir}SampleKb.rbtdb";
constexpr char16_t kSampleWebAccount[] = u"tamselweb";

const std::string* SampleMark(const CRobotProcessParamItem& entry) {
  for (const auto& [name, value] : entry.GetOtherAttributes()) {
    if (name == kSampleAttribute) {
      return &value;
    }
  }
  return nullptr;
}

void SetSampleMark(CRobotProcessParamItem& entry, const char* role) {
  CRobotProcessParamItem::OtherAttributes attributes = entry.GetOtherAttributes();
  for (auto& [name, value] : attributes) {
    if (name == kSampleAttribute) {
      value = role;
      entry.SetOtherAttributes(std::move(attributes));
      return;
    }
  }
  attributes.emplace_back(kSampleAttribute, role);
  entry.SetOtherAttributes(std::move(attributes));
}

// The entries this tree's sample made (either may be null).
struct SampleEntries {
  CRobotDbProcessParamItem* db = nullptr;
  CRobotWebProcessParamItem* web = nullptr;
};

SampleEntries FindSampleEntries(const CRobotServerList& list) {
  bool marked = false;
  for (int32_t i = 0; i < list.Count() && !marked; ++i) {
    marked = SampleMark(*list.Get(i)) != nullptr;
  }
  SampleEntries found;
  for (int32_t i = 0; i < list.Count(); ++i) {
    CRobotProcessParamItem* entry = list.Get(i);
    const std::string* mark = SampleMark(*entry);
    if (auto* db = dynamic_cast<CRobotDbProcessParamItem*>(entry); db != nullptr && !found.db) {
      if (marked ? mark != nullptr && *mark == kSampleDb : db->GetDbFilename() == kSampleKbFile) {
        found.db = db;
      }
    } else if (auto* web = dynamic_cast<CRobotWebProcessParamItem*>(entry);
               web != nullptr && !found.web) {
      if (marked ? mark != nullptr && *mark == kSampleWeb
                 : web->GetUsername() == kSampleWebAccount) {
        found.web = web;
      }
    }
  }
  return found;
}

// Whether a database address names the port on this machine: a plain
// address (not a host-locator one) "host:port" whose host is "localhost"
// or a loopback IPv4 address and whose port is the number given.
bool PointsAtLocalPort(const std::u16string& address, int32_t port) {
  if (IsQxlAddress(address)) {
    return false;
  }
  const size_t colon = address.find(u':');
  if (colon == std::u16string::npos ||
      address.substr(colon + 1) != FromUtf8(std::to_string(port))) {
    return false;
  }
  std::u16string name = address.substr(0, colon);
  CQorvStrings::LowerCaseAscii(name);
  const std::string host = ToUtf8(name);
  in_addr ip{};
  return host == "localhost" ||
         (inet_pton(AF_INET, host.c_str(), &ip) == 1 && (ntohl(ip.s_addr) >> 24) == 127);
}

bool ValidPorts(int32_t dbPort, int32_t webPort) {
  return dbPort >= 1 && dbPort <= 65535 && webPort >= 1 && webPort <= 65535 && dbPort != webPort;
}

// Refuses a port that another enabled entry of the list listens on: both
// servers could not start.
bool PortsFree(const CRobotServerList& list, const SampleEntries& sample, int32_t dbPort,
               int32_t webPort) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    const CRobotProcessParamItem* entry = list.Get(i);
    if (entry == sample.db || entry == sample.web || !entry->GetEnabled()) {
      continue;
    }
    const int32_t port = entry->GetListenPort();
    if ((sample.db != nullptr && port == dbPort) || (sample.web != nullptr && port == webPort)) {
      Fail("choosing the ports", u"port " + FromUtf8(std::to_string(port)) +
                                     u" is the listen port of entry " +
                                     FromUtf8(std::to_string(i + 1)) + u" (" +
                                     GetServerTypeText(*entry) + u") of the list");
      return false;
    }
  }
  return true;
}

// The other web servers that still connect to the sample's database server
// at its old port: said, not changed (they are not the sample's).
void TellWhoStillPointsAt(const CRobotServerList& list, const SampleEntries& sample,
                          int32_t oldDbPort) {
  for (int32_t i = 0; i < list.Count(); ++i) {
    const auto* web = dynamic_cast<const CRobotWebProcessParamItem*>(list.Get(i));
    if (web != nullptr && web != sample.web && PointsAtLocalPort(web->GetServerAddr(), oldDbPort)) {
      std::fprintf(stderr,
                   "TamselSampleKb: entry %d of the list (a web server on port %d) still connects "
                   "to %s, the database server's old port; it is not the sample's, so it was "
                   "left as it is.\n",
                   i + 1, web->GetListenPort(), ToUtf8(web->GetServerAddr()).c_str());
    }
  }
}

int Servers(const std::u16string& path, int32_t dbPort, int32_t webPort,
            const std::u16string& webDigest) {
  if (!ValidPorts(dbPort, webPort)) {
    return Fail("writing the server list",
                u"the ports must be two different numbers from 1 to 65535");
  }
  CRobotServerList list;
  if (CheckFileExists(path) && !list.LoadFromFile(path)) {
    return Fail("reading " + ToUtf8(path), u"cannot read the list");
  }
  SampleEntries sample = FindSampleEntries(list);
  if (sample.db == nullptr) {
    sample.db = dynamic_cast<CRobotDbProcessParamItem*>(CreateServerEntry(u"db_server"));
    if (sample.db == nullptr || !list.Add(sample.db)) {
      delete sample.db;
      return Fail("making the server entries", u"out of memory");
    }
  }
  if (sample.web == nullptr) {
    sample.web = dynamic_cast<CRobotWebProcessParamItem*>(CreateServerEntry(u"web_server"));
    if (sample.web == nullptr || !list.Add(sample.web)) {
      delete sample.web;
      return Fail("making the server entries", u"out of memory");
    }
    sample.web->SetWriteWebLog(true);
  }
  if (!PortsFree(list, sample, dbPort, webPort)) {
    return 1;
  }
  sample.db->SetListenPort(dbPort);
  sample.db->SetDbFilename(kSampleKbFile);
  SetSampleMark(*sample.db, kSampleDb);
  sample.web->SetListenPort(webPort);
  sample.web->SetServerAddr(u"127.0.0.1:" + FromUtf8(std::to_string(dbPort)));
  sample.web->SetUsername(kSampleWebAccount);
  sample.web->SetPassword(webDigest);
  SetSampleMark(*sample.web, kSampleWeb);
  return list.SaveToFile(path) ? 0 : Fail("writing " + ToUtf8(path), u"cannot save the list");
}

int Ports(const std::u16string& path, int32_t dbPort, int32_t webPort) {
  if (!ValidPorts(dbPort, webPort)) {
    return Fail("moving the servers", u"the ports must be two different numbers from 1 to 65535");
  }
  CRobotServerList list;
  if (!list.LoadFromFile(path)) {
    return Fail("reading " + ToUtf8(path), u"cannot read the list");
  }
  const SampleEntries sample = FindSampleEntries(list);
  if (sample.db == nullptr && sample.web == nullptr) {
    return Fail("moving the servers",
                u"the list has no database or web server that the sample made");
  }
  if (!PortsFree(list, sample, dbPort, webPort)) {
    return 1;
  }
  if (sample.db != nullptr) {
    const int32_t oldDbPort = sample.db->GetListenPort();
    sample.db->SetListenPort(dbPort);
    SetSampleMark(*sample.db, kSampleDb);
    if (sample.web != nullptr && PointsAtLocalPort(sample.web->GetServerAddr(), oldDbPort)) {
      // The database address keeps its host; only its port follows.
      const std::u16string& address = sample.web->GetServerAddr();
      sample.web->SetServerAddr(address.substr(0, address.find(u':') + 1) +
                                FromUtf8(std::to_string(dbPort)));
    }
    if (oldDbPort != dbPort) {
      TellWhoStillPointsAt(list, sample, oldDbPort);
    }
  }
  if (sample.web != nullptr) {
    sample.web->SetListenPort(webPort);
    SetSampleMark(*sample.web, kSampleWeb);
  }
  return list.SaveToFile(path) ? 0 : Fail("writing " + ToUtf8(path), u"cannot save the list");
}

int SamplePorts(const std::u16string& path) {
  CRobotServerList list;
  if (!list.LoadFromFile(path)) {
    return Fail("reading " + ToUtf8(path), u"cannot read the list");
  }
  const SampleEntries sample = FindSampleEntries(list);
  if (sample.db == nullptr || sample.web == nullptr) {
    return Fail("reading " + ToUtf8(path), sample.db == nullptr
                                               ? u"the list has no database server of the sample"
                                               : u"the list has no web server of the sample");
  }
  std::printf("%d %d\n", sample.db->GetListenPort(), sample.web->GetListenPort());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 6) {
    std::fprintf(stderr,
                 "usage: TamselSampleKb create <knowledge base> <admin digest> <web digest>\n"
                 "       TamselSampleKb fill <address> <admin digest> <answers file>\n"
                 "       TamselSampleKb servers <Servers.xml> <db port> <web port> <web digest>\n"
                 "       TamselSampleKb ports <Servers.xml> <db port> <web port>\n"
                 "       TamselSampleKb sample-ports <Servers.xml>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::u16string a = FromUtf8(argv[2]);
  const std::u16string b = argc > 3 ? FromUtf8(argv[3]) : std::u16string();
  const std::u16string c = argc > 4 ? FromUtf8(argv[4]) : std::u16string();
  QorvLocaleStart();
  QorvDllKnlStart();
  QorvDllNetClientStart();
  std::u16string error;
  int code = 0;
  if (!g_QorvDllKnl->LoadByName(kQorvKnlFileName, error, GetExeDir() + u"../dlls/") ||
      !g_QorvDllNetClient->LoadByName(kQorvNetClientFileName, error, GetExeDir() + u"../dlls/")) {
    code = Fail("loading the libraries", error);
  } else if (mode == "create" && argc == 5) {
    code = Create(a, b, c);
  } else if (mode == "fill" && argc == 5) {
    code = Fill(a, b, c);
  } else if (mode == "ports" && argc == 5) {
    code = Ports(a, CQorvStrings::StringToInt(b), CQorvStrings::StringToInt(c));
  } else if (mode == "sample-ports" && argc == 3) {
    code = SamplePorts(a);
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
