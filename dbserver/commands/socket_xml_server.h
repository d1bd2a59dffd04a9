// The server side of the socket-XML protocol: CQorvSocketXmlServer listens
// on one TCP port through the TCP server library (g_QorvDllNetServer),
// keeps one session per connection, reads one framed request at a time,
// unpacks it into an XML document, hands the command to a virtual
// operation and packs and writes the response. It knows nothing of the
// commands themselves: the database server's CRobotDBSocketServer
// (db_socket_server.h) overrides the command operation.
//
// Threads: the library calls OnReceive on each connection's own thread, so
// requests of different connections run at the same time and those of one
// connection one after another. A request works on a private copy of its
// session, taken and given back under the session lock; no lock is held
// while a command runs. The number of commands running at once is bounded
// (the others wait their turn), so a flood of connections cannot run the
// engine on a thousand threads; so are those of one ordinary account and of
// all of them (AnswerOwner), which also hold at most their shares of the
// memory answers being built may hold (answer_room.h).
//
// Limits: a frame is refused (and the connection closed) as soon as its
// length is read when it is longer than kQorvSocketXmlLoginReadLimit
// (16 KiB, room for any login) before the session has logged in and, after,
// beyond
// kQorvSocketXmlSessionReadLimit (room for an article upload of 20 MiB) or
// the smaller ordinary limit the derived server chooses for a session
// (RequestLimit); after a large request the memory the allocator keeps
// free is given back, so a peer's large frames do not stay in the
// process's size. Unpacking refuses to
// expand past the same limit and checks the document's structure (small
// budgets before login) in one pass before parsing; a read or write that
// makes no progress for 10 seconds closes the connection; the listener
// takes at most CQorvSocketXmlServerLimits::maxConnections connections. An
// answer's frame must also leave whole at a least pace
// (answerMinBytesPerSecond) beside a grace of that time-out, so that a
// peer that takes a large answer a few bytes at a time cannot keep its
// memory; while it is written the answer holds its frame's bytes alone in
// the answer room.
// The TCP server library itself bounds the connections that have not
// logged in (per address and in all) and, told of each login and its class
// (LoginClass), those logged in with ordinary accounts (per account, per
// address and in all), closes the former when they stay idle, and
// probes every connection with TCP keep-alive so a vanished peer goes; the
// listener is given no keep-alive time of its own, which would turn those
// bounds off.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "dbserver/commands/answer_room.h"
#include "foundation/xml.h"
#include "serverlist/socket_xml.h"
#include "support/socket/socket_types.h"

// The request limit of a logged-in session that sends no large requests:
// the protocol's first limit after login, room for any talk, user, word or
// option record.
inline constexpr int32_t kQorvSocketXmlOrdinaryReadLimit = 4194304;

// The memory answers being built may hold together, unless set otherwise.
inline constexpr int32_t kQorvDefaultAnswerMegabytes = 512;

// The command a request names: its root's "cmd" text and whether
// "is_int_cmd" is set, read once for every step of the request.
struct CQorvRequestCommand {
  std::u16string text;
  bool isInt = false;
  void Read(const tinyxml2::XMLElement* root);
};

// Work a connection carries from one request to its next (a download sent
// in parts): kept by the connection's session, never copied, and gone with
// the connection.
class CQorvSessionTask {
public:
  virtual ~CQorvSessionTask() = default;
};

// The state of one connection of the command server: the socket data
// (key text, connection id, byte counts) and who has logged in on it.
class CQorvServerSocketData : public CQorvSocketData {
public:
  CQorvServerSocketData() = default;
  ~CQorvServerSocketData() override = default;

  // Key text empty, connection id 0, purviews and user name empty, user id
  // -1, not logged in (the byte counts stay).
  void Reset() override;
  // Copies the key text, the counters, purviews, user name, user id, the
  // logged-in flag and the peer address of another session.
  virtual void CopyFrom(CQorvServerSocketData& other);

  const std::u16string& GetPurviews() const { return m_purviews; }
  void SetPurviews(const std::u16string& purviews) { m_purviews = purviews; }
  const std::u16string& GetUsername() const { return m_username; }
  void SetUsername(const std::u16string& name) { m_username = name; }
  int64_t GetUserId() const { return m_userId; }
  void SetUserId(int64_t id) { m_userId = id; }
  bool IsLoggedIn() const { return m_loggedIn; }
  void SetLoggedIn(bool on) { m_loggedIn = on; }
  // The peer's address as the TCP library reported it at the first
  // request (empty until then).
  const std::u16string& GetPeerAddress() const { return m_peerAddress; }
  void SetPeerAddress(const std::u16string& address) { m_peerAddress = address; }

  // True when the purviews text holds code + ";" (case-sensitive).
  bool HasPurview(const std::u16string& code) const;

  // The connection is closed once the answer to this request has gone (a
  // login refused for the bounds of logged-in connections: a peer that
  // sends it again and again does so on a new connection, which a
  // listener at its maximum may close for a newcomer). Not copied.
  void CloseAfterAnswer() { m_closeAfterAnswer = true; }
  bool ClosesAfterAnswer() const { return m_closeAfterAnswer; }
  // The account of the answer of the request being served (answer_room.h;
  // null outside a request). Not copied: it belongs to the request.
  CQorvAnswerCharge* GetAnswerCharge() const { return m_answerCharge; }
  void SetAnswerCharge(CQorvAnswerCharge* charge) { m_answerCharge = charge; }
  // The command of the request being served, as the command server read
  // it (null outside a request, or when the request has no root). Not
  // copied: it belongs to the request.
  const CQorvRequestCommand* GetRequestCommand() const { return m_requestCommand; }
  void SetRequestCommand(const CQorvRequestCommand* command) { m_requestCommand = command; }
  // Starts a request on the session: its answer's account set, the close
  // after the answer cleared (both belong to one request).
  void BeginRequest(CQorvAnswerCharge* charge) {
    m_answerCharge = charge;
    m_closeAfterAnswer = false;
    m_requestCommand = nullptr;
  }
  // Ends it: what belonged to the request is let go.
  void EndRequest() {
    m_answerCharge = nullptr;
    m_requestCommand = nullptr;
  }
  // Whether CopyFrom(other) would change what this session holds besides
  // its byte counts (a derived session that copies more compares more).
  virtual bool DiffersBesidesCounts(const CQorvServerSocketData& other) const;
  // The connection's task (null when none); a new one replaces the last.
  // Not copied: it stays with the session the connection is served on.
  CQorvSessionTask* GetTask() const { return m_task.get(); }
  void SetTask(std::unique_ptr<CQorvSessionTask> task) { m_task = std::move(task); }

private:
  std::u16string m_purviews;
  std::u16string m_username;
  int64_t m_userId = -1;
  bool m_loggedIn = false;
  std::u16string m_peerAddress;
  bool m_closeAfterAnswer = false;
  CQorvAnswerCharge* m_answerCharge = nullptr;
  const CQorvRequestCommand* m_requestCommand = nullptr;
  std::unique_ptr<CQorvSessionTask> m_task;
};

// The bounds of the command server. Defaults are the protocol's; the
// database server program reads them from its settings.
struct CQorvSocketXmlServerLimits {
  int32_t maxConnections = 1024;        // open connections of the listener
  int32_t maxRunningCommands = 64;      // commands carried out at once
  int32_t readWriteTimeoutMs = 10000;   // a frame that makes no progress this long
  // The pace at which a peer must take an answer: its frame is written
  // whole within readWriteTimeoutMs and a second more for each this many
  // bytes, else the connection is closed (0: only the time-out without
  // progress). The clients' own wait for an answer: 10 s and a second for
  // each 64 KiB. The database server's setting
  // "DbServerAnswerMinBytesPerSecond".
  int32_t answerMinBytesPerSecond = 65536;
  int32_t loggedInRequestLimit = kQorvSocketXmlSessionReadLimit;
  int32_t loginRequestLimit = kQorvSocketXmlLoginReadLimit;
  // A logged-in session that has no business sending large requests (the
  // database server: one without the articles purview). Above
  // loginRequestLimit, which the TCP library takes as the sign of a login.
  int32_t ordinaryRequestLimit = kQorvSocketXmlOrdinaryReadLimit;
  // After a request or an answer larger than this, the memory the
  // process's allocator holds free is given back to the system.
  int32_t giveBackAfterBytes = 1048576;
  // Logged-in connections of ordinary accounts: of one account, from one
  // peer address, in all (0: no bound; three quarters of maxConnections in
  // all by default). The TCP library keeps the bounds (the program tells
  // it before the listen, netserver_exports.h); a derived server may refuse
  // a login over one before the password is checked.
  int32_t accountConnections = 16;
  int32_t addressConnections = 64;
  int32_t ordinaryConnections = 768;
  // The memory that answers being built may hold together, bytes
  // (answer_room.h; 0: no bound). The database server's setting
  // "DbServerAnswerMegabytes".
  int64_t answerBytes = int64_t{kQorvDefaultAnswerMegabytes} << 20;
  // The shares of ordinary accounts (AnswerOwner: those LoginClass names
  // as ordinary): of the answer memory, what one account's answers and
  // what all of theirs may hold together (bytes), and of the running
  // commands, how many one account and all of them may run at once (0: no
  // bound; by default an eighth and a half of the memory, an eighth and
  // three quarters of the places). The others (administrators, the web
  // server's own account, which asks for every visitor) are bounded by the
  // whole alone. The database server's settings
  // "DbServerAccountAnswerMegabytes", "DbServerOrdinaryAnswerMegabytes",
  // "DbServerAccountRunningCommands" and "DbServerOrdinaryRunningCommands".
  int64_t accountAnswerBytes = answerBytes / 8;
  int64_t ordinaryAnswerBytes = answerBytes / 2;
  int32_t accountCommands = 8;
  int32_t ordinaryCommands = 48;
};

class CQorvSocketXmlServer : public CQorvSocketXmlBase {
public:
  CQorvSocketXmlServer();
  // Shutdown, then every stored session destroyed.
  ~CQorvSocketXmlServer() override;
  CQorvSocketXmlServer(const CQorvSocketXmlServer&) = delete;
  CQorvSocketXmlServer& operator=(const CQorvSocketXmlServer&) = delete;

  // Answers one named command; the base answers every command as invalid
  // and returns true. False only when the exchange cannot go on (the
  // connection is then closed without an answer).
  virtual bool OnCommand(CQorvServerSocketData& session, const tinyxml2::XMLElement* request,
                         const std::u16string& command, tinyxml2::XMLElement* response);
  // Answers a numbered command: always as invalid, with the number.
  virtual bool OnIntCommand(CQorvServerSocketData& session, const tinyxml2::XMLElement* request,
                            int32_t command, tinyxml2::XMLElement* response);
  // A new, reset session object (null when memory runs out).
  virtual CQorvServerSocketData* CreateSessionData();
  // Called after every request that reached a command operation.
  virtual void OnIdle() {}
  // Called with each unpacked request before it waits for its turn among
  // the running commands: a wait imposed on the request (a login after
  // failures) is spent here, holding no place a command could use. A text
  // returned refuses the request: it is answered "_result" "false" with
  // that message and reaches no command operation.
  virtual std::u16string BeforeCommand(CQorvServerSocketData&, const tinyxml2::XMLElement*) {
    return std::u16string();
  }
  // Whether the request waits for and holds one of the running-command
  // places while it is carried out (every request, unless the derived
  // server bounds some by other means: the database server's password
  // checks wait for places of their own, so that a flood of them never
  // keeps cheaper commands waiting).
  virtual bool HoldsCommandPlace(const CQorvServerSocketData&, const tinyxml2::XMLElement*) {
    return true;
  }
  // The largest request frame the session may send: loggedInRequestLimit
  // once it has logged in, loginRequestLimit before.
  virtual int32_t RequestLimit(const CQorvServerSocketData& session,
                               const CQorvSocketXmlServerLimits& limits) const;
  // What the TCP library is told of the session's login (SetSocketLoggedIn's
  // value, netserver_exports.h): 0 before it, else an ordinary account
  // numbered from its user id. The library is told whenever it changes; a
  // login it refuses (the account, the address or all ordinary accounts
  // hold their bound of logged-in connections) leaves the session logged
  // out, answered that too many connections are logged in.
  virtual int32_t LoginClass(const CQorvServerSocketData& session) const;
  // Whose answer and command place a request of the session takes, for the
  // shares of ordinary accounts: the LoginClass of an ordinary account,
  // else 0 (not bounded by a share).
  CQorvAnswerOwner AnswerOwner(const CQorvServerSocketData& session) const;

  void SetPort(int32_t port) { m_port.store(port); }
  int32_t GetPort() const { return m_port.load(); }
  // Set before Listen; the request limits are read at every request.
  void SetLimits(const CQorvSocketXmlServerLimits& limits);
  CQorvSocketXmlServerLimits GetLimits() const;

  // Shuts any listener of the port down, then listens on the stored port
  // with the callbacks given; logs "Start socket server at port %d
  // failed." or "... success.". The callbacks are the process-wide ones of
  // the program (the library takes plain functions).
  bool Listen(QorvConnectionCallback onRead, QorvConnectionCallback onDisconnect);
  // Stops listening: closes the listener and every connection and waits
  // for their threads. True also when nothing was listening.
  bool Shutdown();
  // True between a successful Listen and the next Shutdown: callbacks do
  // nothing outside that span.
  bool IsRunning() const { return m_running.load() != 0; }

  // Serves one request of a readable connection (the library's read
  // callback).
  void OnReceive(int32_t connection);
  // Dispatches one request document into the response document; false
  // when the request has no root or the response cannot be made.
  bool ProcessRequest(CQorvServerSocketData& session, CQorvTinyXmlDoc& request,
                      CQorvTinyXmlDoc& response);

  // The command of the request `root`: the one the command server read
  // for the session's request being served, else read from root into
  // `scratch`.
  static const CQorvRequestCommand& CommandOf(const CQorvServerSocketData& session,
                                              const tinyxml2::XMLElement* root,
                                              CQorvRequestCommand& scratch);

  // "_result" ("true"/"false") and "_msg" on the element; nothing for a
  // null element.
  static void SetResult(tinyxml2::XMLElement* response, bool result, const std::u16string& message);

  // The session map, each under the session lock. A connection's requests
  // are served on its stored session in place (the library never runs two
  // callbacks of one connection at once); beside it the map keeps a copy
  // that the other threads read, brought up to date after each answer.
  // GetSession copies that copy into `session` (false when none);
  // PutSession copies `session` into both (made when missing; not while
  // the connection's request is being served);
  // RemoveSession destroys the entry (false when none; a request being
  // served keeps its session until it ends).
  bool GetSession(int32_t connection, CQorvServerSocketData& session);
  bool PutSession(int32_t connection, CQorvServerSocketData& session);
  bool RemoveSession(int32_t connection);
  int32_t GetSessionCount();
  // Calls visit with each stored session as of its last answer (under the
  // session lock).
  void VisitSessions(const std::function<void(const CQorvServerSocketData&)>& visit);

  // Commands running now, and those of one owner (for tests and the
  // status page).
  int32_t GetRunningCommands() const { return m_runningCommands.load(); }
  int32_t GetRunningCommandsOf(CQorvAnswerOwner owner);
  // Requests waiting for a place among them.
  int32_t GetCommandsWaiting() const { return m_commandsWaiting.load(); }
  // The memory answers being built hold, and the requests waiting for it.
  const CQorvAnswerRoom& GetAnswerRoom() const { return m_answerRoom; }

protected:
  // Called when the server starts to shut down, before the library stops
  // the connections: wakes whatever waits outside the running commands.
  virtual void OnStopping() {}
  // Closes the connection (the library ends it on its worker).
  void Close(int32_t connection);

private:
  // Reads, carries out and answers one request of the connection; true
  // when it was answered and the connection stays open. `largest` is the
  // largest frame read or written (0 when none), and `gaveBack` whether the
  // memory of a large answer was given back before its frame was written,
  // for OnReceive's clean-up.
  bool ServeRequest(int32_t connection, CQorvServerSocketData& session, uint32_t& largest,
                    bool& gaveBack);
  // Gives the memory the allocator holds free back to the system. One
  // thread of the server does it at a time: a request that asks while
  // another's runs does not wait, and the running one goes round once more
  // so that what the asker freed goes too. Each round walks the whole heap
  // and makes every thread fault its next pages in again, so rounds asked
  // for together are done once.
  void GiveBackMemory();
  // The stored session of the connection served in place (null when none).
  std::shared_ptr<CQorvServerSocketData> FindLiveSession(int32_t connection);
  // After an answer: the copy the other threads read brought up to date
  // with the session served (stored with it when the connection had none;
  // nothing when its entry was removed or replaced meanwhile).
  void PublishSession(int32_t connection, const std::shared_ptr<CQorvServerSocketData>& session,
                      bool wasStored);
  // Writes the answer's frame within the time its size allows
  // (answerMinBytesPerSecond); false when it did not go out whole.
  bool WriteAnswer(int32_t connection, const CQorvSocketStream& record,
                   const CQorvSocketXmlServerLimits& limits);
  // The answer to a login that the TCP library refused: the session logged
  // out, the response a refusal.
  void RefuseLogin(CQorvServerSocketData& session, CQorvTinyXmlDoc& response);
  // ProcessRequest within the answer room: a command whose answer found
  // no room drops it and waits for room holding no command place (it is
  // given back before the wait and taken again after), then runs again;
  // one whose answer can never fit is answered with the refusal. A
  // request that holds no command place (holdsPlace false) takes none.
  bool ProcessWithinAnswerRoom(CQorvServerSocketData& session, CQorvTinyXmlDoc& request,
                               CQorvTinyXmlDoc& response, bool holdsPlace,
                               CQorvAnswerOwner owner);
  // Waits for a free place among the running commands that the owner's
  // shares allow, and takes it.
  void EnterCommand(CQorvAnswerOwner owner);
  void LeaveCommand(CQorvAnswerOwner owner);

  std::atomic<int32_t> m_port{0};
  std::atomic<int32_t> m_running{0};
  mutable std::mutex m_limitsLock;
  CQorvSocketXmlServerLimits m_limits;

  std::mutex m_sessionLock;
  struct StoredSession {
    std::shared_ptr<CQorvServerSocketData> live;   // served in place
    std::unique_ptr<CQorvServerSocketData> shown;  // read by the other threads
  };
  std::unordered_map<int32_t, StoredSession> m_sessions;

  std::mutex m_commandLock;
  std::condition_variable m_commandFree;
  std::atomic<int32_t> m_runningCommands{0};
  std::atomic<int32_t> m_commandsWaiting{0};
  std::atomic<bool> m_trimWanted{false};
  std::atomic<bool> m_trimming{false};
  // Under the command lock: the places of ordinary accounts, in all and
  // by account.
  int32_t m_runningOrdinary = 0;
  std::unordered_map<CQorvAnswerOwner, int32_t> m_runningOf;
  CQorvAnswerRoom m_answerRoom;
};
