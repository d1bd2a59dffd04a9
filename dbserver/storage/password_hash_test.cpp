/*
 * Tests that new hashes carry the expected parameters and a fresh salt. Checks must accept hashes
 * and plain digests only on exact matches, flag old formats for upgrade, and reject malformed or
 * empty values.
 */
#include "dbserver/storage/password_hash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "foundation/strings.h"

namespace {

// The password digest of "secret" and of the empty password (what clients
// send), as plain texts.
const std::u16string kDigest = u"5ebe2294ecd0e0f08eab7690d2a6ee69";
const std::u16string kOtherDigest = u"b4b147bc522828731f1a016bfa72c073";

TEST(PasswordHash, NewHashRecordsItsParametersAndSalt) {
  std::u16string first;
  std::u16string second;
  ASSERT_TRUE(QorvMakePasswordHash(kDigest, first));
  ASSERT_TRUE(QorvMakePasswordHash(kDigest, second));
  EXPECT_TRUE(QorvIsPasswordHash(first));
  // m=4096 is the 4 MiB memory limit in KiB (4 x 1024 x 1024 / 1024), and t=2 is the ops limit.
  EXPECT_EQ(first.rfind(u"$argon2id$v=19$m=4096,t=2,p=1$", 0), 0u) << ToUtf8(first);
  // The digest text must not appear anywhere inside the stored value.
  EXPECT_EQ(first.find(kDigest), std::u16string::npos);
  // A fresh salt every time.
  EXPECT_NE(first, second);
}

TEST(PasswordHash, ChecksAgainstHashesAndPlainDigests) {
  std::u16string hash;
  ASSERT_TRUE(QorvMakePasswordHash(kDigest, hash));
  struct Case {
    std::u16string stored;
    std::u16string given;
    QorvPasswordCheck check;
  };
  // The upper-case case shows that plain digests compare byte for byte, not case-insensitively.
  // The digest plus "0" fails on length alone. "$argon2id$broken" carries the prefix, so it
  // reaches verify and fails there instead of being compared as plain text.
  const Case cases[] = {
      {hash, kDigest, QorvPasswordCheck::kMatch},
      {hash, kOtherDigest, QorvPasswordCheck::kNoMatch},
      {hash, u"", QorvPasswordCheck::kNoMatch},
      // A plain digest of an older file: accepted, to be replaced.
      {kDigest, kDigest, QorvPasswordCheck::kMatchNeedsUpgrade},
      {kDigest, kOtherDigest, QorvPasswordCheck::kNoMatch},
      {kDigest, u"5EF50BDFAEBA5BE9DABDC9804099A663", QorvPasswordCheck::kNoMatch},
      {kDigest, kDigest + u"0", QorvPasswordCheck::kNoMatch},
      // The stored hash itself is no password.
      {hash, hash, QorvPasswordCheck::kNoMatch},
      {u"", u"", QorvPasswordCheck::kNoMatch},
      {u"", kDigest, QorvPasswordCheck::kNoMatch},
      {u"$argon2id$broken", kDigest, QorvPasswordCheck::kNoMatch},
      {u"$argon2id$" + std::u16string(200, u'a'), kDigest, QorvPasswordCheck::kNoMatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QorvCheckPassword(c.stored, c.given), c.check)
        << ToUtf8(c.stored) << " / " << ToUtf8(c.given);
  }
}

TEST(PasswordHash, HashOfOtherParametersNeedsUpgrade) {
  ASSERT_GE(sodium_init(), 0);
  std::string digest = ToUtf8(kDigest);
  char weaker[crypto_pwhash_STRBYTES] = {};
  // Ops 1 and 1 MiB differ from the limits of new hashes, so the correct digest matches but is
  // flagged for upgrade.
  ASSERT_EQ(crypto_pwhash_str(weaker, digest.data(), digest.size(), 1, 1024 * 1024), 0);
  EXPECT_EQ(QorvCheckPassword(FromUtf8(weaker), kDigest), QorvPasswordCheck::kMatchNeedsUpgrade);
  EXPECT_EQ(QorvCheckPassword(FromUtf8(weaker), kOtherDigest), QorvPasswordCheck::kNoMatch);
}

TEST(PasswordHash, RecognisesHashes) {
  EXPECT_TRUE(QorvIsPasswordHash(u"$argon2id$v=19$m=4096,t=2,p=1$x$y"));
  EXPECT_FALSE(QorvIsPasswordHash(kDigest));
  // The empty text fails the prefix compare instead of throwing, since position 0 is within an
  // empty string.
  EXPECT_FALSE(QorvIsPasswordHash(u""));
}

}  // namespace
