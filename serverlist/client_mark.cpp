/*
 * Keeps one login mark per process, read from a one-line file at construction and rewritten when
 * the server answers a different well-formed mark. m_lock guards the mark and the confirmed flag.
 * m_turn makes logins wait their turn while the mark is unconfirmed, and a LoginTurn holds it
 * across the exchange whose answer Answered records.
 */
#include "serverlist/client_mark.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "foundation/files.h"
#include "foundation/strings.h"

CRobotClientMark::CRobotClientMark(const std::u16string& path) : m_path(path) {
  if (m_path.empty()) {
    return;
  }
  // A missing or unreadable file leaves text empty, which fails WellFormed, so m_mark stays empty.
  std::ifstream file(ToNativePathBytes(m_path), std::ios::binary);
  std::string text;
  std::getline(file, text);
  const std::u16string mark = FromUtf8(text);
  if (WellFormed(mark)) {
    m_mark = mark;
  }
}

bool CRobotClientMark::WellFormed(const std::u16string& mark) {
  return mark.size() == 32 && std::all_of(mark.begin(), mark.end(), [](char16_t c) {
           return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
         });
}

std::u16string CRobotClientMark::Get() {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_mark;
}

void CRobotClientMark::Answered(const std::u16string& sent, const std::u16string& answered) {
  if (!WellFormed(answered)) {
    return;
  }
  std::lock_guard<std::mutex> hold(m_lock);
  if (answered != m_mark) {
    m_mark = answered;
    if (!m_path.empty()) {
      const std::string line = ToUtf8(answered) + "\n";
      WriteFileAtomically(m_path, line.data(), line.size(), 0600);
    }
  }
  // Set even when the mark did not change, so sending the kept mark and getting it back confirms
  // it.
  m_confirmed = answered == sent;
}

CRobotClientMark::LoginTurn::LoginTurn(CRobotClientMark* mark) {
  if (mark == nullptr) {
    return;
  }
  bool confirmed = false;
  {
    std::lock_guard<std::mutex> hold(mark->m_lock);
    confirmed = mark->m_confirmed;
  }
  if (confirmed) {
    return;
  }
  m_hold = std::unique_lock<std::mutex>(mark->m_turn);
  // The login before this one may have confirmed the mark meanwhile.
  std::lock_guard<std::mutex> hold(mark->m_lock);
  if (mark->m_confirmed) {
    m_hold.unlock();
  }
}
