// ClientAuth: the computations of the login exchange with the depot server,
// kept apart from the handlers so that each has fixed known answers. The
// server never receives a password in clear: it sends challenges that are
// answered with MD5 digests of the password hash, and it delivers new
// passwords and tickets masked with the password cipher.
//
// Every text here is taken as bytes; converting a password to UTF-8 (while
// the connection translates) is the caller's step, done before these.
#pragma once

#include "support/text/StrBuf.h"

class Error;

struct ClientAuth {
    // The length to which "truncate" cuts a password.
    static constexpr uint32_t TruncatedLength = 16;
    // From this server level on, the peer address is mixed into the answers.
    static constexpr int PeerAddressLevel = 29;
    // From this server level on, the hash of a typed password is kept.
    static constexpr int StoredHashLevel = 20;

    // MD5 of the bytes of a followed by those of b (either may be empty), as
    // 32 upper-case hexadecimal digits.
    static void Md5Hex(const StrPtr& a, const StrPtr& b, StrBuf& out);
    // The password hash: MD5 of the password, cut to 16 bytes first when
    // truncate is set.
    static void HashPassword(const StrPtr& password, bool truncate, StrBuf& out);
    // The password itself when it is already a hash, else HashPassword.
    static void HashUnlessHash(const StrPtr& password, bool truncate, StrBuf& out);

    // One "token" of "client-Crypto": MD5(token + hash), then, at level 29 or
    // more with a known peer address, MD5(that + peer address).
    static void CryptoToken(const StrPtr& password, const StrPtr& token, const StrPtr& peer,
                            int level, bool truncate, StrBuf& out);
    // The "data" of a "client-Prompt" with "digest": hash := HashPassword
    // (answer), MD5(hash + digest) unless the digest is empty, then the peer
    // step as above. hash is given back for the caller to keep.
    static void DigestAnswer(const StrPtr& answer, bool truncate, const StrPtr& digest,
                             const StrPtr& peer, int level, StrBuf& hash, StrBuf& out);
    // The key of a "mangle" answer: MD5(mangle + user + stored hash).
    static void MangleKey(const StrPtr& mangle, const StrPtr& user, const StrPtr& storedHash,
                          StrBuf& out);
    // The "data" of a "client-Prompt" with "mangle": the answer (cut to 16
    // bytes when truncate is set) encrypted under the key in 16-byte pieces.
    static void MangleAnswer(const StrPtr& answer, bool truncate, const StrPtr& key, StrBuf& out,
                             Error* e);
    // A password or ticket delivered masked: data XOR (digest encrypted under
    // the key), as 32 upper-case hexadecimal digits.
    static void Unmask(const StrPtr& data, const StrPtr& digest, const StrPtr& key, StrBuf& out,
                       Error* e);
};
