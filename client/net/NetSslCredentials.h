// NetSslCredentials: the private key and certificate of the accepting side of
// a TLS connection, read from "privatekey.txt" and "certificate.txt" in the
// credentials directory named by VQSSLDIR, or on the connecting side the
// server's certificate; and the fingerprint text of a certificate's public
// key (SHA-1 of the DER SubjectPublicKeyInfo as 20 upper-case hex pairs
// joined by ':'), which the trust check compares with the trust file.
//
// The key and certificate are OpenSSL objects with reference counts: every
// NetSslCredentials that owns one holds a reference of its own, so a copy
// stays valid however long the original lives.
#pragma once

#include "support/text/StrBuf.h"

#include <cstdint>

class Error;
struct evp_pkey_st;
struct x509_st;

class NetSslCredentials {
public:
    static constexpr const char* KeyFileName = "privatekey.txt";
    static constexpr const char* CertFileName = "certificate.txt";

    // The directory is VQSSLDIR's value (empty when unset).
    NetSslCredentials();
    // Shares the key and certificate, each with a reference of its own.
    NetSslCredentials(const NetSslCredentials& other);
    NetSslCredentials& operator=(const NetSslCredentials&) = delete;
    ~NetSslCredentials();

    // Loads and checks both files; on success owns both and has the fingerprint.
    void ReadCredentials(Error* e);
    void ValidateSslDir(Error* e);
    void ValidateCredentialFiles(Error* e);
    void ValidateCertDateRange(Error* e);
    void GetFingerprintFromCert(Error* e);
    // Takes a reference to a peer's certificate, checks its dates and computes
    // its fingerprint; on failure the certificate is dropped and the
    // fingerprint emptied.
    void SetCertificate(x509_st* cert, Error* e);

    const StrBuf& GetFingerprint() const { return fingerprint; }
    const StrBuf& GetDirectory() const { return directory; }
    void SetDirectory(const StrPtr& dir) { directory.Assign(dir); }
    evp_pkey_st* GetPrivateKey() const { return privateKey; }
    x509_st* GetCertificate() const { return certificate; }
    // Whether the destructor drops this object's reference.
    void SetOwnsPrivateKey(bool owns) { ownsKey = owns; }
    void SetOwnsCertificate(bool owns) { ownsCertificate = owns; }

    // Adds "step: openssl: text" with the text of OpenSSL's oldest queued
    // error (or fallback when none) and empties the thread's error queue.
    static void AddLibraryError(Error* e, const char* step, const char* fallback);
    // The fingerprint text of a digest.
    static void FormatFingerprint(const unsigned char* digest, unsigned length, StrBuf& out);

private:
    void DropKey();
    void DropCertificate();

    evp_pkey_st* privateKey = nullptr;
    x509_st* certificate = nullptr;
    StrBuf fingerprint;
    StrBuf directory;
    int8_t ownsKey = 0;
    int8_t ownsCertificate = 0;
};
