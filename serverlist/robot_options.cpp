/*
 * Keeps one process-wide option set, g_RobotOptions, behind its own lock: whole sets and single
 * fields are copied in or out only while holding it.
 */
#include "serverlist/robot_options.h"

COptionItemEx* g_RobotOptions = nullptr;

void COptionItemEx::Set(const COptionItem& options) {
  CQorvAutoLock hold(m_lock);
  Assign(options);
}

void COptionItemEx::Get(COptionItem& out) {
  CQorvAutoLock hold(m_lock);
  out.Assign(*this);
}

std::u16string COptionItemEx::GetDefaultRobotLocked() {
  CQorvAutoLock hold(m_lock);
  // Returned by value while the lock is held, so a later Set can't change the caller's string.
  return m_defaultRobot;
}

std::u16string COptionItemEx::GetJumpHomeHtmlLocked() {
  CQorvAutoLock hold(m_lock);
  return m_jumpHomeHtml;
}

bool COptionItemEx::GetMustLoginBeforeAskQuestionLocked() {
  CQorvAutoLock hold(m_lock);
  return m_mustLoginBeforeAskQuestion;
}

std::u16string COptionItemEx::GetTitleLocked() {
  CQorvAutoLock hold(m_lock);
  std::u16string title;
  GetTitle(*this, title);
  return title;
}

void RobotOptionsStart() {
  if (g_RobotOptions == nullptr) {
    g_RobotOptions = new COptionItemEx();
  }
}

void RobotOptionsEnd() {
  // Deleting null does nothing, so a second end is harmless.
  delete g_RobotOptions;
  g_RobotOptions = nullptr;
}
