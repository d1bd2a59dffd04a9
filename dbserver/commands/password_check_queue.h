// Where the database server's password checks wait for their turn. A check
// (a login, a visitor's login, a change of password) costs an Argon2id hash
// of tens of milliseconds of one processor; the checks therefore never hold
// one of the running-command places (socket_xml_server.h), which questions
// and every other command need, but wait here for a place of their own.
//
// Two lanes, each with its own places:
// - returning tries: from a place where the account logged in before
//   (login_throttle.h), among them the web server's pool and owners coming
//   back; served in turn by account, so that one account logging in again
//   and again (or the pool making many connections at once) does not keep
//   another account's owner waiting for more than a turn;
// - the others (strangers): fewer places, served in turn by address, and
//   at most a few waiting: a try that finds the lane's waiting room full is
//   refused at once, unchecked.
// A try that has waited maxWait for its place is refused too (the clients
// give up after 10 s). The places of both lanes together are as many as the
// password hashes that may run at once (password_hash.h: half the
// processors), so however many tries arrive, the other half of the machine
// answers questions.
//
// Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

class CQorvPasswordCheckQueue {
public:
  enum class Lane { kReturning = 0, kOther = 1 };
  struct Settings {
    // Checks at once, and tries waiting at one time, per lane (returning,
    // other).
    int32_t atOnce[2] = {1, 1};
    int32_t waiting[2] = {1024, 16};
    std::chrono::milliseconds maxWait{8000};
  };
  // The places of both lanes together as many as the hashes that may run
  // at once: a quarter of them (at least one) for the others' lane, the
  // rest (at least one) for returning tries.
  static Settings DefaultSettings();

  CQorvPasswordCheckQueue() : CQorvPasswordCheckQueue(DefaultSettings()) {}
  explicit CQorvPasswordCheckQueue(const Settings& settings) : m_settings(settings) {}

  // Waits for a place of the lane, in turn with the other keys waiting
  // there, and takes it; false, with nothing taken, when the lane's waiting
  // room is full, or maxWait or WakeAll comes first.
  bool Enter(Lane lane, const std::u16string& key);
  void Leave(Lane lane);
  // Ends the waits under way, refused (the server is stopping).
  void WakeAll();

  int32_t Running(Lane lane);
  int32_t Waiting(Lane lane);

  // A place taken for one check, given back when the object goes; false
  // when none was taken.
  class Place {
  public:
    Place(CQorvPasswordCheckQueue& queue, Lane lane, const std::u16string& key)
        : m_queue(queue), m_lane(lane), m_taken(queue.Enter(lane, key)) {}
    ~Place() {
      if (m_taken) m_queue.Leave(m_lane);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    explicit operator bool() const { return m_taken; }

  private:
    CQorvPasswordCheckQueue& m_queue;
    Lane m_lane;
    bool m_taken;
  };

private:
  struct Waiter {
    bool granted = false;
  };
  struct LaneState {
    int32_t running = 0;
    int32_t waiting = 0;
    std::unordered_map<std::u16string, std::deque<Waiter*>> byKey;
    std::deque<std::u16string> turns;  // keys with waiters, in the order of their turns
  };
  // Gives free places of the lane to its waiters, one key after another.
  void Grant(LaneState& lane, int32_t atOnce);
  // Takes a waiter that gave up out of its key's queue.
  static void Withdraw(LaneState& lane, const std::u16string& key, Waiter* waiter);

  const Settings m_settings;
  std::mutex m_lock;
  std::condition_variable m_changed;
  uint64_t m_wakeGeneration = 0;
  LaneState m_lanes[2];
};
