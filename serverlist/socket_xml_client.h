// CQorvSocketXmlClient: one client connection of the socket-XML protocol to
// a database server, through the TCP client library (g_QorvDllNetClient).
//
// It connects to "host:port" or to a host-locator address (resolved first),
// keeps the TCP connection between commands, probes it with "test_alive"
// before reusing it after a quiet spell, and sends one request and reads
// one response per exchange. When the server answers "__error_code" 1 (the
// session has not logged in) it logs in again through the virtual OnLogin
// and sends the request once more; when an exchange breaks it reconnects,
// logs in and sends once more, but a request that may already have been
// carried out (fully sent, then no answer in time, the connection closed
// before the answer, or an answer that could not be read) is sent again only
// when the caller says the command changes nothing (RetryAlways). So a
// command that changes data never runs twice because its answer was slow or
// the server died while carrying it out.
//
// A request longer than the server reads before a login
// (kQorvSocketXmlLoginReadLimit) would have its connection closed unread:
// on a connection that has not logged in (a new one) the client logs in
// through OnLogin before it sends such a request.
//
// A command that changes data, once its request has gone out whole, is
// never sent again: when the connection then closes, the answer is late or
// cannot be read, the call fails with a message saying that its result is
// unknown. So that a connection which the server closed while it lay idle
// is not taken for that case, a connection quiet for a while is probed
// before such a command (changeProbeIdleMs).
//
// One object serves one thread at a time; only Disconnect and Shutdown may
// come from another thread (the pool's CloseAll at shut-down), so the
// connection id is interlocked and the three texts are synchronised.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "foundation/strings.h"
#include "foundation/xml.h"
#include "serverlist/socket_xml.h"

// The time-outs of a client, in milliseconds. A send time-out is an idle
// time that restarts with every byte of progress; an answer must come whole
// within its receive time-out plus one second for each 64 KiB it announces.
struct CQorvSocketXmlTimeouts {
  int32_t keepAliveMs = 180000;     // keep-alive set on every new connection
  int32_t sendMs = 10000;           // send time-out of every first attempt
  int32_t receiveMs = 10000;        // default receive time-out
  // The receive time-out of an upload's first attempt: uploadReceiveMs,
  // and uploadMsPerMegabyte more for each megabyte of the file, since the
  // database server answers once every article is stored. The largest
  // upload the web page takes (20 MB) so waits 5 minutes, about as long as
  // browsers wait for a page: 19.6 MB of question-and-answer pairs took
  // 40 s (150,000 pairs) to 96 s (540,000 short ones) to store on a
  // lightly loaded 8-core machine, and longer on a busy one.
  int32_t uploadReceiveMs = 60000;
  int32_t uploadMsPerMegabyte = 12000;
  // The receive time-out of each part of a download: a part may wait its
  // turn on the server behind other large answers, and a download page
  // waits as long as browsers wait for a page.
  int32_t downloadReceiveMs = 300000;
  int32_t resendMs = 10000;         // send and receive time-outs of a resend
  int32_t probeMs = 6000;           // send and receive time-outs of "test_alive"
  int32_t secondProbeWindowMs = 1000;  // a second probe only this soon after the first began
  // A connection without an answer for longer than this is probed before a
  // command that changes data goes out on it (0: always; -1: only as before
  // any command).
  int32_t changeProbeIdleMs = 1000;
};

// Resolves a server address before a connect: a plain "host:port" comes back
// unchanged, a host-locator address as the address and port its service
// reports. False with a message when that fails.
using QorvSocketXmlResolver = bool (*)(const std::u16string& address, std::u16string& resolved,
                                       std::u16string& error);

// How a command may be sent a second time after its first exchange failed.
enum class CQorvRetry {
  // Never ("login": its failure is the answer).
  None,
  // After a re-login answer ("__error_code" 1), or when the request cannot
  // have been carried out: no connection, packing failed, or sending failed
  // (the frame did not go out whole). A request that may have been carried
  // out fails with a message saying that its result is unknown. Commands
  // that change data.
  IfUndelivered,
  // After any failure. Commands that only read.
  Always,
};

// Where an exchange failed.
enum class CQorvExchangeFailure {
  None,
  NotConnected,    // no connection id
  Pack,            // the request could not be packed
  Send,            // sending failed: the frame did not go out whole
  ReceiveClosed,   // the connection closed before an answer came
  ReceiveTimeout,  // sent whole, but no (whole, acceptable) answer in time
  Unpack,          // an answer came but could not be read
};

class CQorvSocketXmlClient : public CQorvSocketXmlBase {
public:
  CQorvSocketXmlClient();
  // Disconnects first.
  ~CQorvSocketXmlClient() override;
  CQorvSocketXmlClient(const CQorvSocketXmlClient&) = delete;
  CQorvSocketXmlClient& operator=(const CQorvSocketXmlClient&) = delete;

  // Logs the connection's session in. The base does nothing and succeeds;
  // CRobotSocketClient sends "login" with the stored account.
  virtual bool OnLogin(std::u16string& message);

  // Closes any previous connection, resolves the address, and connects to
  // its host and port (the port must be 1 to 65535); the new connection
  // gets the keep-alive time. Messages: "Can't disconnect previous
  // connection.", the resolver's, "Can't connect to server %s." (the
  // configured address, then "(resolved)" when it resolved to another
  // text), "The server is shutdown." after Shutdown.
  bool Connect(const std::u16string& address, std::u16string& message);
  // True with no connection. Otherwise the library closes the connection:
  // true and the id 0, or false with the id kept.
  bool Disconnect();
  // True at once while the library reports the connection open; otherwise
  // Connect with the stored server address.
  bool EnsureConnected(std::u16string& message);
  // Refuses every later connect for good ("The server is shutdown.") and
  // disconnects. Any thread; the pool's CloseAll uses it.
  void Shutdown();
  bool IsShutdown() const { return m_shutdown.load() != 0; }

  // host := the text before the first ':' (all of it without one); port :=
  // the decimal number after it, or defaultPort when that text is empty or
  // not a whole decimal number that fits 32 bits.
  static void SplitHostPort(const std::u16string& text, int32_t defaultPort, int32_t& port,
                            std::u16string& host);
  // Empties the document (its declaration too) and the message, then adds
  // the root "request" with "cmd" = command. False (root null) when the
  // document holds no XML document.
  static bool NewRequest(CQorvTinyXmlDoc& request, const std::u16string& command,
                         tinyxml2::XMLElement*& root, std::u16string& message);
  // Null root: "Invalid response data.", false. Otherwise message := the
  // root's "_msg" (empty when missing) and the result is "_result" read as
  // a boolean.
  static bool GetResult(const tinyxml2::XMLElement* root, std::u16string& message);

  // One request and its answer on the open connection. Messages: "Send
  // network data failed." (also with no connection), "Pack data failed."
  // (also for a request longer than kQorvSocketXmlSessionReadLimit),
  // "Receive network data failed." (no answer in time, a broken frame or an
  // answer longer than kQorvSocketXmlReadLimit), "Unpack data failed.". On
  // failure the connection is dropped when dropOnFailure is set, and
  // failure (when given) tells where the exchange broke.
  bool Exchange(CQorvTinyXmlDoc& request, CQorvTinyXmlDoc& response, int32_t sendMs,
                int32_t receiveMs, bool dropOnFailure, std::u16string& message,
                CQorvExchangeFailure* failure = nullptr);
  // The probe: "test_alive" with the probe time-outs; alive := the
  // exchange succeeded (the answer's "_result" is not looked at).
  bool TestAlive(bool& alive);
  // Whether the open connection may be used: not when the library says it
  // is closed; yes without a probe while it carried traffic within the
  // keep-alive time (and, before a change, had an answer within the
  // change-probe time); else one probe, and a second one only when the
  // first failed within the second-probe window (after which the connection
  // is dropped).
  bool ProbeConnection(bool beforeChange = false);
  // The exchange with probing, connecting and the re-login retry, as told
  // at the top of this file. The request is sent at most twice; only the
  // resend drops the connection when it fails.
  bool SendRequest(CQorvTinyXmlDoc& request, CQorvTinyXmlDoc& response, CQorvRetry retry,
                   std::u16string& message, int32_t receiveMs);
  // The same with the default receive time-out.
  bool SendRequest(CQorvTinyXmlDoc& request, CQorvTinyXmlDoc& response, CQorvRetry retry,
                   std::u16string& message);
  // Where the last exchange of this client broke (None after one that
  // succeeded, or when a request could not even connect).
  CQorvExchangeFailure GetLastExchangeFailure() const { return m_lastFailure; }
  // Whether the last request, which failed, may still have been carried
  // out: it went out whole, then its answer was late, the connection closed
  // before it, or it could not be read.
  bool LastRequestMayHaveRun() const;

  // The connection's address and account (the password in the password-
  // digest form, sent unchanged).
  void SetServerAddress(const std::u16string& address) { m_serverAddress.SetText(address); }
  std::u16string GetServerAddress() { return m_serverAddress.GetText(); }
  void SetUserName(const std::u16string& userName) { m_userName.SetText(userName); }
  std::u16string GetUserName() { return m_userName.GetText(); }
  void SetPassword(const std::u16string& password) { m_password.SetText(password); }
  std::u16string GetPassword() { return m_password.GetText(); }

  // Set before the client is used (the pool sets them when it creates it).
  void SetTimeouts(const CQorvSocketXmlTimeouts& timeouts) { m_timeouts = timeouts; }
  const CQorvSocketXmlTimeouts& GetTimeouts() const { return m_timeouts; }

  CQorvClientSocketData& GetSocketData() { return m_socketData; }
  // The documents this client keeps between its exchanges (the commands'
  // requests and answers are built and parsed in them).
  CQorvDocumentShelf& GetDocumentShelf() { return m_shelf; }
  int32_t GetConnectionId() const { return m_socketData.GetConnectionId(); }

  // The resolver every client uses (the host-locator client's by default);
  // null restores the default. Set while only one thread runs.
  static void SetResolver(QorvSocketXmlResolver resolver);

private:
  bool DropAndFail(bool drop, const char16_t* text, CQorvExchangeFailure kind,
                   std::u16string& message, CQorvExchangeFailure* failure);
  // Whether the server reads the request before a login: a "login"
  // always (its failure is its answer), any other when it packs into a
  // frame no longer than kQorvSocketXmlLoginReadLimit from a text no
  // longer than that.
  bool FitsBeforeLogin(CQorvTinyXmlDoc& request);

  CQorvClientSocketData m_socketData;
  CQorvDocumentShelf m_shelf;
  CQorvSyncWideString m_serverAddress;
  CQorvSyncWideString m_userName;
  CQorvSyncWideString m_password;
  CQorvSocketXmlTimeouts m_timeouts;
  std::atomic<int32_t> m_shutdown{0};
  // When the last answer came (GetMilliseconds).
  uint64_t m_lastAnswerMs = 0;
  // The connection's session has logged in: set by an answered "login"
  // that succeeded, cleared by one that failed, by a refusal for want of a
  // login and by every disconnect.
  std::atomic<bool> m_loggedIn{false};
  CQorvExchangeFailure m_lastFailure = CQorvExchangeFailure::None;
};
