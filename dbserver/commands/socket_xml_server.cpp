#include "dbserver/commands/socket_xml_server.h"

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "foundation/dll_netserver.h"
#include "foundation/locale.h"
#include "foundation/log.h"
#include "foundation/strings.h"
#include "support/socket/socket_stream.h"

namespace {

void WriteServerLog(const std::u16string& text) {
  if (g_QorvLog != nullptr) {
    g_QorvLog->WriteLine(text);
  }
}

// The number a command text stands for: the whole text a decimal integer,
// else -1.
int32_t CommandNumber(const std::u16string& text) {
  if (text.empty() || text.size() > 10) {
    return -1;
  }
  int64_t value = 0;
  size_t i = 0;
  bool negative = text[0] == u'-';
  if (negative || text[0] == u'+') {
    i = 1;
  }
  if (i == text.size()) {
    return -1;
  }
  for (; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') {
      return -1;
    }
    value = value * 10 + (text[i] - u'0');
  }
  value = negative ? -value : value;
  if (value < INT32_MIN || value > INT32_MAX) {
    return -1;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

// ---- CQorvRequestCommand ----

void CQorvRequestCommand::Read(const tinyxml2::XMLElement* root) {
  XmlGetAttr(root, u"cmd", text);
  isInt = XmlGetAttrBool(root, u"is_int_cmd");
}

// ---- CQorvServerSocketData ----

void CQorvServerSocketData::Reset() {
  CQorvSocketData::Reset();
  m_purviews.clear();
  m_username.clear();
  m_userId = -1;
  m_loggedIn = false;
  m_peerAddress.clear();
}

void CQorvServerSocketData::CopyFrom(CQorvServerSocketData& other) {
  if (&other == this) {
    return;
  }
  CopySocketData(other);
  m_purviews = other.m_purviews;
  m_username = other.m_username;
  m_userId = other.m_userId;
  m_loggedIn = other.m_loggedIn;
  m_peerAddress = other.m_peerAddress;
}

bool CQorvServerSocketData::DiffersBesidesCounts(const CQorvServerSocketData& other) const {
  // A key is compared only when either is set (the protocol's keys are
  // empty); a set one is taken as changed.
  return m_loggedIn != other.m_loggedIn || m_userId != other.m_userId ||
         GetConnectionId() != other.GetConnectionId() || !IsKeyEmpty() || !other.IsKeyEmpty() ||
         m_username != other.m_username || m_purviews != other.m_purviews ||
         m_peerAddress != other.m_peerAddress;
}

bool CQorvServerSocketData::HasPurview(const std::u16string& code) const {
  return !code.empty() && m_purviews.find(code + u";") != std::u16string::npos;
}

// ---- CQorvSocketXmlServer ----

CQorvSocketXmlServer::CQorvSocketXmlServer() = default;

CQorvSocketXmlServer::~CQorvSocketXmlServer() {
  Shutdown();
  std::lock_guard<std::mutex> hold(m_sessionLock);
  m_sessions.clear();
}

bool CQorvSocketXmlServer::OnCommand(CQorvServerSocketData&, const tinyxml2::XMLElement*,
                                     const std::u16string& command,
                                     tinyxml2::XMLElement* response) {
  SetResult(response, false,
            QorvFormatText(u"CQorvSocketXmlServer->The request command %s is invalid.", command));
  return true;
}

bool CQorvSocketXmlServer::OnIntCommand(CQorvServerSocketData&, const tinyxml2::XMLElement*,
                                        int32_t command, tinyxml2::XMLElement* response) {
  SetResult(response, false,
            QorvFormatText(u"CQorvSocketXmlServer->The request command %s is invalid.",
                           FromUtf8(std::to_string(command))));
  return true;
}

CQorvServerSocketData* CQorvSocketXmlServer::CreateSessionData() {
  return new (std::nothrow) CQorvServerSocketData();
}

void CQorvSocketXmlServer::SetLimits(const CQorvSocketXmlServerLimits& limits) {
  std::lock_guard<std::mutex> hold(m_limitsLock);
  m_limits = limits;
  if (m_limits.maxRunningCommands < 1) {
    m_limits.maxRunningCommands = 1;
  }
  m_answerRoom.SetLimit(m_limits.answerBytes);
  m_answerRoom.SetShares(m_limits.accountAnswerBytes, m_limits.ordinaryAnswerBytes);
}

CQorvSocketXmlServerLimits CQorvSocketXmlServer::GetLimits() const {
  std::lock_guard<std::mutex> hold(m_limitsLock);
  return m_limits;
}

bool CQorvSocketXmlServer::Listen(QorvConnectionCallback onRead,
                                  QorvConnectionCallback onDisconnect) {
  if (!Shutdown()) {
    return false;
  }
  const int32_t port = GetPort();
  CQorvDllNetServer* net = g_QorvDllNetServer;
  if (net == nullptr || !net->IsLoaded() || net->m_Listen == nullptr) {
    WriteServerLog(QorvFormatText(u"Start socket server at port %d failed.", port));
    return false;
  }
  const CQorvSocketXmlServerLimits limits = GetLimits();
  if (net->m_SetMaxThreadCount != nullptr) {
    net->m_SetMaxThreadCount(1228);
  }
  if (net->m_Listen(port, nullptr, onRead, onDisconnect) == 0) {
    WriteServerLog(QorvFormatText(u"Start socket server at port %d failed.", port));
    return false;
  }
  net->m_SetMaxConnections(port, limits.maxConnections);
  WriteServerLog(QorvFormatText(u"Start socket server at port %d success.", port));
  m_answerRoom.Open();
  m_running.store(1);
  return true;
}

bool CQorvSocketXmlServer::Shutdown() {
  m_running.store(0);
  m_answerRoom.Close();
  OnStopping();
  const int32_t port = GetPort();
  CQorvDllNetServer* net = g_QorvDllNetServer;
  if (net == nullptr || !net->IsLoaded() || net->m_Started(port) == 0) {
    return true;
  }
  WriteServerLog(QorvTranslate(u"Start shutdown socket server ..."));
  // Wake every request that waits for its turn: they find the server
  // stopped and close their connections.
  {
    std::lock_guard<std::mutex> hold(m_commandLock);
    m_commandFree.notify_all();
  }
  if (net->m_Shutdown(port) == 0) {
    WriteServerLog(QorvTranslate(u"Shutdown socket server failed."));
    return false;
  }
  WriteServerLog(QorvTranslate(u"Shutdown socket server success."));
  return true;
}

const CQorvRequestCommand& CQorvSocketXmlServer::CommandOf(const CQorvServerSocketData& session,
                                                           const tinyxml2::XMLElement* root,
                                                           CQorvRequestCommand& scratch) {
  if (const CQorvRequestCommand* read = session.GetRequestCommand(); read != nullptr) {
    return *read;
  }
  scratch.Read(root);
  return scratch;
}

void CQorvSocketXmlServer::SetResult(tinyxml2::XMLElement* response, bool result,
                                     const std::u16string& message) {
  if (response == nullptr) {
    return;
  }
  XmlSetAttrBool(response, u"_result", result);
  XmlSetAttr(response, u"_msg", message);
}

bool CQorvSocketXmlServer::GetSession(int32_t connection, CQorvServerSocketData& session) {
  std::lock_guard<std::mutex> hold(m_sessionLock);
  auto found = m_sessions.find(connection);
  if (found == m_sessions.end()) {
    return false;
  }
  session.CopyFrom(*found->second.shown);
  return true;
}

bool CQorvSocketXmlServer::PutSession(int32_t connection, CQorvServerSocketData& session) {
  std::lock_guard<std::mutex> hold(m_sessionLock);
  auto found = m_sessions.find(connection);
  if (found != m_sessions.end()) {
    found->second.live->CopyFrom(session);
    found->second.shown->CopyFrom(session);
    return true;
  }
  std::shared_ptr<CQorvServerSocketData> live(CreateSessionData());
  std::unique_ptr<CQorvServerSocketData> shown(CreateSessionData());
  if (!live || !shown) {
    return false;
  }
  live->CopyFrom(session);
  shown->CopyFrom(session);
  m_sessions.emplace(connection, StoredSession{std::move(live), std::move(shown)});
  return true;
}

std::shared_ptr<CQorvServerSocketData> CQorvSocketXmlServer::FindLiveSession(int32_t connection) {
  std::lock_guard<std::mutex> hold(m_sessionLock);
  auto found = m_sessions.find(connection);
  return found == m_sessions.end() ? nullptr : found->second.live;
}

void CQorvSocketXmlServer::PublishSession(int32_t connection,
                                          const std::shared_ptr<CQorvServerSocketData>& session,
                                          bool wasStored) {
  std::unique_ptr<CQorvServerSocketData> shown;
  if (!wasStored) {
    shown.reset(CreateSessionData());
    if (!shown) {
      return;
    }
    shown->CopyFrom(*session);
  }
  std::lock_guard<std::mutex> hold(m_sessionLock);
  auto found = m_sessions.find(connection);
  if (found == m_sessions.end()) {
    // A connection that had no session gets its first; one whose entry
    // went (its close) stays without.
    if (!wasStored) {
      m_sessions.emplace(connection, StoredSession{session, std::move(shown)});
    }
    return;
  }
  if (found->second.live != session) {
    return;
  }
  CQorvServerSocketData& stored = *found->second.shown;
  if (stored.DiffersBesidesCounts(*session)) {
    stored.CopyFrom(*session);
    return;
  }
  // Most answers change nothing but the counts: no text is copied.
  stored.AddBytesReceived(session->GetBytesReceived() - stored.GetBytesReceived());
  stored.AddBytesSent(session->GetBytesSent() - stored.GetBytesSent());
}

bool CQorvSocketXmlServer::RemoveSession(int32_t connection) {
  StoredSession removed;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> hold(m_sessionLock);
    auto found = m_sessions.find(connection);
    if (found == m_sessions.end()) {
      return false;
    }
    removed = std::move(found->second);
    m_sessions.erase(found);
  }
  return true;
}

int32_t CQorvSocketXmlServer::GetSessionCount() {
  std::lock_guard<std::mutex> hold(m_sessionLock);
  return static_cast<int32_t>(m_sessions.size());
}

void CQorvSocketXmlServer::VisitSessions(
    const std::function<void(const CQorvServerSocketData&)>& visit) {
  std::lock_guard<std::mutex> hold(m_sessionLock);
  for (const auto& entry : m_sessions) {
    visit(*entry.second.shown);
  }
}

void CQorvSocketXmlServer::EnterCommand(CQorvAnswerOwner owner) {
  const CQorvSocketXmlServerLimits limits = GetLimits();
  std::unique_lock<std::mutex> hold(m_commandLock);
  m_commandsWaiting.fetch_add(1);
  m_commandFree.wait(hold, [&] {
    if (!IsRunning()) {
      return true;
    }
    if (m_runningCommands.load() >= limits.maxRunningCommands) {
      return false;
    }
    if (owner == 0) {
      return true;
    }
    const auto found = m_runningOf.find(owner);
    return (limits.ordinaryCommands <= 0 || m_runningOrdinary < limits.ordinaryCommands) &&
           (limits.accountCommands <= 0 || found == m_runningOf.end() ||
            found->second < limits.accountCommands);
  });
  m_commandsWaiting.fetch_sub(1);
  m_runningCommands.fetch_add(1);
  if (owner != 0) {
    ++m_runningOrdinary;
    ++m_runningOf[owner];
  }
}

void CQorvSocketXmlServer::LeaveCommand(CQorvAnswerOwner owner) {
  {
    std::lock_guard<std::mutex> hold(m_commandLock);
    m_runningCommands.fetch_sub(1);
    if (owner != 0) {
      --m_runningOrdinary;
      const auto found = m_runningOf.find(owner);
      if (found != m_runningOf.end() && --found->second <= 0) {
        m_runningOf.erase(found);
      }
    }
  }
  // A waiter whose own share held it back may be the one that can go now:
  // every waiter looks.
  m_commandFree.notify_all();
}

int32_t CQorvSocketXmlServer::GetRunningCommandsOf(CQorvAnswerOwner owner) {
  std::lock_guard<std::mutex> hold(m_commandLock);
  if (owner == 0) {
    return m_runningCommands.load() - m_runningOrdinary;
  }
  const auto found = m_runningOf.find(owner);
  return found == m_runningOf.end() ? 0 : found->second;
}

CQorvAnswerOwner CQorvSocketXmlServer::AnswerOwner(const CQorvServerSocketData& session) const {
  const int32_t login = LoginClass(session);
  return login != 0 && (login & kQorvLoginPrivileged) == 0 ? login : 0;
}

void CQorvSocketXmlServer::Close(int32_t connection) {
  if (g_QorvDllNetServer != nullptr && g_QorvDllNetServer->m_Disconnect != nullptr) {
    g_QorvDllNetServer->m_Disconnect(connection);
  }
}

int32_t CQorvSocketXmlServer::LoginClass(const CQorvServerSocketData& session) const {
  if (!session.IsLoggedIn()) {
    return 0;
  }
  const int64_t id = session.GetUserId();
  return id > 0 ? QorvLoginOfAccount(static_cast<uint32_t>((id - 1) % kQorvLoginAccountLimit + 1))
                : kQorvLoginOrdinary;
}

void CQorvSocketXmlServer::RefuseLogin(CQorvServerSocketData& session,
                                       CQorvTinyXmlDoc& response) {
  const std::u16string name = session.GetUsername();
  session.CloseAfterAnswer();
  session.SetLoggedIn(false);
  session.SetPurviews(u"");
  session.SetUserId(-1);
  tinyxml2::XMLElement* answer = nullptr;
  response.Clear();
  if (response.AddRootElement(u"response", answer) && answer != nullptr) {
    SetResult(answer, false,
              QorvTranslate(u"Too many connections are logged in now, please try again later."));
  }
  WriteServerLog(
      QorvFormatText(u"Login of the user %s refused: too many connections are logged in.", name));
}

int32_t CQorvSocketXmlServer::RequestLimit(const CQorvServerSocketData& session,
                                           const CQorvSocketXmlServerLimits& limits) const {
  return session.IsLoggedIn() ? limits.loggedInRequestLimit : limits.loginRequestLimit;
}

void CQorvSocketXmlServer::OnReceive(int32_t connection) {
  CQorvDllNetServer* net = g_QorvDllNetServer;
  if (net == nullptr || !net->IsLoaded()) {
    return;
  }
  // Declared first, so that the room the answer took is given back once
  // everything of the request is freed, whichever way it ended.
  CQorvAnswerCharge charge(m_answerRoom);
  // The stored session is served in place; a connection's first request
  // makes one, stored once it is answered.
  std::shared_ptr<CQorvServerSocketData> session = FindLiveSession(connection);
  const bool wasStored = session != nullptr;
  if (!wasStored) {
    session.reset(CreateSessionData());
    if (!session) {
      Close(connection);
      return;
    }
    session->Reset();
    session->SetConnectionId(connection);
    session->SetPeerAddress(FromUtf8(net->GetRemoteAddressText(connection)));
  }
  session->BeginRequest(&charge);
  uint32_t largest = 0;
  bool gaveBack = false;
  const bool answered = ServeRequest(connection, *session, largest, gaveBack);
  session->EndRequest();
  if (answered) {
    PublishSession(connection, session, wasStored);
  }
  // The buffers of a large request (the frame, its unpacked text, the
  // document, the answer) are gone by now, but the allocator keeps such
  // memory for later unless it is told: give it back, so that many
  // connections' large requests do not leave the process at their sum. An
  // answer that was built large and then refused counts too.
  const int64_t giveBackAfter = std::max(0, GetLimits().giveBackAfterBytes);
  if (largest > giveBackAfter || (charge.GetPeak() > giveBackAfter && !gaveBack)) {
    GiveBackMemory();
  }
}

bool CQorvSocketXmlServer::ServeRequest(int32_t connection, CQorvServerSocketData& session,
                                        uint32_t& largest, bool& gaveBack) {
  largest = 0;
  gaveBack = false;
  CQorvDllNetServer* net = g_QorvDllNetServer;
  const CQorvSocketXmlServerLimits limits = GetLimits();
  const int32_t limit = RequestLimit(session, limits);

  CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
  int32_t cancel = 0;
  if (net->m_ReadStream(connection, &record, limit, &cancel, limits.readWriteTimeoutMs) == 0) {
    Close(connection);
    return false;
  }
  const uint32_t requestBytes = record.data1Length;
  largest = requestBytes;
  session.AddBytesReceived(static_cast<int32_t>(record.data1Length));

  // The frame limit bounds the packed bytes; Unpack bounds what they may
  // expand to by the same limit, so a small frame cannot make the server
  // build a large text, and checks the text's structure against the
  // budgets of that limit (small before login) before it parses it.
  // Documents the thread keeps between requests (a worker serves one
  // connection at a time), so a small exchange makes no new ones.
  CQorvExchangeDocuments documents;
  CQorvTinyXmlDoc& request = documents.Request();
  if (!CQorvSocketXmlBase::Unpack(session, record, request, limit)) {
    Close(connection);
    return false;
  }
  CQorvTinyXmlDoc& response = documents.Response();

  const int32_t loginBefore = LoginClass(session);
  const CQorvAnswerOwner owner = AnswerOwner(session);
  if (CQorvAnswerCharge* charge = session.GetAnswerCharge()) {
    charge->SetOwner(owner);
  }
  std::u16string refusal;
  const tinyxml2::XMLElement* const root = request.GetRootElement();
  // Read once: the hooks and the dispatch below all ask for it.
  CQorvRequestCommand command;
  struct Forget {
    CQorvServerSocketData& session;
    ~Forget() { session.SetRequestCommand(nullptr); }
  } forget{session};
  if (root != nullptr) {
    command.Read(root);
    session.SetRequestCommand(&command);
    refusal = BeforeCommand(session, root);
  }
  bool processed = false;
  if (!refusal.empty()) {
    tinyxml2::XMLElement* answer = nullptr;
    response.Clear();
    processed = response.AddRootElement(u"response", answer) && answer != nullptr;
    SetResult(answer, false, refusal);
  } else {
    const bool holdsPlace = root == nullptr || HoldsCommandPlace(session, root);
    if (holdsPlace) {
      EnterCommand(owner);
    }
    if (!IsRunning()) {
      if (holdsPlace) {
        LeaveCommand(owner);
      }
      Close(connection);
      return false;
    }
    processed = ProcessWithinAnswerRoom(session, request, response, holdsPlace, owner);
    if (holdsPlace) {
      LeaveCommand(owner);
    }
  }
  if (!processed) {
    Close(connection);
    return false;
  }
  // The library bounds and times out connections that have not logged in,
  // and bounds those of ordinary accounts; it learns of a login before the
  // answer leaves, so a logged-in connection never counts among those that
  // have not while it waits for its next request.
  const int32_t login = LoginClass(session);
  if (login != loginBefore && net->m_SetSocketLoggedIn != nullptr &&
      net->m_SetSocketLoggedIn(connection, login) < 0) {
    RefuseLogin(session, response);
  }
  // An answer may be as large as a client reads.
  if (!CQorvSocketXmlBase::Pack(session, response, record, kQorvSocketXmlReadLimit)) {
    largest = std::max(requestBytes, record.data1Length);
    Close(connection);
    return false;
  }
  // Packed, the answer is its frame alone: a large document is let go at
  // once (not when the next request takes the thread's documents), its
  // memory given back to the system, and the room the answer took is kept
  // for the frame's bytes only while a slow reader takes them.
  if (CQorvAnswerCharge* charge = session.GetAnswerCharge()) {
    if (charge->GetPeak() > std::max(0, limits.giveBackAfterBytes)) {
      response.Release();
      GiveBackMemory();
      gaveBack = true;
    }
    charge->HoldOnly(int64_t{kQorvSocketStreamEmptyBody} + 4 + record.data1Length +
                     record.data2Length);
  }
  if (!WriteAnswer(connection, record, limits)) {
    largest = std::max(requestBytes, record.data1Length);
    Close(connection);
    return false;
  }
  net->m_Flush(connection);
  session.AddBytesSent(static_cast<int32_t>(record.data1Length));
  largest = std::max(requestBytes, record.data1Length);
  if (session.ClosesAfterAnswer()) {
    Close(connection);  // its session goes with the connection
    return false;
  }
  return true;
}

void CQorvSocketXmlServer::GiveBackMemory() {
  m_trimWanted.store(true);
  bool idle = false;
  while (m_trimWanted.load() && m_trimming.compare_exchange_strong(idle, true)) {
    while (m_trimWanted.exchange(false)) {
      malloc_trim(0);
    }
    m_trimming.store(false);
    // Asked for after the last round began and before the store: this
    // thread goes round again unless another took it over.
    idle = false;
  }
}

bool CQorvSocketXmlServer::WriteAnswer(int32_t connection, const CQorvSocketStream& record,
                                       const CQorvSocketXmlServerLimits& limits) {
  CQorvDllNetServer* net = g_QorvDllNetServer;
  int32_t cancel = 0;
  if (limits.answerMinBytesPerSecond <= 0 || net->m_WriteBuffers == nullptr) {
    return net->m_WriteStream(connection, const_cast<CQorvSocketStream*>(&record), &cancel,
                              limits.readWriteTimeoutMs) != 0;
  }
  CQorvSocketStreamFramePieces frame;
  if (!frame.Build(record)) {
    return false;
  }
  QorvWriteBuffer pieces[4];
  for (int i = 0; i < frame.count; ++i) {
    pieces[i] = QorvWriteBuffer{static_cast<const char*>(frame.data[i]),
                                static_cast<int32_t>(frame.size[i])};
  }
  // One deadline for the whole frame: a peer taking a byte now and then
  // keeps an idle time-out from ever running out.
  const int64_t deadlineMs =
      int64_t{std::max(0, limits.readWriteTimeoutMs)} +
      static_cast<int64_t>(frame.total) * 1000 / limits.answerMinBytesPerSecond;
  return net->m_WriteBuffers(connection, pieces, frame.count, &cancel,
                             static_cast<int32_t>(std::min<int64_t>(deadlineMs, INT32_MAX))) ==
         static_cast<int64_t>(frame.total);
}

bool CQorvSocketXmlServer::ProcessWithinAnswerRoom(CQorvServerSocketData& session,
                                                   CQorvTinyXmlDoc& request,
                                                   CQorvTinyXmlDoc& response,
                                                   bool holdsPlace, CQorvAnswerOwner owner) {
  CQorvAnswerCharge* charge = session.GetAnswerCharge();
  while (true) {
    const bool processed = ProcessRequest(session, request, response);
    if (!processed || charge == nullptr || !charge->NeedsRoom()) {
      return processed;
    }
    // The part built is dropped and its memory given back to the system
    // before the wait: a request waiting with its part kept (in the
    // document's node pools or its thread's arena) would hold it beside
    // the answers that have the room.
    response.Release();
    if (charge->GetCounted() > std::max(0, GetLimits().giveBackAfterBytes)) {
      GiveBackMemory();
    }
    if (holdsPlace) {
      LeaveCommand(owner);
    }
    const bool room = charge->WaitForRoom();
    if (holdsPlace) {
      EnterCommand(owner);
    }
    if (!IsRunning()) {
      return false;
    }
    if (!room) {
      tinyxml2::XMLElement* answer = nullptr;
      if (!response.AddRootElement(u"response", answer) || answer == nullptr) {
        return false;
      }
      SetResult(answer, false, charge->RefusalMessage());
      return true;
    }
  }
}

bool CQorvSocketXmlServer::ProcessRequest(CQorvServerSocketData& session,
                                          CQorvTinyXmlDoc& request, CQorvTinyXmlDoc& response) {
  const tinyxml2::XMLElement* root = request.GetRootElement();
  if (root == nullptr) {
    return false;
  }
  CQorvRequestCommand scratch;
  const CQorvRequestCommand& command = CommandOf(session, root, scratch);
  response.Clear();
  tinyxml2::XMLElement* answer = nullptr;
  if (!response.AddRootElement(u"response", answer) || answer == nullptr) {
    return false;
  }
  if (command.isInt) {
    bool result = OnIntCommand(session, root, CommandNumber(command.text), answer);
    OnIdle();
    return result;
  }
  if (command.text == u"test_alive") {
    SetResult(answer, true, u"");
    return true;
  }
  bool result = OnCommand(session, root, command.text, answer);
  OnIdle();
  return result;
}
