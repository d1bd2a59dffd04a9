/*
 * Runs the process's connection pool on top of CQorvPool's free and busy lists. GetClient reuses a
 * free connection or builds, configures and logs in a new one, ReleaseClient returns it, and
 * CloseAll sets the shutdown flag and shuts every listed connection. Connect settings are copied
 * into each new client under m_connectInfoLock, so later changes reach only connections made
 * afterwards. The three refusal texts go through QorvTranslate, so callers see them in their
 * language.
 */
#include "serverlist/client_pool.h"

#include <new>

#include "foundation/locale.h"
#include "foundation/strings.h"

namespace {

constexpr char16_t kShutdown[] = u"The server is shutdown.";
constexpr char16_t kPoolFull[] = u"Client connection pool is full.";
constexpr char16_t kNoMemory[] = u"Memory not enough to create client.";

}  // namespace

CRobotClientManager* g_RobotClientManager = nullptr;

void RobotClientManagerStart() {
  if (g_RobotClientManager == nullptr) {
    g_RobotClientManager = new CRobotClientManager();
  }
}

void RobotClientManagerEnd() {
  delete g_RobotClientManager;
  g_RobotClientManager = nullptr;
}

CRobotClientManager::CRobotClientManager(int32_t maxCount) { SetMaxCount(maxCount); }

CRobotClientManager::~CRobotClientManager() {
  CloseAll();
  // Lent connections come back through ReleaseClient, which must still find
  // this whole object: wait for them here, not in the pool's destructor.
  DrainAndFree();
  CQorvAutoLock hold(m_connectInfoLock);
}

void CRobotClientManager::SetConnectInfo(const std::u16string& address,
                                         const std::u16string& userName,
                                         const std::u16string& password) {
  CQorvAutoLock hold(m_connectInfoLock);
  m_serverAddress = address;
  m_userName = userName;
  m_password = password;
}

void CRobotClientManager::SetClientTimeouts(const CQorvSocketXmlTimeouts& timeouts) {
  CQorvAutoLock hold(m_connectInfoLock);
  m_timeouts = timeouts;
}

void CRobotClientManager::SetMarkFile(const std::u16string& path) {
  auto mark = std::make_shared<CRobotClientMark>(path);
  CQorvAutoLock hold(m_connectInfoLock);
  m_mark = std::move(mark);
}

bool CRobotClientManager::IsPoolAccount(const std::u16string& userName) {
  CQorvAutoLock hold(m_connectInfoLock);
  return !m_userName.empty() && userName.size() == m_userName.size() &&
         CQorvStrings::CompareWideIgnoreCase(userName.c_str(), m_userName.c_str()) == 0;
}

CRobotSocketClient* CRobotClientManager::CreateClient() {
  return new (std::nothrow) CRobotSocketClient();
}

CRobotSocketClient* CRobotClientManager::GetClient(std::u16string& message) {
  if (IsShutdown()) {
    message = QorvTranslate(kShutdown);
    return nullptr;
  }
  if (CRobotSocketClient* client = PopFree()) {
    return client;
  }
  // Checked before creating, so a full pool refuses without connecting. The check and the later
  // Put are separate, so callers running together can all pass here, and the Put below decides.
  if (IsFull()) {
    message = QorvTranslate(kPoolFull);
    return nullptr;
  }
  CRobotSocketClient* client = CreateClient();
  if (client == nullptr) {
    message = QorvTranslate(kNoMemory);
    return nullptr;
  }
  {
    CQorvAutoLock hold(m_connectInfoLock);
    client->SetServerAddress(m_serverAddress);
    client->SetUserName(m_userName);
    client->SetPassword(m_password);
    client->SetTimeouts(m_timeouts);
    client->SetMarkHolder(m_mark);
  }
  // Login runs outside every lock, so a slow connect does not block other borrowers. On failure,
  // OnLogin's message is returned as it is.
  if (!client->OnLogin(message)) {
    delete client;
    return nullptr;
  }
  // Under the pool lock, so that a CloseAll either refuses it here or finds
  // it in the busy list and closes it.
  bool shutdown = false;
  bool added = false;
  {
    CQorvAutoLock hold(m_lock);
    shutdown = IsShutdown();
    added = !shutdown && Put(client, true);
  }
  if (!added) {
    delete client;
    message = QorvTranslate(shutdown ? kShutdown : kPoolFull);
    return nullptr;
  }
  return client;
}

void CRobotClientManager::ReleaseClient(CRobotSocketClient* client) {
  if (client == nullptr) {
    return;
  }
  {
    CQorvAutoLock hold(m_lock);
    // Only connections in the busy list are taken back, so a second release or a foreign pointer
    // returns here without touching the free list.
    if (m_busy.IndexOf(client) < 0) {
      return;
    }
  }
  // Only the releasing thread holds a lent connection, so it may be closed
  // outside the lock before anyone else can borrow it.
  if (client->TakeVisitorLogin()) {
    client->Disconnect();
  }
  GiveBack(client);
}

void CRobotClientManager::CloseAll() {
  // Set before taking the lock, so a GetClient already past its first check is caught by the
  // recheck under m_lock.
  IntLockSet(&m_shutdown, 1);
  CQorvAutoLock hold(m_lock);
  for (CRobotSocketClient* client : m_busy) {
    client->Shutdown();
  }
  for (CRobotSocketClient* client : m_free) {
    client->Shutdown();
  }
}
