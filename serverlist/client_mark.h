// CRobotClientMark: the mark a program keeps for its logins on the database
// server, as a browser keeps its cookie: the web server's pool sends it
// with each login of its account and keeps the mark the server answers.
// The database server counts a login with a mark it gave that account as
// returning (its failures at the mark, never with those of other programs
// at the same address; login_throttle.h), so guessing at the pool's
// account from its address cannot keep the pool out.
//
// The mark is kept in a file of its own (owner-only, replaced through a
// temporary file and a rename), read at start, so a restart of either
// server finds the pool returning. A file that does not hold a mark (32
// lower-case hex characters) is ignored; the next login then asks for a
// new one.
//
// Logins that may get a new mark (no mark yet, or the last answer gave
// another than the one sent) take turns (LoginTurn), so that the pool's
// connections logging in together at its start ask for one mark, not one
// each; once the server answers the mark that was sent, logins go at once.
//
// Safe from any thread.
#pragma once

#include <mutex>
#include <string>

class CRobotClientMark {
public:
  // The file path (empty: the mark is kept in memory only).
  explicit CRobotClientMark(const std::u16string& path);

  // The mark to send (empty when none is known yet).
  std::u16string Get();
  // The server's answer to a login that sent `sent`: a well-formed mark
  // other than the one kept replaces it (and the file); the mark is
  // confirmed when the answer is the mark sent.
  void Answered(const std::u16string& sent, const std::u16string& answered);
  // Whether the text is a mark as the servers give them.
  static bool WellFormed(const std::u16string& mark);

  // Held while a login that may get a new mark is on its way.
  class LoginTurn {
  public:
    explicit LoginTurn(CRobotClientMark* mark);
    LoginTurn(const LoginTurn&) = delete;
    LoginTurn& operator=(const LoginTurn&) = delete;

  private:
    std::unique_lock<std::mutex> m_hold;
  };

private:
  const std::u16string m_path;
  std::mutex m_turn;
  std::mutex m_lock;
  std::u16string m_mark;
  bool m_confirmed = false;
};
