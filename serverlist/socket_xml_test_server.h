// Test helpers for the socket-XML client: the three support libraries
// loaded from the build's install tree, and a small socket-XML server on the
// TCP server library that speaks the protocol as the database server does
// (login first, "__error_code" 1, "test_alive", connections closed without
// an answer; "visitor_login" checks an account as "login" does and leaves
// the session as it was) and records every request it reads. Tests and
// benchmarks only.
//
// The server's callbacks are plain functions of the library, so one server
// runs at a time in a process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/dll_knl.h"
#include "foundation/dll_netclient.h"
#include "foundation/dll_netserver.h"
#include "foundation/strings.h"
#include "foundation/xml.h"
#include "serverlist/records.h"
#include "serverlist/socket_xml.h"
#include "support/socket/socket_test_support.h"

namespace SocketXmlTest {

// Makes the program's bindings of qorvknl, qorvnetclient and qorvnetserver
// and loads each one that is not loaded yet from the folder (ending with
// '/'). False with the binding's message when one fails.
inline bool LoadModules(const std::string& folder, std::u16string& error) {
  QorvDllKnlStart();
  QorvDllNetClientStart();
  QorvDllNetServerStart();
  const std::u16string path = FromUtf8(folder);
  return (g_QorvDllKnl->IsLoaded() || g_QorvDllKnl->LoadByName(kQorvKnlFileName, error, path)) &&
         (g_QorvDllNetClient->IsLoaded() ||
          g_QorvDllNetClient->LoadByName(kQorvNetClientFileName, error, path)) &&
         (g_QorvDllNetServer->IsLoaded() ||
          g_QorvDllNetServer->LoadByName(kQorvNetServerFileName, error, path));
}

// Unloads and destroys them again (the server library first: its end waits
// for the connection threads, which use the kernel library).
inline void UnloadModules() {
  QorvDllNetServerEnd();
  QorvDllNetClientEnd();
  QorvDllKnlEnd();
}

// One request as the server read it.
struct Request {
  int32_t connection = 0;
  std::u16string command;
  std::vector<std::pair<std::u16string, std::u16string>> attributes;  // in document order
  std::u16string text;                                                // the root's text

  // The attribute's value, or the empty text.
  std::u16string Get(const std::u16string& name) const {
    for (const auto& attribute : attributes) {
      if (attribute.first == name) {
        return attribute.second;
      }
    }
    return std::u16string();
  }
  bool Has(const std::u16string& name) const {
    for (const auto& attribute : attributes) {
      if (attribute.first == name) {
        return true;
      }
    }
    return false;
  }
  // The attribute names after "cmd", in order.
  std::vector<std::u16string> Names() const {
    std::vector<std::u16string> names;
    for (size_t i = 1; i < attributes.size(); ++i) {
      names.push_back(attributes[i].first);
    }
    return names;
  }
};

// Answers one command of a logged-in session: writes data on the response
// root and returns "_result" with the message for "_msg".
using Handler = std::function<bool(const Request& request, const tinyxml2::XMLElement* root,
                                   tinyxml2::XMLElement* response, std::u16string& message)>;

class Server {
public:
  Server() = default;
  ~Server() { Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on a free port; false when the library is not loaded or no
  // port could be had.
  bool Start() {
    CQorvDllNetServer* net = g_QorvDllNetServer;
    if (net == nullptr || net->m_Listen == nullptr) {
      return false;
    }
    Instance().store(this);
    m_port = qorv_test::ListenOnFreePort(
        [&](uint16_t port) { return net->m_Listen(port, nullptr, OnRead, OnDisconnect) != 0; });
    if (m_port != 0) {
      return true;
    }
    Instance().store(nullptr);
    return false;
  }

  // Closes the listener and every connection, after letting held answers go.
  void Stop() {
    if (m_port == 0) {
      return;
    }
    ReleaseHeld();
    if (g_QorvDllNetServer != nullptr && g_QorvDllNetServer->m_Shutdown != nullptr) {
      g_QorvDllNetServer->m_Shutdown(m_port);
    }
    m_port = 0;
    Instance().store(nullptr);
  }

  int32_t GetPort() const { return m_port; }
  std::u16string GetAddress() const { return u"127.0.0.1:" + FromUtf8(std::to_string(m_port)); }

  // An account that "login" accepts (the password in the digest form), and
  // the purviews and the user id (when not -1) its answer carries.
  void AddAccount(const std::u16string& userName, const std::u16string& password,
                  const std::u16string& purviews = u"", int64_t id = -1) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_accounts[userName] = {password, purviews, id};
  }
  void SetHandler(const std::u16string& command, Handler handler) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_handlers[command] = std::move(handler);
  }
  // The next `count` requests of the command are read, recorded and then
  // answered with nothing: the server closes the connection.
  void DropNext(const std::u16string& command, int count = 1) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_drops[command] += count;
  }
  // The next request of the command is recorded and its answer held until
  // ReleaseHeld (or 10 s).
  void HoldNext(const std::u16string& command) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_holds[command] += 1;
    m_released = false;
  }
  void ReleaseHeld() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  // Every session forgets its login (as after a server restart that kept
  // the connections).
  void ForgetSessions() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_sessions.clear();
  }
  // Closes every open connection from the server's side.
  void DisconnectAll() {
    CQorvDllNetServer* net = g_QorvDllNetServer;
    int32_t ids[1024];
    int32_t count = net->m_EnumClients(m_port, ids, 1024);
    for (int32_t i = 0; i < count; ++i) {
      net->m_Disconnect(ids[i]);
    }
  }
  int32_t ActiveConnections() const {
    return g_QorvDllNetServer->m_GetActiveConnections(m_port);
  }

  // Whether requests are kept (on at the start; benchmarks turn it off).
  void SetRecording(bool on) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_recording = on;
  }

  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_requests;
  }
  int Count(const std::u16string& command) {
    std::lock_guard<std::mutex> hold(m_mutex);
    int count = 0;
    for (const Request& request : m_requests) {
      count += request.command == command ? 1 : 0;
    }
    return count;
  }
  // The commands read, in order, leaving out "test_alive" and "login" when
  // asked.
  std::vector<std::u16string> Commands(bool withProtocol = true) {
    std::lock_guard<std::mutex> hold(m_mutex);
    std::vector<std::u16string> commands;
    for (const Request& request : m_requests) {
      if (withProtocol || (request.command != u"test_alive" && request.command != u"login")) {
        commands.push_back(request.command);
      }
    }
    return commands;
  }
  // The last request of the command (an empty one when there is none).
  Request Last(const std::u16string& command) {
    std::lock_guard<std::mutex> hold(m_mutex);
    for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it) {
      if (it->command == command) {
        return *it;
      }
    }
    return Request();
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_requests.clear();
  }

private:
  struct Account {
    std::u16string password;
    std::u16string purviews;
    int64_t id = -1;
  };
  struct Session {
    bool loggedIn = false;
  };

  static std::atomic<Server*>& Instance() {
    static std::atomic<Server*> instance{nullptr};
    return instance;
  }
  static void OnRead(int32_t connection) {
    if (Server* server = Instance().load()) {
      server->Serve(connection);
    }
  }
  static void OnDisconnect(int32_t connection) {
    if (Server* server = Instance().load()) {
      std::lock_guard<std::mutex> hold(server->m_mutex);
      server->m_sessions.erase(connection);
    }
  }

  static void SetResult(tinyxml2::XMLElement* root, bool result, const std::u16string& message) {
    XmlSetAttrBool(root, u"_result", result);
    XmlSetAttr(root, u"_msg", message);
  }

  static Request Record(int32_t connection, const tinyxml2::XMLElement* root) {
    Request request;
    request.connection = connection;
    XmlGetAttr(root, u"cmd", request.command);
    for (const tinyxml2::XMLAttribute* attribute = root->FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next()) {
      request.attributes.emplace_back(FromUtf8(attribute->Name()), FromUtf8(attribute->Value()));
    }
    XmlGetText(root, request.text);
    return request;
  }

  // Takes one pending drop or hold of the command.
  bool Take(std::map<std::u16string, int>& counts, const std::u16string& command) {
    auto found = counts.find(command);
    if (found == counts.end() || found->second <= 0) {
      return false;
    }
    --found->second;
    return true;
  }

  void Serve(int32_t connection) {
    CQorvDllNetServer* net = g_QorvDllNetServer;
    bool loggedIn = false;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      loggedIn = m_sessions[connection].loggedIn;
    }
    int32_t limit = loggedIn ? kQorvSocketXmlSessionReadLimit : kQorvSocketXmlLoginReadLimit;
    CQorvSocketData socketData;
    CQorvSocketStream record(KnlMemoryAllocHook, KnlMemoryFreeHook);
    CQorvTinyXmlDoc request;
    int32_t cancel = 0;
    if (net->m_ReadStream(connection, &record, limit, &cancel, 10000) == 0 ||
        !CQorvSocketXmlBase::Unpack(socketData, record, request, limit) ||
        request.GetRootElement() == nullptr) {
      net->m_Disconnect(connection);
      return;
    }
    const tinyxml2::XMLElement* root = request.GetRootElement();
    Request recorded = Record(connection, root);
    Handler handler;
    Account account;
    bool drop = false;
    bool held = false;
    bool knownAccount = false;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      if (m_recording) {
        m_requests.push_back(recorded);
      }
      drop = Take(m_drops, recorded.command);
      held = Take(m_holds, recorded.command);
      auto found = m_handlers.find(recorded.command);
      if (found != m_handlers.end()) {
        handler = found->second;
      }
      if (recorded.command == u"login" || recorded.command == u"visitor_login") {
        auto user = m_accounts.find(recorded.Get(u"username"));
        knownAccount = user != m_accounts.end() && user->second.password == recorded.Get(u"password");
        if (knownAccount) {
          account = user->second;
        }
      }
    }
    if (held) {
      std::unique_lock<std::mutex> hold(m_mutex);
      m_changed.wait_for(hold, std::chrono::seconds(10), [this] { return m_released; });
    }
    if (drop) {
      net->m_Disconnect(connection);
      return;
    }
    CQorvTinyXmlDoc response(u"", true);
    tinyxml2::XMLElement* answer = nullptr;
    response.AddRootElement(u"response", answer);
    Answer(connection, recorded, root, answer, handler, knownAccount, account);
    if (!CQorvSocketXmlBase::Pack(socketData, response, record) ||
        net->m_WriteStream(connection, &record, &cancel, 10000) == 0) {
      net->m_Disconnect(connection);
      return;
    }
    net->m_Flush(connection);
  }

  // The answer to a login of the request's account: its record, or the
  // database server's sentence for a wrong password.
  static void AnswerLogin(const tinyxml2::XMLElement* root, tinyxml2::XMLElement* answer,
                          bool knownAccount, const Account& account) {
    CUserItem user;
    user.ReadXml(root);
    std::u16string message;
    if (knownAccount) {
      user.SetStringPurviews(account.purviews);
      if (account.id != -1) {
        user.SetId(account.id);
      }
      user.WriteXmlWithoutPassword(answer);
    } else {
      message = u"The password incorrect when the user " + user.GetUsername() + u" logging.";
    }
    SetResult(answer, knownAccount, message);
  }

  void Answer(int32_t connection, const Request& recorded, const tinyxml2::XMLElement* root,
              tinyxml2::XMLElement* answer, const Handler& handler, bool knownAccount,
              const Account& account) {
    std::u16string message;
    if (recorded.command == u"test_alive") {
      SetResult(answer, true, message);
      return;
    }
    if (recorded.command == u"login") {
      AnswerLogin(root, answer, knownAccount, account);
      std::lock_guard<std::mutex> hold(m_mutex);
      m_sessions[connection].loggedIn = knownAccount;
      return;
    }
    bool loggedIn = false;
    {
      std::lock_guard<std::mutex> hold(m_mutex);
      loggedIn = m_sessions[connection].loggedIn;
    }
    if (!loggedIn) {
      XmlSetAttrInt(answer, u"__error_code", 1);
      SetResult(answer, false, u"Please login first.");
      return;
    }
    if (recorded.command == u"visitor_login") {
      AnswerLogin(root, answer, knownAccount, account);
      return;
    }
    bool result = handler ? handler(recorded, root, answer, message) : true;
    SetResult(answer, result, message);
  }

  int32_t m_port = 0;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_released = false;
  bool m_recording = true;
  std::map<std::u16string, Account> m_accounts;
  std::map<std::u16string, Handler> m_handlers;
  std::map<std::u16string, int> m_drops;
  std::map<std::u16string, int> m_holds;
  std::map<int32_t, Session> m_sessions;
  std::vector<Request> m_requests;
};

}  // namespace SocketXmlTest
