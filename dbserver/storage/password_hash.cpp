/*
 * Hashes and checks password digests with libsodium's Argon2id string functions. Every hash or
 * verify runs inside a CHashSlot, which holds one permit of a single process-wide semaphore sized
 * to half the processors, so concurrent callers queue there. Stored values without the "$argon2"
 * prefix are treated as plain digests and compared directly. The UTF-8 copy of the given digest is
 * wiped after use.
 */
#include "dbserver/storage/password_hash.h"

#include <sodium.h>

#include <algorithm>
#include <semaphore>
#include <thread>

#include "foundation/strings.h"

namespace {

constexpr char16_t kHashPrefix[] = u"$argon2";

bool SodiumReady() {
  // The function-local static runs sodium_init once, even when several threads arrive together. If
  // init fails, every later make returns false and every check returns no match.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

constexpr std::ptrdiff_t kMaxSlots = 64;

// Half the processors, at least one.
std::ptrdiff_t SlotCount() {
  const std::ptrdiff_t processors =
      static_cast<std::ptrdiff_t>(std::thread::hardware_concurrency());
  // hardware_concurrency may report 0, which clamps to 1. 16 processors give 8, and anything above
  // 128 gives 64, the semaphore's declared maximum.
  return std::clamp<std::ptrdiff_t>(processors / 2, 1, kMaxSlots);
}

// Admits at most SlotCount hashes at a time.
class CHashSlots {
 public:
  CHashSlots() : m_slots(SlotCount()) {}
  void Enter() { m_slots.acquire(); }
  void Leave() { m_slots.release(); }

 private:
  std::counting_semaphore<kMaxSlots> m_slots;
};

class CHashSlot {
 public:
  CHashSlot() { Slots().Enter(); }
  ~CHashSlot() { Slots().Leave(); }
  CHashSlot(const CHashSlot&) = delete;
  CHashSlot& operator=(const CHashSlot&) = delete;

 private:
  static CHashSlots& Slots() {
    static CHashSlots slots;
    return slots;
  }
};

// Plain digests are compared without an early exit on the first
// difference.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

int32_t QorvPasswordHashesAtOnce() { return static_cast<int32_t>(SlotCount()); }

bool QorvIsPasswordHash(const std::u16string& stored) {
  return stored.compare(0, std::char_traits<char16_t>::length(kHashPrefix), kHashPrefix) == 0;
}

bool QorvMakePasswordHash(const std::u16string& digest, std::u16string& stored) {
  stored.clear();
  if (!SodiumReady()) {
    return false;
  }
  std::string bytes = ToUtf8(digest);
  char out[crypto_pwhash_STRBYTES] = {};
  int result = 0;
  {
    // The slot covers only the hash call, so waiting callers are not held up by the UTF-8
    // conversion or the wiping.
    CHashSlot slot;
    result = crypto_pwhash_str(out, bytes.data(), bytes.size(), kQorvPasswordHashOpsLimit,
                               kQorvPasswordHashMemLimit);
  }
  sodium_memzero(bytes.data(), bytes.size());
  if (result != 0) {
    return false;
  }
  stored = FromUtf8(out);
  return true;
}

QorvPasswordCheck QorvCheckPassword(const std::u16string& stored, const std::u16string& given) {
  if (stored.empty() || given.empty() || !SodiumReady()) {
    return QorvPasswordCheck::kNoMatch;
  }
  std::string givenBytes = ToUtf8(given);
  std::string storedBytes = ToUtf8(stored);
  QorvPasswordCheck check = QorvPasswordCheck::kNoMatch;
  // Values without the prefix go to the constant-time compare. Prefixed values shorter than
  // STRBYTES go to verify. Prefixed values of STRBYTES or more, like the 200-character test case,
  // skip both and stay kNoMatch.
  if (!QorvIsPasswordHash(stored)) {
    // A plain digest from a file of an older program.
    if (SameText(storedBytes, givenBytes)) {
      check = QorvPasswordCheck::kMatchNeedsUpgrade;
    }
  } else if (storedBytes.size() < crypto_pwhash_STRBYTES) {
    int verified = 0;
    {
      CHashSlot slot;
      verified =
          crypto_pwhash_str_verify(storedBytes.c_str(), givenBytes.data(), givenBytes.size());
    }
    if (verified == 0) {
      // needs_rehash returns 0 only when the hash used these ops and memory limits; any other
      // result asks the caller to store a fresh hash.
      check = crypto_pwhash_str_needs_rehash(storedBytes.c_str(), kQorvPasswordHashOpsLimit,
                                             kQorvPasswordHashMemLimit) == 0
                  ? QorvPasswordCheck::kMatch
                  : QorvPasswordCheck::kMatchNeedsUpgrade;
    }
  }
  sodium_memzero(givenBytes.data(), givenBytes.size());
  return check;
}
