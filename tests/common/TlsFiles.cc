// Making test keys and certificates.
#include "tests/common/TlsFiles.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One key of each kind serves the whole test binary unless a new one is asked for.
EVP_PKEY* KeyOf(TlsFiles::KeyKind kind, bool fresh) {
    // Never destroyed, so the keys stay reachable to the leak checker.
    static auto* last = new std::map<int, EVP_PKEY*>;
    // A kind not seen before gets a null entry here, which leads to its key being made. Since k is
    // a reference, assigning to it updates the map.
    EVP_PKEY*& k = (*last)[kind];
    if (!k || fresh) {
        // EVP_PKEY_free accepts null, so the first key and a replacement take the same path. The
        // map owns the key, and Write must not free it.
        EVP_PKEY_free(k);
        k = kind == TlsFiles::Rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    }
    return k;
}

} // namespace

TlsFiles::TlsFiles() {
    char templ[] = "/tmp/vq-tls-XXXXXX";
    dir = mkdtemp(templ);
    chmod(dir.c_str(), 0700);
}

TlsFiles::~TlsFiles() {
    // Both files go before the directory, which must be empty for rmdir. If Write was never
    // called, the unlinks merely fail.
    unlink(Key().c_str());
    unlink(Cert().c_str());
    rmdir(dir.c_str());
}

void TlsFiles::Write(KeyKind kind, long notBeforeDays, long notAfterDays, const char* cn,
                     bool newKey) {
    EVP_PKEY* key = KeyOf(kind, newKey);
    X509* cert = X509_new();
    // X.509 versions are encoded from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // A day has 86400 seconds and negative days lie in the past: -1 and 2 give a certificate valid
    // since yesterday for two more days, while a negative notAfterDays gives an expired one.
    X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeDays * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), notAfterDays * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    // Signing comes after the fields are set, because the signature covers them.
    X509_sign(cert, key, EVP_sha256());
    FILE* f = std::fopen(Key().c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(Cert().c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    X509_free(cert);
    chmod(Key().c_str(), 0600);
    chmod(Cert().c_str(), 0600);
}

std::string TlsFiles::OpensslFingerprint() const {
    // The digest is taken over the public key in DER form, not the certificate, so a new
    // certificate for the same key keeps its fingerprint.
    const std::string cmd = "openssl x509 -in " + Cert() +
                            " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst "
                            "-sha1 -r";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    std::string fp;
    // With -r the digest comes first in the output, and SHA-1 has 40 hex digits. Output starting
    // "ab12" becomes "AB:12", and empty output gives an empty fingerprint.
    for (size_t i = 0; i < 40 && i < out.size(); i += 2) {
        if (i)
            fp += ':';
        fp += static_cast<char>(std::toupper(out[i]));
        fp += static_cast<char>(std::toupper(out[i + 1]));
    }
    return fp;
}
