// TLS credentials: the two PEM files of the credentials directory, their
// checks, and the public-key fingerprint. One of the two files that call
// OpenSSL (the other is NetSslTransport.cc).
#include "client/net/NetSslCredentials.h"

#include "client/net/MsgNetSsl.h"
#include "support/text/DebugLog.h"
#include "support/config/EnvSettings.h"
#include "support/error/Error.h"
#include "support/error/MsgOs.h"
#include "support/files/FileSys.h"
#include "support/files/PathSys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// Loads a private key and certificate from PEM files, or takes over a certificate handed in, and
// derives the fingerprint text of the public key. ReadCredentials runs the directory and file
// checks, parses both files into locals, installs them together, then checks the dates and
// computes the fingerprint. SetCertificate shares those last two steps. Every step reports through
// the Error argument, and the next one runs only while that is unset, so callers pass in a clear
// one. The two ownership flags decide whether dropping a pointer also frees a reference.
bool SslOn(int level) {
    return DebugLog::Level(DT_SSL) >= level;
}

void TraceOk(const char* step) {
    if (SslOn(2))
        DebugLog::Printf("%s Successfully called.\n", step);
}

// Failures are traced from level 1, successes only from level 2. The early return saves formatting
// the error when nobody will see it.
void TraceFail(const char* step, Error* e) {
    if (!SslOn(1))
        return;
    StrBuf text;
    e->Format(text);
    DebugLog::Printf("%s Failed: %s\n", step, text.Text());
}

std::unique_ptr<FileSys> FileAt(const StrPtr& path, int type) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(type);
    f->SetPath(path);
    return f;
}

// A file that passes the ownership-and-permission test for either kind.
bool Secure(const StrPtr& path, int type, int kind1, int kind2) {
    // Passing either kind is enough: the directory is tried with 5 and then 3, the two files with
    // 4 and then 2.
    std::unique_ptr<FileSys> f = FileAt(path, type);
    return f->IsSecure(kind1) || f->IsSecure(kind2);
}

void JoinPath(const StrPtr& dir, const char* name, StrBuf& out) {
    std::unique_ptr<PathSys> p = PathSys::NewLocal();
    p->SetFromLocal(dir, StrPtr(name));
    out.Assign(*p);
}

// The whole of a file, through FileSys; false (e set) when it cannot be read.
bool ReadFile(const StrPtr& path, StrBuf& out, Error* e) {
    std::unique_ptr<FileSys> f = FileAt(path, 2);
    // The result is read from e alone, so an error already set on entry would make a good read
    // look failed.
    f->ReadWhole(&out, e);
    return !e->Test();
}

} // namespace

NetSslCredentials::NetSslCredentials() {
    EnvSettings env;
    const char* dir = env.Get("VQSSLDIR");
    // When the variable is unset the directory stays empty, which ValidateSslDir later reports as
    // BadSslDir.
    if (dir)
        directory.AssignCStr(dir);
}

NetSslCredentials::NetSslCredentials(const NetSslCredentials& other)
    : privateKey(other.privateKey), certificate(other.certificate), fingerprint(other.fingerprint),
      directory(other.directory) {
    // The flags are not copied from other: they start at 0 and become 1 only when this object has
    // gained its own reference, so each destructor releases exactly what its object took.
    if (privateKey && EVP_PKEY_up_ref(privateKey))
        ownsKey = 1;
    if (certificate && X509_up_ref(certificate))
        ownsCertificate = 1;
}

NetSslCredentials::~NetSslCredentials() {
    DropKey();
    DropCertificate();
}

// A key that is not owned is forgotten without being freed. Clearing both pointer and flag makes a
// second call harmless.
void NetSslCredentials::DropKey() {
    if (privateKey && ownsKey)
        EVP_PKEY_free(privateKey);
    privateKey = nullptr;
    ownsKey = 0;
}

void NetSslCredentials::DropCertificate() {
    if (certificate && ownsCertificate)
        X509_free(certificate);
    certificate = nullptr;
    ownsCertificate = 0;
}

void NetSslCredentials::AddLibraryError(Error* e, const char* step, const char* fallback) {
    char text[256];
    // ERR_get_error removes the oldest entry and returns 0 for an empty queue; text is filled only
    // when there was a code, so the fallback is chosen by the same test. Clearing the rest keeps a
    // stale entry from being blamed for a later failure.
    const unsigned long code = ERR_get_error();
    if (code)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    e->Set(MsgOs::NetError) << step << "openssl" << (code ? text : fallback);
}

void NetSslCredentials::ValidateSslDir(Error* e) {
    // The empty test comes first, so no Stat is made on an empty path.
    if (directory.IsEmpty() || !(FileAt(directory, 2)->Stat() & FileStat::Dir)) {
        e->Set(MsgNetSsl::BadSslDir);
        return;
    }
    if (!Secure(directory, 2, 5, 3))
        e->Set(MsgNetSsl::NotSecure);
}

void NetSslCredentials::ValidateCredentialFiles(Error* e) {
    StrBuf keyPath, certPath;
    JoinPath(directory, KeyFileName, keyPath);
    JoinPath(directory, CertFileName, certPath);
    // Existence is tested before permissions, so an absent file is reported as FilesMissing and
    // not as NotSecure.
    if (!(FileAt(keyPath, 2)->Stat() & FileStat::Exists) ||
        !(FileAt(certPath, 2)->Stat() & FileStat::Exists)) {
        e->Set(MsgNetSsl::FilesMissing);
        return;
    }
    if (!Secure(keyPath, 2, 4, 2) || !Secure(certPath, 2, 4, 2))
        e->Set(MsgNetSsl::NotSecure);
}

// A bad time compares as 0 and fails either test. For a certificate valid from January to
// December, June gives -1 and 1 and passes; the following January gives -1 and -1, so the second
// test rejects it.
void NetSslCredentials::ValidateCertDateRange(Error* e) {
    if (!certificate) {
        e->Set(MsgNetSsl::NoCredentials);
        return;
    }
    // X509_cmp_current_time: -1 earlier than now, 1 later, 0 on a bad time.
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0 ||
        X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0)
        e->Set(MsgNetSsl::BadDateRange);
}

// Any failure up to the parsing of the certificate leaves the key and certificate already held
// untouched; a failed date check drops the new pair.
void NetSslCredentials::ReadCredentials(Error* e) {
    ValidateSslDir(e);
    if (e->Test()) {
        TraceFail("NetSslCredentials::ReadCredentials ValidateSslDir", e);
        return;
    }
    TraceOk("NetSslCredentials::ReadCredentials ValidateSslDir");
    ValidateCredentialFiles(e);
    if (e->Test()) {
        TraceFail("NetSslCredentials::ReadCredentials ValidateCredentialFiles", e);
        return;
    }
    TraceOk("NetSslCredentials::ReadCredentials ValidateCredentialFiles");

    StrBuf keyPath, certPath, pem;
    JoinPath(directory, KeyFileName, keyPath);
    JoinPath(directory, CertFileName, certPath);

    if (!ReadFile(keyPath, pem, e)) {
        e->Set(MsgNetSsl::FilesMissing);
        return;
    }
    // The memory BIO reads pem's bytes in place, so pem must stay unchanged until BIO_free. A null
    // bio ends in the same error path as an unparsable key.
    BIO* bio = BIO_new_mem_buf(pem.Text(), static_cast<int>(pem.Length()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // Wipes the key's PEM text before pem is reused for the certificate; the parsed key no longer
    // needs it. OPENSSL_cleanse is used because a plain memset may be optimised away.
    OPENSSL_cleanse(pem.Text(), pem.Length());
    if (!key) {
        AddLibraryError(e, "NetSslCredentials::ReadCredentials PEM_read_PrivateKey", "no key read");
        e->Set(MsgNetSsl::FilesMissing);
        TraceFail("NetSslCredentials::ReadCredentials PEM_read_PrivateKey", e);
        return;
    }
    TraceOk("NetSslCredentials::ReadCredentials PEM_read_PrivateKey");
    // Until it is stored in privateKey the key belongs to this function alone, so each failure
    // return from here on must free it.
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        EVP_PKEY_free(key);
        e->Set(MsgNetSsl::KeyNotRsa);
        TraceFail("NetSslCredentials::ReadCredentials EVP_PKEY_get_base_id", e);
        return;
    }

    if (!ReadFile(certPath, pem, e)) {
        EVP_PKEY_free(key);
        e->Set(MsgNetSsl::FilesMissing);
        return;
    }
    bio = BIO_new_mem_buf(pem.Text(), static_cast<int>(pem.Length()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    if (!cert) {
        EVP_PKEY_free(key);
        AddLibraryError(e, "NetSslCredentials::ReadCredentials PEM_read_X509",
                        "no certificate read");
        e->Set(MsgNetSsl::FilesMissing);
        TraceFail("NetSslCredentials::ReadCredentials PEM_read_X509", e);
        return;
    }
    TraceOk("NetSslCredentials::ReadCredentials PEM_read_X509");

    // The old pair goes first, because the drops work on the members and reset the flags;
    // assigning earlier would lose the old references. Each parser returned one new reference,
    // hence both flags become 1.
    DropKey();
    DropCertificate();
    privateKey = key;
    certificate = cert;
    ownsKey = 1;
    ownsCertificate = 1;
    // The check reads the certificate member, so it can only run once the new one is installed.
    ValidateCertDateRange(e);
    if (e->Test()) {
        TraceFail("NetSslCredentials::ReadCredentials ValidateCertDateRange", e);
        DropKey();
        DropCertificate();
        return;
    }
    TraceOk("NetSslCredentials::ReadCredentials ValidateCertDateRange");
    GetFingerprintFromCert(e);
}

void NetSslCredentials::FormatFingerprint(const unsigned char* digest, unsigned length,
                                          StrBuf& out) {
    static const char hex[] = "0123456789ABCDEF";
    out.Clear();
    // Each byte gives its high and then its low half, with a colon before all but the first: 0x0A,
    // 0xF3 becomes "0A:F3". A 20-byte digest gives 59 characters, a length of 0 an empty text.
    for (unsigned i = 0; i < length; i++) {
        if (i)
            out.Extend(':');
        out.Extend(hex[digest[i] >> 4]);
        out.Extend(hex[digest[i] & 0xF]);
    }
    out.EnsureNul();
}

void NetSslCredentials::GetFingerprintFromCert(Error* e) {
    if (!certificate) {
        e->Set(MsgNetSsl::NoCredentials);
        return;
    }
    const char* failedStep = nullptr;
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer and returns its length, negative on error. Only
    // the public key is encoded, so a renewed certificate with the same key keeps its fingerprint.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned digestLength = 0;
    if (length < 1 || length > 20480)
        failedStep = "GetFingerprintFromCert cert zero or too big";
    else if (!EVP_Digest(der, static_cast<size_t>(length), digest, &digestLength, EVP_sha1(),
                         nullptr))
        failedStep = "GetFingerprintFromCert new asn1pubKey";
    // Freed ahead of the failure test so that both outcomes release it; a null der is accepted.
    OPENSSL_free(der);
    if (failedStep) {
        ERR_clear_error();
        e->Set(MsgOs::NetError) << failedStep << "openssl"
                                << "failed";
        e->Set(MsgNetSsl::NoPublicKey);
        fingerprint.Clear();
        return;
    }
    FormatFingerprint(digest, digestLength, fingerprint);
    if (SslOn(2)) {
        DebugLog::Printf("pubkey len is: %d\n", length);
        DebugLog::Printf("digest len is: %u\n", digestLength);
        DebugLog::Printf("GetFingerprintFromCert Fingerprint is: %s\n", fingerprint.Text());
    }
}

// The held certificate is dropped before cert is looked at, so the caller must have its own
// reference to cert for the whole call.
void NetSslCredentials::SetCertificate(x509_st* cert, Error* e) {
    DropCertificate();
    fingerprint.Clear();
    if (!cert) {
        e->Set(MsgNetSsl::NoCredentials);
        return;
    }
    // The extra reference leaves the caller's untouched: the caller still frees its own.
    if (!X509_up_ref(cert)) {
        e->Set(MsgNetSsl::NoCredentials);
        return;
    }
    certificate = cert;
    ownsCertificate = 1;
    ValidateCertDateRange(e);
    if (!e->Test())
        GetFingerprintFromCert(e);
    // One exit for a bad date and a failed fingerprint alike, so a rejected certificate is never
    // left held.
    if (e->Test()) {
        DropCertificate();
        fingerprint.Clear();
    }
}
