// Makes TLS key and certificate files for tests.
#include "SslTestFiles.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>

namespace {

// Builds self-signed TLS credentials through OpenSSL and runs shell commands for tests. Write
// picks a key, fills in and signs a certificate, and passes both to WritePem, which stores them
// under fixed names in the directory that MakeDir returned. The RSA key is generated on first use
// and then shared by later calls in the process, while an EC key lives for one Write.
EVP_PKEY* SharedRsaKey() {
    static EVP_PKEY* key = EVP_RSA_gen(2048);
    return key;
}

void WritePem(const std::string& path, bool isKey, EVP_PKEY* key, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        throw std::runtime_error("cannot write " + path);
    if (isKey)
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_X509(f, cert);
    std::fclose(f);
    chmod(path.c_str(), 0600);
}

} // namespace

std::string SslTestFiles::MakeDir() {
    char tmpl[] = "/tmp/vqsslXXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp");
    chmod(tmpl, 0700);
    return tmpl;
}

void SslTestFiles::Remove(const std::string& dir) {
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

void SslTestFiles::Write(const std::string& dir, KeyType type, int startDays, int endDays,
                         const char* commonName) {
    EVP_PKEY* key = type == Rsa ? SharedRsaKey() : EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), long(startDays) * 86400);
    X509_gmtime_adj(X509_getm_notAfter(cert), long(endDays) * 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Issuer equal to subject makes the certificate self-signed. The signature covers the fields
    // set above, so signing comes last.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    WritePem(dir + "/privatekey.txt", true, key, cert);
    WritePem(dir + "/certificate.txt", false, key, cert);
    X509_free(cert);
    // The shared RSA key must outlive this call.
    if (type != Rsa)
        EVP_PKEY_free(key);
}

std::string SslTestFiles::Run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    // Appending by count keeps zero bytes in the output.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}
