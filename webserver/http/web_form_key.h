// The key of the site's form tokens. A session's token is a keyed hash of
// its id (BLAKE2b of 16 bytes under a 32-byte key, written as 32 lower-case
// hexadecimal characters, the form of ids), so the server can tell a token
// it gave a browser from any other without the stored session: a form
// whose session gave way for room, or was made before a restart, still
// proves that this site sent it to this browser. Another site, which can
// read neither the browser's cookie nor the key, cannot make the token of
// the visitor's session.
//
// The key is one per process: random at first use, or read from the key
// file the program names (QorvUseFormKeyFile), so that tokens outlive a
// restart of the program. The file belongs to the program's account and
// is readable by it alone; it is written through a temporary file and a
// link or rename, never in part. Neither the key nor a token made with it
// is ever written to a log.
//
// Threads: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <string>

// The bytes as lower-case hexadecimal characters, two a byte (the form of
// ids, tokens and the key file).
std::string QorvHexOf(const unsigned char* bytes, size_t count);

// The key file of the web server, in its program folder.
inline constexpr char16_t kQorvFormKeyFileName[] = u"WebFormKey.dat";

// The token of a session id as 32 lower-case hexadecimal characters; false
// (out empty) for an empty id.
bool QorvFormTokenOf(const std::string& id, std::string& out);
// True when the token is the one the key gives the id (compared in
// constant time); false for an empty id or token.
bool QorvIsFormTokenOf(const std::u16string& id, const std::u16string& token);

// Takes the key from the file at path: a file owned by this process's
// user, not readable or writable by anyone else, holding 64 lower-case
// hexadecimal characters (and an optional line end). When there is no
// such file a new key is made and written there (a file that others may
// read, or that does not hold a key, is replaced: a key others may have
// read is not used). True when the key in use is the file's; false when
// the file could not be read or written, the process then keeping a key of
// its own that lasts until it ends. note says what was done, for the log
// (it never holds the key).
bool QorvUseFormKeyFile(const std::u16string& path, std::u16string& note);

// A new random key for the process (tests: tokens made before no longer
// check).
void QorvResetFormKeyForTest();
