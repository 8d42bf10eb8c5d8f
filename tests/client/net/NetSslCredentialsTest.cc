/*
 * Checks how a credentials object takes its directory from VQSSLDIR, reads a private key and
 * certificate from there, and reports a fingerprint. ReadFrom points an object at a directory,
 * reads, and hands back the Error, so files and their modes must be in place before it is called.
 * The refusal cases each work on a directory of their own, while the fingerprint tests write into
 * the fixture's. Expected fingerprints come from the openssl command or from a second certificate.
 */
#include "client/net/NetSslCredentials.h"

#include "client/net/MsgNetSsl.h"
#include "support/error/Error.h"

#include "tests/common/TlsFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class SslCredentialsFixture : public ::testing::Test {
protected:
    TlsFiles files;
    const std::string& dir = files.dir;

    // The oldest message of reading the credentials from d.
    Error ReadFrom(const std::string& d, NetSslCredentials* creds = nullptr) {
        NetSslCredentials own;
        // Without an object from the caller a local one does the reading, and only the Error
        // outlives the call.
        NetSslCredentials* c = creds ? creds : &own;
        c->SetDirectory(StrPtr(d.c_str()));
        Error e;
        c->ReadCredentials(&e);
        return e;
    }
};

} // namespace

TEST_F(SslCredentialsFixture, DirectoryIsTakenFromVqssldir) {
    setenv("VQSSLDIR", dir.c_str(), 1);
    NetSslCredentials c;
    EXPECT_STREQ(c.GetDirectory().Text(), dir.c_str());
    unsetenv("VQSSLDIR");
    // Constructed after the variable is gone, so its directory must be empty: nothing carries over
    // from c.
    NetSslCredentials d;
    EXPECT_TRUE(d.GetDirectory().IsEmpty());
}

TEST_F(SslCredentialsFixture, BadDirectoriesAndFilesAreRefused) {
    struct Case {
        const char* what;
        // Functions rather than values, because a case's directory exists only once the loop below
        // has made its TlsFiles.
        void (*prepare)(TlsFiles& f);
        std::string (*path)(const std::string& dir);
        const MessageId& want;
    } cases[] = {
        {"empty", [](TlsFiles&) {}, [](const std::string&) { return std::string(); },
         MsgNetSsl::BadSslDir},
        {"plain file", [](TlsFiles& f) { f.Write(); },
         [](const std::string& d) { return d + "/certificate.txt"; }, MsgNetSsl::BadSslDir},
        {"no files", [](TlsFiles&) {}, [](const std::string& d) { return d; },
         MsgNetSsl::FilesMissing},
        {"key only",
         [](TlsFiles& f) {
             f.Write();
             // Write puts down both files first, so what is left is a key without its certificate.
             unlink(f.Cert().c_str());
         },
         [](const std::string& d) { return d; }, MsgNetSsl::FilesMissing},
        {"directory open to others",
         [](TlsFiles& f) {
             f.Write();
             // 0755 lets group and others list and enter the directory; the modes of the files
             // inside stay as written.
             chmod(f.dir.c_str(), 0755);
         },
         [](const std::string& d) { return d; }, MsgNetSsl::NotSecure},
        {"key readable by group",
         [](TlsFiles& f) {
             f.Write();
             chmod(f.Key().c_str(), 0640);
         },
         [](const std::string& d) { return d; }, MsgNetSsl::NotSecure},
        {"not a key",
         [](TlsFiles& f) {
             // The shell's redirection truncates the existing file and keeps its mode, so the
             // refusal comes from the content. A key that cannot be read as one is reported like
             // an absent file.
             f.Write();
             (void)std::system(("echo junk > " + f.Key()).c_str());
         },
         [](const std::string& d) { return d; }, MsgNetSsl::FilesMissing},
        {"elliptic-curve key", [](TlsFiles& f) { f.Write(TlsFiles::Ec); },
         [](const std::string& d) { return d; }, MsgNetSsl::KeyNotRsa},
        {"starts tomorrow", [](TlsFiles& f) { f.Write(TlsFiles::Rsa, 1, 30); },
         [](const std::string& d) { return d; }, MsgNetSsl::BadDateRange},
        {"expired", [](TlsFiles& f) { f.Write(TlsFiles::Rsa, -30, -1); },
         [](const std::string& d) { return d; }, MsgNetSsl::BadDateRange},
    };
    for (const Case& c : cases) {
        // A new directory for each case, so the modes and files that one case changes do not reach
        // the next.
        TlsFiles f;
        c.prepare(f);
        NetSslCredentials creds;
        Error e = ReadFrom(c.path(f.dir), &creds);
        StrBuf text;
        e.Format(text);
        EXPECT_TRUE(e.Test()) << c.what;
        // Only the id at the highest index is compared: with two ids, that is index 1.
        const MessageId* newest = e.GetId(e.GetIdCount() - 1);
        ASSERT_NE(newest, nullptr) << c.what;
        EXPECT_TRUE(newest->SameMessage(c.want)) << c.what << ": " << text.Text();
        // A refused read must leave neither key nor fingerprint behind, even where the key file
        // itself was good, as with the expired certificate.
        EXPECT_EQ(creds.GetPrivateKey(), nullptr) << c.what;
        EXPECT_TRUE(creds.GetFingerprint().IsEmpty()) << c.what;
    }
}

TEST_F(SslCredentialsFixture, FingerprintMatchesTheOpensslCommand) {
    const std::string key = dir + "/privatekey.txt", cert = dir + "/certificate.txt";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=fp "
                           "-keyout " +
                           key + " -out " + cert + " 2>/dev/null")
                              .c_str()),
              0);
    // Owner-only modes, since a key that its group can read is refused with NotSecure.
    chmod(key.c_str(), 0600);
    chmod(cert.c_str(), 0600);
    const std::string formatted = files.OpensslFingerprint();
    ASSERT_EQ(formatted.size(), 59u);

    NetSslCredentials creds;
    Error e = ReadFrom(dir, &creds);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(creds.GetFingerprint().Length(), 59u);
    EXPECT_EQ(std::string(creds.GetFingerprint().Text()), formatted);

    // A copy shares the key and certificate and outlives the original.
    auto copy = std::make_unique<NetSslCredentials>(creds);
    {
        // The end of this block destroys scratch, which may give up only its own hold: copy has to
        // answer afterwards.
        NetSslCredentials scratch(*copy);
        EXPECT_EQ(scratch.GetCertificate(), creds.GetCertificate());
    }
    EXPECT_STREQ(copy->GetFingerprint().Text(), formatted.c_str());
}

TEST_F(SslCredentialsFixture, SamePublicKeyGivesTheSameFingerprint) {
    files.Write(TlsFiles::Rsa, -1, 30, "first");
    NetSslCredentials a;
    ASSERT_FALSE(ReadFrom(dir, &a).Test());
    // Replaces the files that a has already read, with other dates, so equal fingerprints cannot
    // come from comparing whole certificates.
    files.Write(TlsFiles::Rsa, -2, 90, "second");
    NetSslCredentials b;
    ASSERT_FALSE(ReadFrom(dir, &b).Test());
    EXPECT_STREQ(a.GetFingerprint().Text(), b.GetFingerprint().Text());

    // A peer's certificate: adopted with a reference of its own.
    NetSslCredentials peer;
    Error e;
    peer.SetCertificate(b.GetCertificate(), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_STREQ(peer.GetFingerprint().Text(), a.GetFingerprint().Text());
    // Passing null is an error and also drops the fingerprint that peer took from b's certificate.
    peer.SetCertificate(nullptr, &e);
    EXPECT_TRUE(e.MatchesId(MsgNetSsl::NoCredentials));
    EXPECT_TRUE(peer.GetFingerprint().IsEmpty());
}
