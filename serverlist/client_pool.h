// CRobotClientManager: the web server's pool of database connections, and
// CRobotClientLease, the scope object through which a page handler borrows
// one.
//
// The pool lends CRobotSocketClient objects, each an open socket-XML
// connection logged in with the web entry's database account. It reuses
// them last in, first out, holds at most 512 (lent plus waiting), never
// closes an idle one and refuses new work once CloseAll has run. It owns
// every connection; lent connections are waited for when it is destroyed.
//
//   std::u16string message;
//   CRobotClientLease client(*g_RobotClientManager, message);
//   if (!client) { show message; return; }
//   client->GetOption(options, message);
//   // given back when `client` leaves the scope, exceptions included
//
// The process's pool, g_RobotClientManager, is made by
// RobotClientManagerStart and destroyed by RobotClientManagerEnd: the web
// server calls them at its start and end (before it unloads the TCP client
// library).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/containers.h"
#include "foundation/locks.h"
#include "serverlist/db_commands.h"

class CRobotClientManager : public CQorvPool<CRobotSocketClient*> {
public:
  static constexpr int32_t kDefaultMaxCount = 512;

  explicit CRobotClientManager(int32_t maxCount = kDefaultMaxCount);
  // CloseAll, then waits until every lent connection is back and destroys
  // them all.
  virtual ~CRobotClientManager();

  // The address and account of connections made from now on (existing
  // ones keep theirs). The password in the password-digest form.
  void SetConnectInfo(const std::u16string& address, const std::u16string& userName,
                      const std::u16string& password);
  // The time-outs of connections made from now on.
  void SetClientTimeouts(const CQorvSocketXmlTimeouts& timeouts);
  // The file of the mark that the logins of connections made from now on
  // carry (client_mark.h), read now; empty: the mark is kept in memory.
  // Without this call the logins carry no mark.
  void SetMarkFile(const std::u16string& path);
  // Whether the name is the account the pool's connections log in with
  // (ASCII letters without regard to case, as the knowledge base finds
  // names).
  bool IsPoolAccount(const std::u16string& userName);

  // Lends a connection: the one given back last, else a new one, connected
  // and logged in (outside the pool's locks). Null with the message "The
  // server is shutdown.", "Client connection pool is full." (no waiting),
  // "Memory not enough to create client." or the connect or login message.
  // A connection from the free list is not probed here (its next command
  // probes it) and leaves the message untouched.
  CRobotSocketClient* GetClient(std::u16string& message);
  // Gives a lent connection back to the end of the free list, still
  // connected, unless a visitor's Login used it: that one is disconnected
  // first. Null, and a connection that is not lent out (a second release),
  // are ignored.
  void ReleaseClient(CRobotSocketClient* client);
  // For good: GetClient fails from now on, and every connection, lent or
  // waiting, is disconnected and refuses to connect again (a lent one's
  // running command fails). Nothing is destroyed.
  void CloseAll();
  bool IsShutdown() { return IntLockGet(&m_shutdown) != 0; }

protected:
  // A new unconnected connection, or null when memory runs out.
  virtual CRobotSocketClient* CreateClient();

private:
  volatile int32_t m_shutdown = 0;
  CQorvLock m_connectInfoLock;  // guards the texts and time-outs below
  std::u16string m_serverAddress;
  std::u16string m_userName;
  std::u16string m_password;
  CQorvSocketXmlTimeouts m_timeouts;
  std::shared_ptr<CRobotClientMark> m_mark;
};

// One borrowed connection, given back (ReleaseClient) when the lease ends.
class CRobotClientLease {
public:
  CRobotClientLease(CRobotClientManager& manager, std::u16string& message)
      : m_manager(&manager), m_client(manager.GetClient(message)) {}
  ~CRobotClientLease() { Release(); }
  CRobotClientLease(CRobotClientLease&& other) noexcept
      : m_manager(other.m_manager), m_client(other.m_client) {
    other.m_client = nullptr;
  }
  CRobotClientLease(const CRobotClientLease&) = delete;
  CRobotClientLease& operator=(const CRobotClientLease&) = delete;
  CRobotClientLease& operator=(CRobotClientLease&&) = delete;

  CRobotSocketClient* Get() const { return m_client; }
  CRobotSocketClient* operator->() const { return m_client; }
  explicit operator bool() const { return m_client != nullptr; }

  // Gives the connection back now; the lease is then empty.
  void Release() {
    if (m_client != nullptr) {
      CRobotSocketClient* client = m_client;
      m_client = nullptr;
      m_manager->ReleaseClient(client);
    }
  }

private:
  CRobotClientManager* m_manager;
  CRobotSocketClient* m_client;
};

// The web server's pool: null before RobotClientManagerStart and after
// RobotClientManagerEnd.
extern CRobotClientManager* g_RobotClientManager;
// Makes the pool (once; later calls do nothing).
void RobotClientManagerStart();
// Destroys it (CloseAll, then waits for lent connections), before the TCP
// client library is unloaded.
void RobotClientManagerEnd();
