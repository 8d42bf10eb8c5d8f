// Test credentials made with OpenSSL: an RSA (or EC) key and a self-signed
// certificate with chosen validity, written as privatekey.txt and
// certificate.txt into a private directory.
#pragma once

#include <string>

struct TlsFiles {
    enum KeyKind { Rsa, Ec };
    // A new directory (mode 0700) below /tmp, removed by the destructor.
    TlsFiles();
    ~TlsFiles();
    TlsFiles(const TlsFiles&) = delete;
    TlsFiles& operator=(const TlsFiles&) = delete;

    // Writes both files (mode 0600); validity in days relative to now.
    // The key of each kind is shared by every Write unless newKey asks for
    // a fresh one.
    void Write(KeyKind kind = Rsa, long notBeforeDays = -1, long notAfterDays = 2,
               const char* commonName = "vqdsim", bool newKey = false);
    std::string Key() const { return dir + "/privatekey.txt"; }
    std::string Cert() const { return dir + "/certificate.txt"; }
    // The fingerprint as the openssl command computes it.
    std::string OpensslFingerprint() const;

    std::string dir;
};
