// The site options shared by all threads of a program: g_RobotOptions, a
// COptionItem guarded by its own lock. A writer fills a separate COptionItem
// (for instance from the database server's "get_option" answer) and copies
// it in with Set; a reader copies what it needs out under the lock.
#pragma once

#include <string>

#include "foundation/locks.h"
#include "serverlist/records.h"

class COptionItemEx : public COptionItem {
public:
  COptionItemEx() = default;
  // The lock's own destruction waits for a thread still holding it.
  ~COptionItemEx() override = default;

  CQorvLock& GetLock() { return m_lock; }
  // The options replaced by a copy of the given ones, under the lock.
  void Set(const COptionItem& options);
  // A copy of all options, under the lock.
  void Get(COptionItem& out);
  // Single fields copied out under the lock.
  std::u16string GetDefaultRobotLocked();
  std::u16string GetJumpHomeHtmlLocked();
  bool GetMustLoginBeforeAskQuestionLocked();
  bool GetMustLoginBeforeAsk() { return GetMustLoginBeforeAskQuestionLocked(); }
  std::u16string GetTitleLocked();

private:
  CQorvLock m_lock;
};

// Null before RobotOptionsStart and after RobotOptionsEnd; holds the empty
// options until a program copies real ones in.
extern COptionItemEx* g_RobotOptions;
// Made by each program that uses the options during its start, before other
// threads run (a second call does nothing); destroyed at its end, after
// those threads stopped.
void RobotOptionsStart();
void RobotOptionsEnd();
