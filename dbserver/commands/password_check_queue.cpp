/*
 * Two lanes each count their running checks and keep a bounded waiting room, all under m_lock.
 * Enter takes a free place at once only when nobody in the lane waits; otherwise it queues the
 * caller under its key and sleeps until Grant marks it granted, maxWait passes, or WakeAll changes
 * the generation. Leave frees a place and calls Grant, which hands free places to the keys in
 * turn, one waiter per key per turn.
 */
#include "dbserver/commands/password_check_queue.h"

#include <algorithm>

#include "dbserver/storage/password_hash.h"

CQorvPasswordCheckQueue::Settings CQorvPasswordCheckQueue::DefaultSettings() {
  const int32_t hashes = std::max(1, QorvPasswordHashesAtOnce());
  Settings settings;
  // With 6 hashes, the others get 6/4=1 place and returning tries 5; with 1 hash, each lane gets
  // 1, so the lanes together hold 2.
  settings.atOnce[static_cast<int>(Lane::kOther)] = std::max(1, hashes / 4);
  settings.atOnce[static_cast<int>(Lane::kReturning)] =
      std::max(1, hashes - settings.atOnce[static_cast<int>(Lane::kOther)]);
  return settings;
}

bool CQorvPasswordCheckQueue::Enter(Lane which, const std::u16string& key) {
  const int index = static_cast<int>(which);
  const int32_t atOnce = std::max(1, m_settings.atOnce[index]);
  std::unique_lock<std::mutex> hold(m_lock);
  LaneState& lane = m_lanes[index];
  // Requiring no waiters keeps a newcomer from taking a place ahead of those already queued.
  if (lane.running < atOnce && lane.waiting == 0) {
    ++lane.running;
    return true;
  }
  if (lane.waiting >= m_settings.waiting[index]) {
    return false;
  }
  Waiter me;
  std::deque<Waiter*>& mine = lane.byKey[key];
  // A key joins turns only with its first waiter, so it appears there at most once.
  if (mine.empty()) {
    lane.turns.push_back(key);
  }
  mine.push_back(&me);
  ++lane.waiting;
  // Read under the lock, so a later WakeAll ends only waits begun before it.
  const uint64_t generation = m_wakeGeneration;
  m_changed.wait_for(hold, m_settings.maxWait,
                     [&] { return me.granted || m_wakeGeneration != generation; });
  // Grant has already counted this waiter as running and no longer waiting.
  if (me.granted) {
    return true;
  }
  // Grant never reached this waiter, so it leaves its key's queue and the waiting count itself.
  Withdraw(lane, key, &me);
  --lane.waiting;
  return false;
}

void CQorvPasswordCheckQueue::Leave(Lane which) {
  const int index = static_cast<int>(which);
  {
    std::lock_guard<std::mutex> hold(m_lock);
    LaneState& lane = m_lanes[index];
    --lane.running;
    Grant(lane, std::max(1, m_settings.atOnce[index]));
  }
  m_changed.notify_all();
}

void CQorvPasswordCheckQueue::Grant(LaneState& lane, int32_t atOnce) {
  while (lane.running < atOnce && !lane.turns.empty()) {
    const std::u16string key = std::move(lane.turns.front());
    lane.turns.pop_front();
    auto found = lane.byKey.find(key);
    if (found == lane.byKey.end() || found->second.empty()) {
      continue;
    }
    found->second.front()->granted = true;
    found->second.pop_front();
    ++lane.running;
    --lane.waiting;
    if (found->second.empty()) {
      lane.byKey.erase(found);
    } else {
      lane.turns.push_back(key);  // its next waiter after the other keys' turns
    }
  }
}

void CQorvPasswordCheckQueue::Withdraw(LaneState& lane, const std::u16string& key,
                                       Waiter* waiter) {
  auto found = lane.byKey.find(key);
  if (found == lane.byKey.end()) {
    return;
  }
  std::deque<Waiter*>& waiters = found->second;
  waiters.erase(std::remove(waiters.begin(), waiters.end(), waiter), waiters.end());
  // Once a key has no waiters left, it also leaves turns so Grant does not visit it.
  if (waiters.empty()) {
    lane.byKey.erase(found);
    lane.turns.erase(std::remove(lane.turns.begin(), lane.turns.end(), key), lane.turns.end());
  }
}

void CQorvPasswordCheckQueue::WakeAll() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_wakeGeneration;
  }
  m_changed.notify_all();
}

int32_t CQorvPasswordCheckQueue::Running(Lane lane) {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_lanes[static_cast<int>(lane)].running;
}

int32_t CQorvPasswordCheckQueue::Waiting(Lane lane) {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_lanes[static_cast<int>(lane)].waiting;
}
