// CRobotDBSocketServer: the database server's command server. Its
// OnCommand gives "login", refuses every other command before a login
// ("Please login first." with "__error_code" 1), tests the purviews the
// command table gives, and runs the command against the answering engine
// (g_RobotLib) or the knowledge base (g_RobotDB).
//
// Also here: the one command server of the process (g_DBSocketServer) with
// its start and stop, and the two callbacks the TCP server library calls on
// its connection threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dbserver/commands/command_context.h"
#include "dbserver/commands/login_places_file.h"
#include "dbserver/commands/login_refusal_log.h"
#include "dbserver/commands/login_throttle.h"
#include "dbserver/commands/password_check_queue.h"
#include "dbserver/commands/socket_xml_server.h"
#include "foundation/array.h"
#include "foundation/keyvalue.h"
#include "serverlist/records.h"

// One command of the table: its name, the purviews it needs (tested in
// order; null ends the list; none: any logged-in session) and what runs it.
struct CRobotCommand {
  const char16_t* name;
  const char16_t* purviews[2];
  bool (*run)(CRobotCommandContext& context);
};

class CRobotDBSocketServer : public CQorvSocketXmlServer {
public:
  CRobotDBSocketServer();
  ~CRobotDBSocketServer() override;

  bool OnCommand(CQorvServerSocketData& session, const tinyxml2::XMLElement* request,
                 const std::u16string& command, tinyxml2::XMLElement* response) override;
  CQorvServerSocketData* CreateSessionData() override;
  // A "login", a "visitor_login" from a session with "$USR", and a
  // "user_change_password" the session may send, wait here after failed
  // tries (login_throttle.h: a "remote_addr" counts only from a session
  // logged in with "$USR"; a "browser_mark" from anyone, since it counts
  // only when it is one of the account's places); one that is refused
  // there gets "Too many failed password tries, please try again later."
  // unchecked (a refused "login" leaves the session logged out), and is
  // counted in the log's summary of refused tries (login_refusal_log.h). A
  // "login" past a bound of logged-in connections is refused here before
  // anything else (RefuseOverItsBound).
  std::u16string BeforeCommand(CQorvServerSocketData& session,
                               const tinyxml2::XMLElement* request) override;
  // Those three hold no running-command place: their checks wait for their
  // turn in the password-check queue (password_check_queue.h), and one
  // that finds no room there gets "Too many password checks at once, please
  // try again later." unchecked.
  bool HoldsCommandPlace(const CQorvServerSocketData& session,
                         const tinyxml2::XMLElement* request) override;
  // Logged in without the articles purview: the smaller request limit
  // (only uploads of articles are large).
  int32_t RequestLimit(const CQorvServerSocketData& session,
                       const CQorvSocketXmlServerLimits& limits) const override;
  // An account holding an administrator purview ($USR, $ART, $TLK, $SET or
  // $SYSINFO; the web server's own account holds them all) always finds
  // room on the command port; any other is an ordinary account, whose
  // logged-in connections the TCP library bounds.
  int32_t LoginClass(const CQorvServerSocketData& session) const override;

  // True when the session holds code + ";"; otherwise the message "The
  // user %s lacks of the purview %s." with the user name and the code's
  // title.
  static bool CheckPurview(const std::u16string& code, CQorvServerSocketData& session,
                           std::u16string& message);

  // The command of that exact name, or null.
  static const CRobotCommand* FindCommand(const std::u16string& name);
  // Every command of the table (for tests).
  static const CRobotCommand* GetCommands(int32_t& count);

  // Whether the session may change the password of the user: its own, or
  // any with the users purview.
  static bool MayChangePassword(const CQorvServerSocketData& session, const std::u16string& name);
  // Records a checked change of the user's password (the request's
  // "remote_addr" and "browser_mark" from a "$USR" session make it that
  // visitor's try, else it is the session's peer's): a failure makes the
  // next try on that account wait. A success ends the account's other
  // logged-in connections (EndAccountConnections).
  void RecordPasswordTry(const CQorvServerSocketData& session,
                         const tinyxml2::XMLElement* request, const std::u16string& name,
                         bool succeeded);
  // Closes every connection logged in as one of the accounts (by user id)
  // but the session's own.
  void EndAccountConnections(const CQorvServerSocketData& session,
                             const CQorvArray<int64_t>& userIds);

  // The check of a login (the request's user record, and its
  // "remote_addr" from a session with "$USR" and "browser_mark") that
  // "login" and "visitor_login" share, the session left as it is: the
  // stored user into user (without its password) when the name and
  // password digest match, the result recorded in the throttle, a failure
  // written to the log with the name and where it came from (the believed
  // claimed address, else the peer's; so is the log row of a success).
  // A name that is no account costs no password check and takes no place
  // among the checks: it fails after about as long as the recent checks
  // took, and counts as a failure at its address. On success, when the
  // request carries "browser_mark" (even empty), mark is the browser's
  // mark for the answer: the one sent when it is already one of the
  // account's places, else a new one now remembered; otherwise empty.
  bool CheckLogin(const CQorvServerSocketData& session, const tinyxml2::XMLElement* request,
                  CUserItem& user, std::u16string& mark, std::u16string& message);

  // Gives the account named by the request's "username" a new browser
  // mark and remembers it with the request's "remote_addr" (both from a
  // "$USR" session, which has just added the account) as its places; the
  // mark, or empty when the session sent no address.
  std::u16string RememberNewAccount(const CQorvServerSocketData& session,
                                    const tinyxml2::XMLElement* request,
                                    const std::u16string& name);

  // The wait imposed on password tries after failures.
  CQorvLoginThrottle& GetLoginThrottle() { return m_throttle; }
  // Reads the places of the file into the throttle (a damaged file is
  // logged and left aside) and keeps writing them there until StopPlaces.
  void KeepPlacesIn(const std::u16string& path);
  void StopPlaces();

protected:
  void OnStopping() override {
    m_throttle.WakeAll();
    m_checks.WakeAll();
  }

private:
  bool Login(CQorvServerSocketData& session, const tinyxml2::XMLElement* request,
             tinyxml2::XMLElement* response);
  // For a "login" that would pass a bound of the logged-in connections of
  // ordinary accounts (the limits' accountConnections, addressConnections
  // from the peer's address, ordinaryConnections), the refusal, the session
  // logged out and its connection closed after the answer; else empty.
  // Given before the password is checked and before any wait or command
  // place, so that logins sent again and again past a bound cost the server
  // no password check and keep no command waiting. Once the address's or
  // all the bound is reached, only an administrator's login goes on.
  std::u16string RefuseOverItsBound(CQorvServerSocketData& session, const std::u16string& command,
                                    const std::u16string& name);
  // Whether the named account exists and holds an administrator purview.
  static bool IsAdministrator(const std::u16string& name);
  // The lane of the password-check queue a try with these keys waits in,
  // and the key it takes its turn by.
  CQorvPasswordCheckQueue::Lane CheckLane(const CQorvLoginThrottle::Keys& keys);
  std::u16string CheckTurn(const CQorvLoginThrottle::Keys& keys);

  // A refused try written to the log's summary, at the believed claim or
  // the peer.
  void NoteRefused(const CQorvServerSocketData& session, const tinyxml2::XMLElement* request,
                   CQorvLoginRefusalLog::Reason reason);

  CQorvLoginThrottle m_throttle;
  CQorvPasswordCheckQueue m_checks;
  CQorvLoginRefusalLog m_refusals;
  // How long recent password checks took, microseconds (a moving mean):
  // what a try on a name that is no account waits.
  std::atomic<int64_t> m_checkMicros{40000};
  std::unique_ptr<CQorvLoginPlacesFile> m_placesFile;
};

// The one command server of the database server, or null.
extern std::atomic<CRobotDBSocketServer*> g_DBSocketServer;

// Stops any running command server, makes a new one with the limits and
// listens on the port; false (logged) when the listen fails: the object
// stays in g_DBSocketServer until the next start or stop.
bool StartDbSocketServer(int32_t port);
bool StartDbSocketServer(int32_t port, const CQorvSocketXmlServerLimits& limits,
                         const CQorvLoginThrottle::Settings& throttle = {});
// The throttle's settings' placesFile (a path) is where the remembered
// places are kept (login_places_file.h); none when empty.
// The waits after failed password tries from SystemConfig.cfg:
// "DbServerLoginDelayMs" (the first, default 250) and
// "DbServerLoginMaxDelayMs" (the longest, default 8000, kept below the
// clients' 10-second wait for an answer) and
// "DbServerLoginAccountTriesPerMinute" (strangers' tries on one account
// that has failed, from all their addresses together, default 30).
void ReadLoginThrottleSettings(const CQorvKeyValueContainer& file,
                               CQorvLoginThrottle::Settings& settings);
// Shuts the command server down and destroys it. False, with the object
// kept, when its shutdown fails.
bool StopDbSocketServer();

// The library's callbacks: they do nothing while no server is running.
void OnSocketDataArrived(int32_t connection);
void OnSocketClosed(int32_t connection);
