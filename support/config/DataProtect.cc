// DataProtect: AES-256-GCM sealing under the per-user key file.
//
// Sealed form: hexadecimal of a 12-byte nonce, the cipher text and the
// 16-byte tag.
#include "support/config/DataProtect.h"

#include "support/config/KeyStore.h"
#include "support/config/PosixConfig.h"
#include "support/text/StrBuf.h"
#include "support/text/StrUtil.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

// Seals short texts under a key file that belongs to the user and opens them again. Protect makes
// the key file on first use, while Unprotect works with an existing one. Both pass the entry's
// name to the cipher as additional data, so a sealed text opens only under the name it was sealed
// for. The nonce and tag travel with the cipher text, and the layout Protect writes is the one
// Unprotect cuts apart.
constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;

// Trailing slashes go first, so that a root of "/home/u/dir/" gives "/home/u/dir.key", a file
// beside the directory and not inside it.
void KeyPath(StrBuf* out) {
    KeyStore::RootDir(KEY_ROOT_USER, out);
    while (out->Length() > 1 && out->Last() == '/')
        out->SetLength(out->Length() - 1);
    out->AppendCStr(".key");
}

// The file must pass the privacy check before it is read, and it must hold exactly 32 bytes. On
// failure key is left unset.
bool ReadKey(const StrBuf& path, unsigned char* key) {
    StrBuf file;
    if (!CfgIsPrivateFile(path.Text()) || CfgReadFile(path.Text(), &file) ||
        file.Length() != kKeySize)
        return false;
    memcpy(key, file.Text(), kKeySize);
    OPENSSL_cleanse(file.Text(), file.Length());
    return true;
}

// Returns 0 with key filled, or an error number.
int LoadOrCreateKey(unsigned char* key) {
    StrBuf path;
    KeyPath(&path);
    if (ReadKey(path, key))
        return 0;
    // An existing private file is not replaced, even when it can't be used: a new key would make
    // everything sealed under the old one unreadable.
    if (CfgIsPrivateFile(path.Text()))
        return EINVAL; // present but unreadable or of the wrong size
    unsigned char fresh[kKeySize];
    if (int rc = CfgRandom(fresh, sizeof fresh))
        return rc;
    StrBuf dir;
    dir.Assign(path);
    const char* slash = strrchr(dir.Text(), '/');
    // For a path such as "/.key" the only slash is the first character, and there is no directory
    // to make.
    if (slash && slash != dir.Text()) {
        dir.SetLength(static_cast<uint32_t>(slash - dir.Text()));
        if (int rc = CfgMakeDirs(dir.Text(), 0700))
            return rc;
    }
    // Two processes may get here together. The one that comes second sees EEXIST, drops its own
    // key and reads the one in the file, so both seal under the same key.
    int rc = CfgCreateFileOnce(path.Text(), StrPtr(reinterpret_cast<const char*>(fresh), kKeySize),
                               0600);
    OPENSSL_cleanse(fresh, sizeof fresh);
    if (rc && rc != EEXIST)
        return rc;
    // Whoever created it first, the file now holds the key to use.
    return ReadKey(path, key) ? 0 : EACCES;
}

// Lower case lets a text sealed for "Name" open for "name"; any other difference makes the tag
// check fail.
void Aad(const StrPtr& name, StrBuf* out) {
    out->Assign(name);
    out->LowerCase();
}

} // namespace

// Returns 0 or an error number, and sealed changes only on success. A text of 10 bytes becomes 12
// + 10 + 16 = 38 bytes, hence 76 digits.
int DataProtect::Protect(const StrPtr& name, const StrPtr& clear, StrBuf* sealed) {
    unsigned char key[kKeySize];
    if (int rc = LoadOrCreateKey(key))
        return rc;
    // GCM loses its protection when a nonce repeats under one key, so each call draws a new one.
    unsigned char nonce[kNonceSize];
    if (int rc = CfgRandom(nonce, sizeof nonce)) {
        OPENSSL_cleanse(key, sizeof key);
        return rc;
    }
    StrBuf aad, out;
    Aad(name, &aad);
    out.AppendBytes(reinterpret_cast<const char*>(nonce), kNonceSize);
    // Cipher text and tag get their room in one step, because ct points into the buffer and
    // further growth could move it.
    unsigned char* ct =
        reinterpret_cast<unsigned char*>(out.AppendSpace(clear.Length() + kTagSize));
    int rc = EIO;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    // The update without an output buffer feeds in the additional data and must come before the
    // text. The tag can be fetched only after the final step.
    if (ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.Text()),
                          static_cast<int>(aad.Length())) == 1 &&
        EVP_EncryptUpdate(ctx, ct, &n, reinterpret_cast<const unsigned char*>(clear.Text()),
                          static_cast<int>(clear.Length())) == 1 &&
        EVP_EncryptFinal_ex(ctx, ct + n, &m) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, ct + n + m) == 1)
        rc = 0;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    if (!rc) {
        sealed->Clear();
        StrUtil::BytesToHex(out.Text(), out.Length(), *sealed);
    }
    return rc;
}

// False covers bad form, a missing key and a failed tag check alike; clear is left as it was in
// each case.
bool DataProtect::Unprotect(const StrPtr& name, const StrPtr& sealed, StrBuf* clear) {
    // The shortest sealed text holds an empty clear text: 12 + 16 = 28 bytes, or 56 digits. The
    // check also keeps ctLength below from going negative.
    if (sealed.Length() % 2 || sealed.Length() / 2 < kNonceSize + kTagSize)
        return false;
    for (uint32_t i = 0; i < sealed.Length(); ++i)
        if (!isxdigit(static_cast<unsigned char>(sealed[i])))
            return false;
    StrBuf raw;
    raw.SetLength(sealed.Length() / 2);
    StrUtil::HexToBytes(sealed, reinterpret_cast<unsigned char*>(raw.Text()), raw.Length());
    const unsigned char* nonce = reinterpret_cast<const unsigned char*>(raw.Text());
    const unsigned char* ct = nonce + kNonceSize;
    int ctLength = static_cast<int>(raw.Length()) - kNonceSize - kTagSize;
    unsigned char tag[kTagSize];
    memcpy(tag, ct + ctLength, kTagSize);

    unsigned char key[kKeySize];
    StrBuf path;
    KeyPath(&path);
    // No key is made here, since a new one could not open anything sealed earlier.
    if (!ReadKey(path, key))
        return false;
    StrBuf aad, out;
    Aad(name, &aad);
    unsigned char* pt = reinterpret_cast<unsigned char*>(out.AppendSpace(ctLength + 16));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    // The expected tag must be set before the final step, which does the comparison. Until that
    // succeeds, the bytes in pt are unproven and must not be handed out.
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.Text()),
                          static_cast<int>(aad.Length())) == 1 &&
        EVP_DecryptUpdate(ctx, pt, &n, ct, ctLength) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx, pt + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    if (ok) {
        clear->Clear();
        clear->AppendBytes(out.Text(), static_cast<uint32_t>(n + m));
    }
    // The working copy is wiped after a failure too, because decrypted bytes are in it before the
    // tag is checked.
    OPENSSL_cleanse(out.Text(), out.Length());
    return ok;
}
