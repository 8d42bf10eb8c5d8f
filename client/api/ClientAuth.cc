// ClientAuth: digests, mangle and unmasking of the login exchange.
#include "client/api/ClientAuth.h"

#include "support/files/Md5Digest.h"
#include "support/auth/PasswordCipher.h"
#include "support/error/Error.h"

namespace {

// Computes login answers as chained MD5 digests: the password is cut if asked, hashed, joined with
// a token or digest, and from a certain level on with the peer address. The mangle functions build
// a key and encipher the cut answer under it, while unmasking XORs data with a mask the cipher
// makes from a digest. No state is kept between calls.
StrPtr Cut(const StrPtr& p, bool truncate) {
    if (truncate && p.Length() > ClientAuth::TruncatedLength)
        return StrPtr(p.Text(), ClientAuth::TruncatedLength);
    return p;
}

void MixPeer(const StrPtr& peer, int level, StrBuf& h) {
    // Below this level, or with an empty peer, h stays unchanged.
    if (level >= ClientAuth::PeerAddressLevel && peer.Length()) {
        StrBuf mixed;
        ClientAuth::Md5Hex(h, peer, mixed);
        h = mixed;
    }
}

} // namespace

void ClientAuth::Md5Hex(const StrPtr& a, const StrPtr& b, StrBuf& out) {
    Md5Digest d;
    d.Update(a);
    d.Update(b);
    d.Final(out);
}

void ClientAuth::HashPassword(const StrPtr& password, bool truncate, StrBuf& out) {
    Md5Hex(Cut(password, truncate), StrPtr(), out);
}

void ClientAuth::HashUnlessHash(const StrPtr& password, bool truncate, StrBuf& out) {
    // Text already in digest form is taken as the hash itself, neither cut nor hashed again.
    if (password.IsHexDigest())
        out.Assign(password);
    else
        HashPassword(password, truncate, out);
}

void ClientAuth::CryptoToken(const StrPtr& password, const StrPtr& token, const StrPtr& peer,
                             int level, bool truncate, StrBuf& out) {
    StrBuf h;
    HashUnlessHash(password, truncate, h);
    Md5Hex(token, h, out);
    MixPeer(peer, level, out);
}

void ClientAuth::DigestAnswer(const StrPtr& answer, bool truncate, const StrPtr& digest,
                              const StrPtr& peer, int level, StrBuf& hash, StrBuf& out) {
    // The caller gets the bare password hash in hash, while out goes through the digest and peer
    // steps. The hash precedes the digest here, whereas CryptoToken puts the token first.
    HashPassword(answer, truncate, hash);
    if (digest.Length())
        Md5Hex(hash, digest, out);
    else
        out.Assign(hash);
    MixPeer(peer, level, out);
}

void ClientAuth::MangleKey(const StrPtr& mangle, const StrPtr& user, const StrPtr& storedHash,
                           StrBuf& out) {
    Md5Digest d;
    d.Update(mangle);
    d.Update(user);
    d.Update(storedHash);
    d.Final(out);
}

void ClientAuth::MangleAnswer(const StrPtr& answer, bool truncate, const StrPtr& key, StrBuf& out,
                              Error* e) {
    PasswordCipher c;
    c.Mangle(Cut(answer, truncate), key, out, e);
}

void ClientAuth::Unmask(const StrPtr& data, const StrPtr& digest, const StrPtr& key, StrBuf& out,
                        Error* e) {
    StrBuf mask;
    {
        PasswordCipher c;
        c.ProcessBlock(digest, key, mask, false, true, e);
    }
    if (e->Test())
        return;
    // XorHex works in place, so out starts as a copy of data; a failed mask returns before out is
    // touched.
    out.Assign(data);
    PasswordCipher::XorHex(out, mask, e);
}
