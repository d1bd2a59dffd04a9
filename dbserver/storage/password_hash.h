// The stored form of user passwords. A client logs in by sending the
// password digest (foundation/dll_knl.h), so the digest itself is the
// credential and is never stored as it is: the users table keeps a salted,
// slow hash of it (Argon2id through libsodium, in libsodium's text form
// "$argon2id$v=19$m=...,t=...,p=...$salt$hash", which records its own
// parameters). A check hashes what arrives and compares.
//
// Files written by older programs hold the plain digest; such a value is
// still accepted (compared in constant time) and reported as needing an
// upgrade, so the caller replaces it with a hash after the first
// successful check. So is a hash made with other parameters.
//
// One check costs a few tens of milliseconds of one processor (on a busy
// machine) and 4 MiB. At most half as many hashes as the machine has
// processors run at the same time (at least one): however many tries
// arrive, the other half answers questions, and the memory the hashes take
// stays bounded. The database server's password checks wait for their turn
// before that (dbserver/commands/password_check_queue.h).
#pragma once

#include <cstdint>
#include <string>

// The parameters of new hashes (Argon2id).
inline constexpr uint64_t kQorvPasswordHashOpsLimit = 2;
inline constexpr size_t kQorvPasswordHashMemLimit = 4u * 1024u * 1024u;

enum class QorvPasswordCheck {
  kNoMatch,
  kMatch,
  // Matches, but the stored value is a plain digest or a hash of other
  // parameters: store a new hash of the given digest.
  kMatchNeedsUpgrade,
};

// How many hashes may run at the same time.
int32_t QorvPasswordHashesAtOnce();

// Whether the stored value is a hash (not a plain digest).
bool QorvIsPasswordHash(const std::u16string& stored);

// A new hash of the digest, with a fresh random salt. False (stored "")
// when the hash cannot be made.
bool QorvMakePasswordHash(const std::u16string& digest, std::u16string& stored);

// Checks a given digest against a stored value. An empty given digest or
// an empty stored value never matches.
QorvPasswordCheck QorvCheckPassword(const std::u16string& stored, const std::u16string& given);
