#include "client/net/NetSslCredentials.h"

#include "client/net/MsgNetSsl.h"
#include "support/error/Error.h"

#include "SslTestFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class SslCredentialsFixture : public ::testing::Test {
protected:
    void SetUp() override { dir = SslTestFiles::MakeDir(); }
    void TearDown() override { SslTestFiles::Remove(dir); }

    // The oldest message of reading the credentials from d.
    Error ReadFrom(const std::string& d, NetSslCredentials* creds = nullptr) {
        NetSslCredentials own;
        NetSslCredentials* c = creds ? creds : &own;
        c->SetDirectory(StrPtr(d.c_str()));
        Error e;
        c->ReadCredentials(&e);
        return e;
    }

    std::string dir;
};

} // namespace

TEST_F(SslCredentialsFixture, DirectoryIsTakenFromVqssldir) {
    setenv("VQSSLDIR", dir.c_str(), 1);
    NetSslCredentials c;
    EXPECT_STREQ(c.GetDirectory().Text(), dir.c_str());
    unsetenv("VQSSLDIR");
    NetSslCredentials d;
    EXPECT_TRUE(d.GetDirectory().IsEmpty());
}

TEST_F(SslCredentialsFixture, BadDirectoriesAndFilesAreRefused) {
    struct Case {
        const char* what;
        void (*prepare)(const std::string& dir);
        std::string (*path)(const std::string& dir);
        const MessageId& want;
    } cases[] = {
        {"empty", [](const std::string&) {}, [](const std::string&) { return std::string(); },
         MsgNetSsl::BadSslDir},
        {"plain file", [](const std::string& d) { SslTestFiles::Write(d); },
         [](const std::string& d) { return d + "/certificate.txt"; }, MsgNetSsl::BadSslDir},
        {"no files", [](const std::string&) {}, [](const std::string& d) { return d; },
         MsgNetSsl::FilesMissing},
        {"key only",
         [](const std::string& d) {
             SslTestFiles::Write(d);
             unlink((d + "/certificate.txt").c_str());
         },
         [](const std::string& d) { return d; }, MsgNetSsl::FilesMissing},
        {"directory open to others",
         [](const std::string& d) {
             SslTestFiles::Write(d);
             chmod(d.c_str(), 0755);
         },
         [](const std::string& d) { return d; }, MsgNetSsl::NotSecure},
        {"key readable by group",
         [](const std::string& d) {
             SslTestFiles::Write(d);
             chmod((d + "/privatekey.txt").c_str(), 0640);
         },
         [](const std::string& d) { return d; }, MsgNetSsl::NotSecure},
        {"not a key",
         [](const std::string& d) {
             SslTestFiles::Write(d);
             (void)std::system(("echo junk > " + d + "/privatekey.txt").c_str());
         },
         [](const std::string& d) { return d; }, MsgNetSsl::FilesMissing},
        {"elliptic-curve key",
         [](const std::string& d) { SslTestFiles::Write(d, SslTestFiles::Ec); },
         [](const std::string& d) { return d; }, MsgNetSsl::KeyNotRsa},
        {"starts tomorrow",
         [](const std::string& d) { SslTestFiles::Write(d, SslTestFiles::Rsa, 1, 30); },
         [](const std::string& d) { return d; }, MsgNetSsl::BadDateRange},
        {"expired",
         [](const std::string& d) { SslTestFiles::Write(d, SslTestFiles::Rsa, -30, -1); },
         [](const std::string& d) { return d; }, MsgNetSsl::BadDateRange},
    };
    for (const Case& c : cases) {
        std::string d = SslTestFiles::MakeDir();
        c.prepare(d);
        NetSslCredentials creds;
        Error e = ReadFrom(c.path(d), &creds);
        StrBuf text;
        e.Format(text);
        EXPECT_TRUE(e.Test()) << c.what;
        const MessageId* newest = e.GetId(e.GetIdCount() - 1);
        ASSERT_NE(newest, nullptr) << c.what;
        EXPECT_TRUE(newest->SameMessage(c.want)) << c.what << ": " << text.Text();
        EXPECT_EQ(creds.GetPrivateKey(), nullptr) << c.what;
        EXPECT_TRUE(creds.GetFingerprint().IsEmpty()) << c.what;
        SslTestFiles::Remove(d);
    }
}

TEST_F(SslCredentialsFixture, FingerprintMatchesTheOpensslCommand) {
    const std::string key = dir + "/privatekey.txt", cert = dir + "/certificate.txt";
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=fp "
                           "-keyout " +
                           key + " -out " + cert + " 2>/dev/null")
                              .c_str()),
              0);
    chmod(key.c_str(), 0600);
    chmod(cert.c_str(), 0600);
    std::string want = SslTestFiles::Run(
        "openssl x509 -in " + cert +
        " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha1 -r");
    want = want.substr(0, 40);
    std::string formatted;
    for (size_t i = 0; i < want.size(); i += 2) {
        if (i)
            formatted += ':';
        formatted += static_cast<char>(toupper(want[i]));
        formatted += static_cast<char>(toupper(want[i + 1]));
    }

    NetSslCredentials creds;
    Error e = ReadFrom(dir, &creds);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(creds.GetFingerprint().Length(), 59u);
    EXPECT_EQ(std::string(creds.GetFingerprint().Text()), formatted);

    // A copy shares the key and certificate and outlives the original.
    auto copy = std::make_unique<NetSslCredentials>(creds);
    {
        NetSslCredentials scratch(*copy);
        EXPECT_EQ(scratch.GetCertificate(), creds.GetCertificate());
    }
    EXPECT_STREQ(copy->GetFingerprint().Text(), formatted.c_str());
}

TEST_F(SslCredentialsFixture, SamePublicKeyGivesTheSameFingerprint) {
    SslTestFiles::Write(dir, SslTestFiles::Rsa, -1, 30, "first");
    NetSslCredentials a;
    ASSERT_FALSE(ReadFrom(dir, &a).Test());
    SslTestFiles::Write(dir, SslTestFiles::Rsa, -2, 90, "second");
    NetSslCredentials b;
    ASSERT_FALSE(ReadFrom(dir, &b).Test());
    EXPECT_STREQ(a.GetFingerprint().Text(), b.GetFingerprint().Text());

    // A peer's certificate: adopted with a reference of its own.
    NetSslCredentials peer;
    Error e;
    peer.SetCertificate(b.GetCertificate(), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_STREQ(peer.GetFingerprint().Text(), a.GetFingerprint().Text());
    peer.SetCertificate(nullptr, &e);
    EXPECT_TRUE(e.MatchesId(MsgNetSsl::NoCredentials));
    EXPECT_TRUE(peer.GetFingerprint().IsEmpty());
}
