/*
 * Turns refused password tries into summary lines passed to the write callback given at
 * construction. Refused updates a per-address table under the lock and collects the lines that are
 * due; Flush collects every count not yet written. Lines are written only after the lock is
 * released. m_order lists addresses by when their last line was written, so the front is the first
 * to be evicted when the table is full, and its unwritten counts move to the other-addresses line.
 */
#include "dbserver/commands/login_refusal_log.h"

#include <string>
#include <vector>

#include "foundation/locale.h"
#include "foundation/strings.h"

std::u16string CQorvLoginRefusalLog::Line(const std::u16string& who, const Counts& counts) {
  return QorvFormatText(
      u"Password tries from %s refused unchecked: %s for too many failed tries, %s for too "
      u"many checks at once.",
      who, FromUtf8(std::to_string(counts.byReason[0])),
      FromUtf8(std::to_string(counts.byReason[1])));
}

void CQorvLoginRefusalLog::Refused(const std::u16string& address, Reason reason) {
  const Clock::time_point now = Now();
  const int index = static_cast<int>(reason);
  std::vector<std::u16string> lines;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    auto found = m_entries.find(address);
    if (found == m_entries.end()) {
      // An address whose line is a minute old makes room; what it counted
      // since goes to the others' line. While every address of the table
      // had its line within the minute, a new one is counted with the
      // others.
      while (m_entries.size() >= kMaxAddresses && !m_order.empty()) {
        auto oldest = m_entries.find(m_order.front());
        if (oldest != m_entries.end()) {
          if (now - oldest->second.lastLine < std::chrono::minutes(1)) {
            break;
          }
          for (int i = 0; i < 2; ++i) m_others.byReason[i] += oldest->second.pending.byReason[i];
          m_entries.erase(oldest);
        }
        m_order.pop_front();
      }
      // If eviction made no room, the try is counted in m_others instead.
      if (m_entries.size() < kMaxAddresses) {
        m_order.push_back(address);
        Entry entry;
        entry.order = std::prev(m_order.end());
        entry.lastLine = now;
        m_entries.emplace(address, entry);
        // The new entry's pending count stays at zero, because this first try is already in the
        // line written now.
        Counts first;
        first.byReason[index] = 1;
        lines.push_back(Line(address, first));
      } else {
        ++m_others.byReason[index];
      }
    } else {
      Entry& entry = found->second;
      ++entry.pending.byReason[index];
      // The 1-in-5 trace in the test writes 500 tries over 50 s plus one at 60 s, giving a line of
      // 401 and 100.
      if (now - entry.lastLine >= std::chrono::minutes(1)) {
        lines.push_back(Line(address, entry.pending));
        entry.pending = Counts();
        entry.lastLine = now;
        // splice moves the node to the back without invalidating entry.order.
        m_order.splice(m_order.end(), m_order, entry.order);
      }
    }
    // The first other-addresses line is written at once; later ones wait a minute.
    if (m_others.Any() && (!m_othersWritten || now - m_othersLine >= std::chrono::minutes(1))) {
      lines.push_back(Line(QorvTranslate(u"other addresses"), m_others));
      m_others = Counts();
      m_othersLine = now;
      m_othersWritten = true;
    }
  }
  // m_write runs without the table's lock held.
  for (const std::u16string& line : lines) {
    m_write(line);
  }
}

void CQorvLoginRefusalLog::Flush() {
  std::vector<std::u16string> lines;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    for (const std::u16string& address : m_order) {
      auto found = m_entries.find(address);
      if (found != m_entries.end() && found->second.pending.Any()) {
        lines.push_back(Line(address, found->second.pending));
        found->second.pending = Counts();
      }
    }
    if (m_others.Any()) {
      lines.push_back(Line(QorvTranslate(u"other addresses"), m_others));
      m_others = Counts();
    }
  }
  for (const std::u16string& line : lines) {
    m_write(line);
  }
}
