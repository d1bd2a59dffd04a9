// The socket-XML protocol's own processor time a question, on each side,
// without the network, the engine or the disk, beside the same steps of the
// client-server yardstick (fts5_answer_server's request and reply, see
// answer_yardstick.h), the sides taking turns by pairs of iterations:
//   BM_ClientAsk     the client's side of a question: the landed
//       CRobotSocketClient::AskAndWriteAnswers, its request built, printed,
//       packed and framed, the server's answer (as the server packed it)
//       taken from its frame, unpacked, parsed and read; beside the
//       yardstick client's request built and framed and its reply read.
//   BM_ServerAsk     the database server's side: a request of the landed
//       client taken from its frame by the command server
//       (CRobotDBSocketServer, the real dispatcher, session and limits),
//       unpacked, parsed, its arguments read as the command reads them,
//       the answer built, printed, packed and framed; beside the yardstick
//       server's request read and its reply built and framed.
//   BM_ClientSearch, BM_ServerSearch  the same for "search_articles" (the
//       first page of 10 articles of about 2 KB, half English, half
//       Chinese, each written and read as records), beside the yardstick's
//       search, whose reply carries the same ten titles and texts.
// What the TCP libraries do in user space with a record (the frame's head
// built and its parts gathered; a frame's body parsed into the record) is
// done here on memory; the system calls and wake-ups are socket_bench's,
// the engine's work answer_bench's. The command's own work (the search,
// the answer's choice, the stored talk) is left out: the server's handler
// reads the arguments "search_favoriate_articles_and_write_to_talk" and
// "search_articles" read and writes the answer they write.
//
// The argument is the megabytes walked before each side's step (outside
// the time): 0 runs every step on warm caches; 4 leaves the step its code
// and data out of the processor's first two caches, 32 out of all of them,
// as a question finds them that comes after the process slept through the
// other side's work on a busy machine.
//
// `protocol_bench --count <step> <n>` runs one step n times and nothing
// else, for counting instructions:
//   valgrind --tool=callgrind --toggle-collect='*CountedStep*'
//       protocol_bench --count client_ask 2000
// steps: client_ask, server_ask, client_search, server_search and each
// with "yardstick_" before it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/answer_yardstick.h"
#include "bench/bench_cache_walk.h"
#include "bench/bench_turns.h"
#include "dbserver/commands/db_socket_server.h"
#include "dbserver/engine/robot_lib.h"
#include "serverlist/db_commands.h"
#include "serverlist/records.h"
#include "serverlist/socket_xml_test_server.h"
#include "support/socket/socket_stream.h"
#include "support/socket/socket_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace Wire = AnswerYardstick::Wire;

// ---------------------------------------------------------------------------
// The wire: frame bodies handed from one side to the other in memory.

std::string g_toServer;  // the body of the last frame the client wrote
std::string g_toClient;  // the body of the frame the client reads next
// While set, a frame the client writes is served at once (the server's
// OnReceive), so that its answer is there for the client's read.
std::function<void()> g_serveNow;

bool PutFrame(const CQorvSocketStream& record, std::string& body) {
  QorvSocketStreamFrameHead head;
  if (!BuildSocketStreamFrameHead(record, head)) {
    return false;
  }
  const uint32_t length2 = record.data2Length;
  body.clear();
  body.append(reinterpret_cast<const char*>(&head) + sizeof head.size, sizeof head - sizeof head.size);
  body.append(reinterpret_cast<const char*>(record.data1), record.data1Length);
  body.append(reinterpret_cast<const char*>(&length2), sizeof length2);
  body.append(reinterpret_cast<const char*>(record.data2), length2);
  return true;
}

bool TakeFrame(CQorvSocketStream& record, const std::string& body, int32_t maxLength) {
  if (body.empty() || (maxLength > 0 && body.size() > static_cast<size_t>(maxLength))) {
    return false;
  }
  return ParseFrame(record, reinterpret_cast<const uint8_t*>(body.data()), static_cast<uint32_t>(body.size()));
}

// The client library's entry points the exchange uses.
int32_t ClientConnect(const char*, int32_t, int32_t*) { return 1; }
int32_t ClientConnected(int32_t) { return 1; }
int32_t ClientDisconnect(int32_t) { return 1; }
int32_t ClientIsTimeout(int32_t) { return 0; }
int32_t ClientKeepAlive(int32_t, int32_t) { return 1; }
void NoFlush(int32_t) {}
int32_t ClientWrite(int32_t, CQorvSocketStream* record, int32_t*, int32_t) {
  if (!PutFrame(*record, g_toServer)) {
    return 0;
  }
  if (g_serveNow) {
    g_serveNow();
  }
  return 1;
}
int32_t ClientRead(int32_t, CQorvSocketStream* record, int32_t maxLength, int32_t*, int32_t) {
  return TakeFrame(*record, g_toClient, maxLength) ? 1 : 0;
}

// The server library's.
int g_closed = 0;
int32_t ServerRead(int32_t, CQorvSocketStream* record, int32_t maxLength, int32_t*, int32_t) {
  return TakeFrame(*record, g_toServer, maxLength) ? 1 : 0;
}
int32_t ServerWrite(int32_t, CQorvSocketStream* record, int32_t*, int32_t) {
  return PutFrame(*record, g_toClient) ? 1 : 0;
}
int32_t ServerDisconnect(int32_t) {
  ++g_closed;
  return 1;
}
int32_t ServerLoggedIn(int32_t, int32_t) { return 1; }

// ---------------------------------------------------------------------------
// The texts

const char16_t* const kQuestionWords[] = {
    u"password", u"reset", u"account", u"robot", u"article", u"question", u"answer", u"login",
    u"register", u"upload", u"search", u"visitor", u"server", u"page", u"talk", u"knowledge",
    u"密码", u"重置", u"账户", u"机器人", u"文章", u"问题", u"回答", u"登录", u"注册", u"上传",
    u"搜索", u"访客", u"服务器", u"页面", u"对话", u"知识"};
constexpr size_t kWordCount = sizeof kQuestionWords / sizeof kQuestionWords[0];

// 64 questions of two to four words, half English, half Chinese.
std::vector<std::u16string> MakeQuestions() {
  std::vector<std::u16string> questions;
  for (size_t i = 0; i < 64; ++i) {
    const size_t half = (i % 2) * (kWordCount / 2);
    const size_t words = 2 + i % 3;
    std::u16string text;
    for (size_t w = 0; w < words; ++w) {
      if (!text.empty() && half == 0) {
        text += u' ';
      }
      text += kQuestionWords[half + (i * 7 + w * 5) % (kWordCount / 2)];
    }
    questions.push_back(text);
  }
  return questions;
}

// Ten articles of about 2 KB each, half English, half Chinese.
std::vector<std::unique_ptr<CArticleItem>> MakeArticles() {
  std::vector<std::unique_ptr<CArticleItem>> articles;
  for (int i = 0; i < 10; ++i) {
    auto article = std::make_unique<CArticleItem>();
    const size_t half = (i % 2) * (kWordCount / 2);
    std::u16string title;
    std::u16string content;
    for (size_t w = 0; w < 4; ++w) {
      title += kQuestionWords[half + (i * 3 + w) % (kWordCount / 2)];
      title += half == 0 ? u" " : u"";
    }
    title += u"q" + FromUtf8(std::to_string(1000 + i));
    while (ToUtf8(content).size() < 2000) {
      content += kQuestionWords[half + (content.size() * 13 + i) % (kWordCount / 2)];
      content += half == 0 ? u" " : u"，";
    }
    article->SetId(1000 + i);
    article->SetParentId(7);
    article->SetUserId(1);
    article->SetTitle(title);
    article->SetContent(content);
    article->SetCreated(46012.5 + i / 7.0);
    article->SetLastUpdateTime(46013.25 + i / 3.0);
    article->SetAttributes(8);
    article->SetScore(12.5 - i * 0.75);
    article->SetLanguages(half == 0 ? 1 : 2);
    article->SetContentType(0);
    article->SetSortNum(i);
    articles.push_back(std::move(article));
  }
  return articles;
}

// ---------------------------------------------------------------------------
// The database server's side: the landed dispatcher with the two commands'
// reading and writing in place of the engine.

std::vector<std::unique_ptr<CArticleItem>>* g_articles = nullptr;

class BenchServer : public CRobotDBSocketServer {
public:
  bool OnCommand(CQorvServerSocketData& session, const tinyxml2::XMLElement* request,
                 const std::u16string& command, tinyxml2::XMLElement* response) override {
    if (request == nullptr || response == nullptr) {
      return false;
    }
    if (command == u"login") {
      session.SetLoggedIn(true);
      session.SetUserId(1);
      session.SetUsername(u"admin");
      session.SetPurviews(u"$RBT;$SYSINFO;$USR;$ART;$TLK;$SET;");
      SetResult(response, true, u"");
      return true;
    }
    if (!session.IsLoggedIn()) {
      XmlSetAttrInt(response, u"__error_code", 1);
      SetResult(response, false, u"Please login first.");
      return true;
    }
    const CRobotCommand* found = FindCommand(command);
    if (found == nullptr) {
      return false;
    }
    CRobotCommandContext context{session, request, response, std::u16string(), this};
    for (const char16_t* purview : found->purviews) {
      if (purview != nullptr && !CheckPurview(purview, session, context.message)) {
        SetResult(response, false, context.message);
        return true;
      }
    }
    bool result = false;
    if (command == u"search_articles") {
      result = Search(context);
    } else if (command == u"search_favoriate_articles_and_write_to_talk") {
      result = Ask(context);
    }
    SetResult(response, result, context.message);
    return true;
  }

private:
  // What AnswerQuestion reads and writes (talk_commands.cpp).
  bool Ask(CRobotCommandContext& context) {
    const std::u16string question = context.Text(u"question");
    if (!CRobotLib::CheckQuestionLength(question, context.message)) {
      return false;
    }
    const int64_t askerId = context.Id(u"to_user_id");
    if (!CRobotLib::IsAskerAllowed(askerId, context.session.GetUserId(),
                                   context.session.HasPurview(kPurviewTalks))) {
      return false;
    }
    const int64_t askId = context.Id(u"ask_id");
    const int64_t fromId = context.Id(u"from_user_id");
    benchmark::DoNotOptimize(askId + fromId + static_cast<int64_t>(question.size()));
    XmlSetAttrInt64(context.response, u"added_talk_id", ++m_talkId);
    return true;
  }

  // What SearchArticles reads and writes (article_search_files_commands.cpp).
  bool Search(CRobotCommandContext& context) {
    CQorvPager pager;
    context.ReadPager(pager);
    const std::u16string question = context.Text(u"keywords");
    if (!CRobotLib::CheckQuestionLength(question, context.message)) {
      return false;
    }
    pager.SetSumCount(static_cast<int32_t>(g_articles->size()));
    for (const auto& article : *g_articles) {
      tinyxml2::XMLElement* child = context.AddChild(u"item");
      if (child == nullptr) {
        return false;
      }
      article->WriteXml(child);
    }
    context.WritePager(pager);
    return true;
  }

  int64_t m_talkId = 5000;
};

// ---------------------------------------------------------------------------
// The steps

struct Fixture {
  std::vector<std::u16string> questions;
  std::vector<std::string> utf8Questions;
  std::vector<std::unique_ptr<CArticleItem>> articles;
  BenchServer server;
  CRobotSocketClient client;
  std::u16string message;
  // Frames of the landed client and server, one per question.
  std::vector<std::string> askRequests;
  std::vector<std::string> searchRequests;
  std::string askAnswer;
  std::string searchAnswer;
  // The yardstick's messages (bodies without the length word).
  std::vector<std::string> yardstickAsks;
  std::vector<std::string> yardstickSearches;
  std::string yardstickAskReply;
  std::string yardstickSearchReply;
  CQorvDllNetClient* savedClient = nullptr;
  CQorvDllNetClient fakeClient;
  int64_t added = 0;
  size_t read = 0;
};

Fixture* g_fixture = nullptr;

// "search_articles" for the first page of 10, as answer_bench asks it, and
// the ten articles read as records.
bool OurSearch(Fixture& f, const std::u16string& question) {
  CQorvTinyXmlDoc request;
  CQorvTinyXmlDoc response;
  tinyxml2::XMLElement* root = nullptr;
  if (!CQorvSocketXmlClient::NewRequest(request, u"search_articles", root, f.message)) {
    return false;
  }
  XmlSetAttrInt(root, u"page_index", 0);
  XmlSetAttrInt(root, u"count_per_page", 10);
  XmlSetAttr(root, u"keywords", question);
  if (!f.client.SendRequest(request, response, CQorvRetry::Always, f.message) ||
      !CQorvSocketXmlClient::GetResult(response.GetRootElement(), f.message)) {
    return false;
  }
  size_t read = 0;
  CArticleItem article;
  for (const tinyxml2::XMLElement* item = response.GetRootElement()->FirstChildElement("item"); item != nullptr;
       item = item->NextSiblingElement("item")) {
    article.ReadXml(item);
    read += article.GetContent().size();
  }
  f.read += read;
  return read > 0;
}

bool OurAsk(Fixture& f, const std::u16string& question) {
  int64_t added = -1;
  if (!f.client.AskAndWriteAnswers(question, -1, 2, 77, added, f.message) || added < 0) {
    return false;
  }
  f.added += added;
  return true;
}

bool ServeOnce(Fixture& f) {
  const int closed = g_closed;
  f.server.OnReceive(1);
  return g_closed == closed;
}

// The yardstick client's exchange without its two system calls: the
// request built and framed as SendMessage frames it, the reply's bytes
// taken as ReceiveMessage takes them and read as Ask and Search read them.
struct YardstickClient {
  std::string request;
  std::string frame;
  std::string reply;
  std::vector<AnswerYardstick::Listed> listed;

  bool Exchange(char kind, const std::string& question, int64_t from, int64_t to, const std::string& answer) {
    request.clear();
    request += kind;
    Wire::PutValue(request, from);
    Wire::PutValue(request, to);
    request += question;
    std::string framed;
    framed.reserve(request.size() + 4);
    Wire::PutValue(framed, static_cast<uint32_t>(request.size()));
    framed += request;
    frame.swap(framed);
    reply.resize(answer.size());
    std::memcpy(reply.data(), answer.data(), answer.size());
    return !reply.empty() && reply[0] == kind;
  }
  bool Ask(const std::string& question, const std::string& answer, int64_t& id) {
    size_t at = 1;
    int32_t type = 0;
    int64_t best = 0;
    return Exchange('A', question, 2, 77, answer) && Wire::GetValue(reply, at, id) && Wire::GetValue(reply, at, type) &&
           Wire::GetValue(reply, at, best);
  }
  bool Search(const std::string& question, const std::string& answer) {
    listed.clear();
    size_t at = 1;
    uint32_t count = 0;
    if (!Exchange('S', question, 0, 0, answer) || !Wire::GetValue(reply, at, count)) {
      return false;
    }
    listed.resize(count);
    for (AnswerYardstick::Listed& one : listed) {
      if (!Wire::GetValue(reply, at, one.rowid) || !Wire::GetValue(reply, at, one.score) ||
          !Wire::GetText(reply, at, one.title) || !Wire::GetText(reply, at, one.body)) {
        return false;
      }
    }
    return true;
  }
};

// The yardstick server's request read (as ReceiveMessage and Serve read
// it) and its reply built and framed (as Serve and SendMessage build it).
struct YardstickServer {
  std::string request;
  std::string reply;
  std::string frame;
  int64_t id = 5000;

  bool Serve(const std::string& message, const std::vector<std::unique_ptr<CArticleItem>>* articles,
             const std::vector<AnswerYardstick::Listed>& listed) {
    request.resize(message.size());
    std::memcpy(request.data(), message.data(), message.size());
    size_t at = 1;
    int64_t from = 0;
    int64_t to = 0;
    reply.clear();
    if (request.empty() || !Wire::GetValue(request, at, from) || !Wire::GetValue(request, at, to)) {
      return false;
    }
    const std::string question = request.substr(at);
    benchmark::DoNotOptimize(question.data());
    if (request[0] == 'S') {
      reply += 'S';
      Wire::PutValue(reply, static_cast<uint32_t>(listed.size()));
      for (const AnswerYardstick::Listed& one : listed) {
        Wire::PutValue(reply, one.rowid);
        Wire::PutValue(reply, one.score);
        Wire::PutText(reply, one.title);
        Wire::PutText(reply, one.body);
      }
    } else {
      reply += 'A';
      Wire::PutValue(reply, ++id);
      Wire::PutValue(reply, static_cast<int32_t>(20));
      Wire::PutValue(reply, static_cast<int64_t>(1003));
    }
    (void)articles;
    std::string framed;
    framed.reserve(reply.size() + 4);
    Wire::PutValue(framed, static_cast<uint32_t>(reply.size()));
    framed += reply;
    frame.swap(framed);
    return true;
  }
};

YardstickClient* g_yardstickClient = nullptr;
YardstickServer* g_yardstickServer = nullptr;
std::vector<AnswerYardstick::Listed>* g_listed = nullptr;

enum class Step { ClientAsk, ServerAsk, ClientSearch, ServerSearch };

// One step of one side for question i.
bool RunStep(Step step, bool yardstick, size_t i) {
  Fixture& f = *g_fixture;
  const size_t q = i % f.questions.size();
  if (yardstick) {
    int64_t id = 0;
    switch (step) {
      case Step::ClientAsk:
        return g_yardstickClient->Ask(f.utf8Questions[q], f.yardstickAskReply, id);
      case Step::ServerAsk:
        return g_yardstickServer->Serve(f.yardstickAsks[q], nullptr, *g_listed);
      case Step::ClientSearch:
        return g_yardstickClient->Search(f.utf8Questions[q], f.yardstickSearchReply);
      case Step::ServerSearch:
        return g_yardstickServer->Serve(f.yardstickSearches[q], &f.articles, *g_listed);
    }
    return false;
  }
  switch (step) {
    case Step::ClientAsk:
      return OurAsk(f, f.questions[q]);
    case Step::ServerAsk:
      g_toServer = f.askRequests[q];
      return ServeOnce(f);
    case Step::ClientSearch:
      return OurSearch(f, f.questions[q]);
    case Step::ServerSearch:
      g_toServer = f.searchRequests[q];
      return ServeOnce(f);
  }
  return false;
}

// The client's steps read the answer the server gave; the server's steps
// read the request the client made (set by RunStep).
void PrepareStep(Step step) {
  Fixture& f = *g_fixture;
  g_serveNow = nullptr;
  if (step == Step::ClientAsk) {
    g_toClient = f.askAnswer;
  } else if (step == Step::ClientSearch) {
    g_toClient = f.searchAnswer;
  }
}

// Everything made once: the modules, the server listening (its library
// then takes no connection: the exchange goes through the wire above), the
// client logged in through it, and the frames of both sides.
bool SetUp(std::string& error) {
  std::u16string loadError;
  if (!SocketXmlTest::LoadModules(QORV_SOCKXML_MODULE_DIR, loadError)) {
    error = ToUtf8(loadError);
    return false;
  }
  auto* f = new Fixture();
  g_fixture = f;
  f->questions = MakeQuestions();
  for (const auto& question : f->questions) {
    f->utf8Questions.push_back(ToUtf8(question));
  }
  f->articles = MakeArticles();
  g_articles = &f->articles;
  const uint16_t port = qorv_test::ListenOnFreePort([&](uint16_t p) {
    f->server.SetPort(p);
    return f->server.Listen([](int32_t) {}, [](int32_t) {});
  });
  if (port == 0) {
    error = "the command server did not listen";
    return false;
  }
  CQorvDllNetServer* net = g_QorvDllNetServer;
  net->m_ReadStream = ServerRead;
  net->m_WriteStream = ServerWrite;
  net->m_Flush = NoFlush;
  net->m_Disconnect = ServerDisconnect;
  net->m_SetSocketLoggedIn = ServerLoggedIn;
  CQorvServerSocketData session;
  session.Reset();
  session.SetConnectionId(1);
  session.SetPeerAddress(u"127.0.0.1");
  f->server.PutSession(1, session);

  CQorvDllNetClient& fake = f->fakeClient;
  fake.m_Connect = ClientConnect;
  fake.m_Connected = ClientConnected;
  fake.m_Disconnect = ClientDisconnect;
  fake.m_IsTimeout = ClientIsTimeout;
  fake.m_SetSocketKeepAliveMillis = ClientKeepAlive;
  fake.m_WriteStream = ClientWrite;
  fake.m_ReadStream = ClientRead;
  fake.m_Flush = NoFlush;
  f->savedClient = g_QorvDllNetClient;
  g_QorvDllNetClient = &fake;

  // A whole exchange: the server serves each frame as the client writes it.
  g_serveNow = [] {
    if (!ServeOnce(*g_fixture)) {
      g_toClient.clear();
    }
  };
  f->client.SetServerAddress(u"127.0.0.1:" + FromUtf8(std::to_string(port)));
  f->client.SetUserName(u"admin");
  f->client.SetPassword(u"digest");
  std::u16string message;
  if (!f->client.OnLogin(message)) {
    error = "the login failed: " + ToUtf8(message);
    return false;
  }
  for (const auto& question : f->questions) {
    if (!OurAsk(*f, question)) {
      error = "a question failed: " + ToUtf8(f->message);
      return false;
    }
    f->askRequests.push_back(g_toServer);
    f->askAnswer = g_toClient;
    if (!OurSearch(*f, question)) {
      error = "a search failed: " + ToUtf8(f->message);
      return false;
    }
    f->searchRequests.push_back(g_toServer);
    f->searchAnswer = g_toClient;
  }
  g_serveNow = nullptr;

  // The yardstick's messages of the same questions and answers.
  g_yardstickClient = new YardstickClient();
  g_yardstickServer = new YardstickServer();
  g_listed = new std::vector<AnswerYardstick::Listed>();
  for (const auto& article : f->articles) {
    AnswerYardstick::Listed one;
    one.rowid = article->GetId();
    one.score = article->GetScore();
    one.title = ToUtf8(article->GetTitle());
    one.body = ToUtf8(article->GetContent());
    g_listed->push_back(one);
  }
  for (const auto& question : f->utf8Questions) {
    int64_t id = 0;
    g_yardstickClient->Ask(question, "A", id);
    f->yardstickAsks.push_back(g_yardstickClient->request);
    g_yardstickClient->Search(question, "S");
    f->yardstickSearches.push_back(g_yardstickClient->request);
  }
  g_yardstickServer->Serve(f->yardstickAsks[0], nullptr, *g_listed);
  f->yardstickAskReply = g_yardstickServer->reply;
  g_yardstickServer->Serve(f->yardstickSearches[0], &f->articles, *g_listed);
  f->yardstickSearchReply = g_yardstickServer->reply;
  return true;
}

void TearDown() {
  if (g_fixture != nullptr) {
    g_QorvDllNetClient = g_fixture->savedClient;
    g_fixture->server.Shutdown();
  }
  delete g_fixture;
  g_fixture = nullptr;
  delete g_yardstickClient;
  delete g_yardstickServer;
  delete g_listed;
  SocketXmlTest::UnloadModules();
}

using BenchCacheWalk::Evict;
using BenchCacheWalk::Median;

void RunSideBySide(benchmark::State& state, Step step) {
  if (g_fixture == nullptr) {
    state.SkipWithError("no fixture");
    return;
  }
  const int64_t cold = state.range(0);
  PrepareStep(step);
  std::vector<double> ours;
  std::vector<double> theirs;
  bool ok = true;
  size_t next = 0;
  for (auto _ : state) {
    const size_t i = next++;
    auto timed = [&](bool yardstick, std::vector<double>& times) {
      if (cold > 0) {
        Evict(cold);
      }
      const auto begin = Clock::now();
      ok = RunStep(step, yardstick, i) && ok;
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    };
    BenchTurns::Alternate(i / 2, [&] { timed(false, ours); }, [&] { timed(true, theirs); });
    if (!ok) {
      state.SkipWithError(("a step failed: " + ToUtf8(g_fixture->message)).c_str());
      return;
    }
  }
  const double oursMedian = Median(ours);
  const double theirsMedian = Median(theirs);
  state.counters["ours_median_us"] = oursMedian;
  state.counters["yardstick_median_us"] = theirsMedian;
  state.counters["ratio"] = oursMedian > 0 ? theirsMedian / oursMedian : 0;
  state.counters["ours_frame_bytes"] =
      static_cast<double>(step == Step::ClientAsk || step == Step::ClientSearch ? g_toServer.size() : g_toClient.size());
}

void BM_ClientAsk(benchmark::State& state) { RunSideBySide(state, Step::ClientAsk); }
void BM_ServerAsk(benchmark::State& state) { RunSideBySide(state, Step::ServerAsk); }
void BM_ClientSearch(benchmark::State& state) { RunSideBySide(state, Step::ClientSearch); }
void BM_ServerSearch(benchmark::State& state) { RunSideBySide(state, Step::ServerSearch); }
// Warm, out of the first two caches, out of every cache: 0, 4 and 32 MB
// walked before each step.
void Sizes(benchmark::internal::Benchmark* b, int64_t warm, int64_t cold) {
  b->Arg(0)->Iterations(warm)->Arg(4)->Iterations(cold)->Arg(32)->Iterations(cold / 2)->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_ClientAsk)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, 20000, 4000); });
BENCHMARK(BM_ServerAsk)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, 20000, 4000); });
BENCHMARK(BM_ClientSearch)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, 4000, 2000); });
BENCHMARK(BM_ServerSearch)->Apply([](benchmark::internal::Benchmark* b) { Sizes(b, 4000, 2000); });

// The step counted by callgrind: everything inside this function.
__attribute__((noinline)) bool CountedStep(Step step, bool yardstick, size_t i) {
  return RunStep(step, yardstick, i);
}

// With QORV_PROTOCOL_BENCH_WALK_MB set, that many megabytes are walked
// before each step (outside CountedStep), so that a cache simulator
// (--cache-sim=yes) counts the misses of a step that finds nothing in the
// caches: the lines of code and data it touches.
bool CountedSteps(Step step, bool yardstick, size_t count) {
  const char* walk = std::getenv("QORV_PROTOCOL_BENCH_WALK_MB");
  const int64_t megabytes = walk != nullptr ? std::atol(walk) : 0;
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    if (megabytes > 0) {
      Evict(megabytes);
    }
    ok = CountedStep(step, yardstick, i) && ok;
  }
  return ok;
}

int CountOnly(const std::string& name, size_t count) {
  const std::map<std::string, Step> steps = {{"client_ask", Step::ClientAsk},
                                             {"server_ask", Step::ServerAsk},
                                             {"client_search", Step::ClientSearch},
                                             {"server_search", Step::ServerSearch}};
  const bool yardstick = name.rfind("yardstick_", 0) == 0;
  const auto found = steps.find(yardstick ? name.substr(10) : name);
  if (found == steps.end()) {
    std::fprintf(stderr, "unknown step %s\n", name.c_str());
    return 2;
  }
  PrepareStep(found->second);
  // One round before the counted ones: what is made once is not counted.
  if (!RunStep(found->second, yardstick, 0) || !CountedSteps(found->second, yardstick, count)) {
    std::fprintf(stderr, "a step failed: %s\n", ToUtf8(g_fixture->message).c_str());
    return 1;
  }
  std::printf("%s: %zu steps\n", name.c_str(), count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  if (!SetUp(error)) {
    std::fprintf(stderr, "protocol_bench: %s\n", error.c_str());
    TearDown();
    return 1;
  }
  int result = 0;
  if (argc == 4 && std::string(argv[1]) == "--count") {
    result = CountOnly(argv[2], static_cast<size_t>(std::max(1L, std::atol(argv[3]))));
  } else {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  TearDown();
  return result;
}
