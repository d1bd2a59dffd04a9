// The database server's memory under large requests: the real
// TamselDbServer from the install tree, a number of connections logged in
// with one account, each sending requests of many MiB (random letters, which
// do not pack small) a few connections at a time. Printed for an account
// without the articles purview (whose large requests the server refuses)
// and one with it (whose requests are answered): the server's resident size
// with the connections logged in and idle (the yardstick, from the same
// run), its resident size once every request is done, its peak, and the
// ratio of the resident size after to the yardstick.
//
//   build/bench/bench/dbserver_memory_bench [connections, default 40]
//                                           [MiB per request, default 30]
//                                           ["elements": the letters in
//                                            many small elements]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbserver/commands/db_server_process.h"
#include "serverlist/db_commands.h"

namespace {

struct Figures {
  double idleMiB = 0;
  double afterMiB = 0;
  double peakMiB = 0;
  int answered = 0;
  int refused = 0;
  bool started = false;
};

// "test_alive" with the filler as one attribute or, split in pieces of 32
// letters, as the attributes of that many child elements.
bool g_elements = false;
bool LargeRequest(CQorvTinyXmlDoc& request, const std::u16string& filler) {
  tinyxml2::XMLElement* root = nullptr;
  std::u16string message;
  if (!CQorvSocketXmlClient::NewRequest(request, u"test_alive", root, message)) {
    return false;
  }
  if (!g_elements) {
    XmlSetAttr(root, u"filler", filler);
    return true;
  }
  for (size_t at = 0; at < filler.size(); at += 32) {
    tinyxml2::XMLElement* child = nullptr;
    if (!XmlAddChild(root, u"item", child) || child == nullptr) {
      return false;
    }
    XmlSetAttr(child, u"v", filler.substr(at, 32));
  }
  return true;
}

Figures Run(const std::u16string& account, const std::u16string& password, int connections,
            const std::u16string& filler) {
  Figures figures;
  DbServerTest::ServerProcess server;
  server.WriteServers();
  std::u16string error;
  if (!server.MakeKnowledgeBase(error) || !server.Start()) {
    std::fprintf(stderr, "The database server did not start: %s%s\n", ToUtf8(error).c_str(),
                 server.ErrorOutput().c_str());
    return figures;
  }
  figures.started = true;
  std::vector<std::unique_ptr<CRobotSocketClient>> clients;
  for (int i = 0; i < connections; ++i) {
    clients.push_back(std::make_unique<CRobotSocketClient>());
    clients.back()->SetServerAddress(server.Address());
    clients.back()->SetUserName(account);
    clients.back()->SetPassword(DbServerTest::Digest(password));
    CQorvArray<int64_t> ids;
    std::u16string message;
    clients.back()->GetLastTalkIds(1, 1, ids, message);  // logs in
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  figures.idleMiB = DbServerTest::ProcessStatusMiB(server.Pid(), "VmRSS");

  // A few connections at a time, so the peak stays modest; each on its own
  // connection (and so its own thread on the server).
  constexpr int kAtOnce = 8;
  for (int first = 0; first < connections; first += kAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> answered(kAtOnce, 0);
    for (int i = first; i < std::min(connections, first + kAtOnce); ++i) {
      threads.emplace_back([&, i] {
        CQorvTinyXmlDoc request;
        CQorvTinyXmlDoc response;
        std::u16string message;
        answered[i - first] = LargeRequest(request, filler) &&
                              clients[i]->EnsureConnected(message) &&
                              clients[i]->Exchange(request, response, 60000, 60000, true, message);
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    for (int i = first; i < std::min(connections, first + kAtOnce); ++i) {
      (answered[i - first] ? figures.answered : figures.refused) += 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  figures.afterMiB = DbServerTest::ProcessStatusMiB(server.Pid(), "VmRSS");
  figures.peakMiB = DbServerTest::ProcessStatusMiB(server.Pid(), "VmHWM");
  for (auto& client : clients) {
    client->Shutdown();
  }
  server.Stop();
  return figures;
}

void Print(const char* name, int connections, int mib, const Figures& f) {
  if (!f.started) {
    std::printf("%-34s failed to start\n", name);
    return;
  }
  std::printf(
      "%-34s %d x %d MiB: answered %d, refused %d | RSS idle (yardstick) %7.1f MiB, after "
      "%7.1f MiB, peak %7.1f MiB | after/idle ratio %.2f\n",
      name, connections, mib, f.answered, f.refused, f.idleMiB, f.afterMiB, f.peakMiB,
      f.idleMiB > 0 ? f.afterMiB / f.idleMiB : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  const int mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  g_elements = argc > 3 && std::string(argv[3]) == "elements";
  std::u16string error;
  if (!DbServerTest::LoadLibraries(error)) {
    std::fprintf(stderr, "%s\n", ToUtf8(error).c_str());
    return 1;
  }
  // The filler of each request: random letters.
  std::string text;
  text.reserve(static_cast<size_t>(mib) << 20);
  uint32_t seed = 12345;
  while (text.size() < (static_cast<size_t>(mib) << 20)) {
    seed = seed * 1103515245 + 12345;
    text.push_back(static_cast<char>('a' + (seed >> 16) % 26));
  }
  const std::u16string filler = FromUtf8(text);

  std::printf("TamselDbServer, %d connections each sending one request of %d MiB%s\n",
              connections, mib, g_elements ? " in elements of 32 letters" : "");
  Print("account without the articles purview", connections, mib,
        Run(u"plain", u"plain-pass", connections, filler));
  Print("account with the articles purview", connections, mib,
        Run(u"admin", u"admin-pass", connections, filler));
  return 0;
}
