// The fair client-server yardstick of a question: a small loopback server
// that answers each question with one request and one reply, doing with
// SQLite FTS5 what answer_yardstick.h describes (the capped top 10, the
// listed articles read, the answer's row chosen and stored as a talk with
// the talks' indexes through one writer connection, synchronous FULL,
// group commit). The floor any client-server design pays for a question:
// a blocking thread a connection, no session, no packing, no cipher, no
// XML.
//
//   fts5_answer_server <yardstick file>
// prints "port <n>" once it listens on 127.0.0.1 (a free port), then
// serves until it is ended (SIGTERM).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

#include "bench/answer_yardstick.h"

namespace {

using namespace AnswerYardstick;

void Serve(int fd, const std::string& file, const std::unordered_set<std::string>* capped, Writer* writer) {
  Reader reader;
  const bool open = reader.Open(file, capped);
  std::string request;
  std::string reply;
  Answer answer;
  while (Wire::ReceiveMessage(fd, request)) {
    size_t at = 1;
    int64_t from = 0;
    int64_t to = 0;
    reply.clear();
    if (!open || request.empty() || !Wire::GetValue(request, at, from) || !Wire::GetValue(request, at, to)) {
      reply = open ? "Ebad request" : "Ethe yardstick's file cannot be read";
    } else if (request[0] == 'S') {
      const std::string question = request.substr(at);
      if (!reader.Search(question, answer)) {
        reply = "Ethe search failed";
      } else {
        reply += 'S';
        Wire::PutValue(reply, static_cast<uint32_t>(answer.listed.size()));
        for (const Listed& listed : answer.listed) {
          Wire::PutValue(reply, listed.rowid);
          Wire::PutValue(reply, listed.score);
          Wire::PutText(reply, listed.title);
          Wire::PutText(reply, listed.body);
        }
      }
    } else if (request[0] == 'A') {
      const std::string question = request.substr(at);
      int64_t id = -1;
      if (!reader.Ask(question, answer) || !writer->Store(answer, from, to, id)) {
        reply = "Ethe question was not answered";
      } else {
        reply += 'A';
        Wire::PutValue(reply, id);
        Wire::PutValue(reply, static_cast<int32_t>(answer.type));
        Wire::PutValue(reply, answer.best());
      }
    } else {
      reply = "Eunknown request";
    }
    if (!Wire::SendMessage(fd, reply)) {
      break;
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "fts5_answer_server <yardstick file>\n");
    return 2;
  }
  const std::string file = argv[1];
  // Threads with connections of their own: no per-connection locks and no
  // memory statistics (each allocation would take a process-wide lock), set
  // before the first connection.
  Fts5Yardstick library;
  constexpr int kConfigMultiThread = 2;
  constexpr int kConfigMemStatus = 9;
  if (!library.Configure(kConfigMultiThread) || !library.Configure(kConfigMemStatus, 0)) {
    std::fprintf(stderr, "fts5_answer_server: the library's thread settings were not taken\n");
  }
  Writer writer;
  Reader first;
  if (!writer.Open(TalksFile(file)) || !first.Open(file)) {
    std::fprintf(stderr, "fts5_answer_server: %s cannot be opened\n", file.c_str());
    return 1;
  }
  const std::unordered_set<std::string> capped = first.Capped();
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1024) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("fts5_answer_server");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::thread(Serve, fd, file, &capped, &writer).detach();
  }
}
