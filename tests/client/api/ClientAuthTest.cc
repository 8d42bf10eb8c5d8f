// Known answers of the login computations. The MD5 vectors were computed
// outside this code (an independent MD5 over the same bytes); the cipher
// vectors are pinned so that any change to the exchange shows.
#include "client/api/ClientAuth.h"

#include <gtest/gtest.h>

#include <string>

#include "common/StrTestHelpers.h"
#include "support/error/Error.h"

namespace {

// Copies by the stored length instead of stopping at a zero byte, so a result with stray bytes at
// its end fails the comparison.
std::string S(const StrPtr& s) {
    return std::string(s.Text(), s.Length());
}

const char* const kPeer = "127.0.0.1:41234";

} // namespace

// One buffer takes all four results, so each call must replace what the last one left. Computed
// hashes come out in upper case.
TEST(ClientAuth, HashesPasswordsUnlessTheyAreHashes) {
    StrBuf out;
    ClientAuth::HashPassword("ann-secret", false, out);
    EXPECT_EQ(S(out), "1A3343E899AB6F13415D4260E7300B98");
    ClientAuth::HashPassword("a-very-long-password-indeed", true, out);
    EXPECT_EQ(S(out), "C336879C1C7D1B34FE171ED22C5EC382");
    // Thirty-two hexadecimal digits count as a hash already and pass through unchanged. The
    // lower-case letters show this: hashing again, or rewriting the digits, would alter them.
    ClientAuth::HashUnlessHash("1a3343e899ab6f13415d4260e7300b98", false, out);
    EXPECT_EQ(S(out), "1a3343e899ab6f13415d4260e7300b98");
    ClientAuth::HashUnlessHash("ann-secret", false, out);
    EXPECT_EQ(S(out), "1A3343E899AB6F13415D4260E7300B98");
}

TEST(ClientAuth, CryptoTokensMixThePeerFromLevel29) {
    struct {
        const char* password;
        const char* peer;
        int level;
        const char* token;
    } cases[] = {
        {"ann-secret", kPeer, 28, "D436AE06CFD516212D79D476FDBA62E0"},
        {"ann-secret", "", 29, "D436AE06CFD516212D79D476FDBA62E0"},
        {"ann-secret", kPeer, 29, "68516864663426A8A7203432A1813A84"},
        // A stored ticket (already a hash) is used as it is.
        {"1A3343E899AB6F13415D4260E7300B98", kPeer, 42, "68516864663426A8A7203432A1813A84"},
    };
    // The first two rows share a token: at level 28 the peer is ignored, and at level 29 an empty
    // peer adds nothing. The third row differs from the first only in level, and there the peer
    // changes the token. The last row passes the hash of "ann-secret" itself and must reach the
    // third row's token.
    for (const auto& c : cases) {
        StrBuf out;
        ClientAuth::CryptoToken(c.password, "6F4ACD18ED666554", c.peer, c.level, false, out);
        EXPECT_EQ(S(out), c.token) << c.password << " " << c.level;
    }
}

TEST(ClientAuth, DigestAnswersKeepTheTypedPasswordsHash) {
    struct {
        const char* digest;
        const char* peer;
        int level;
        const char* data;
    } cases[] = {
        {"1F2E3D4C5B6A7988", kPeer, 28, "9930AEE6FF45FBBAFD9EA0BA709C5306"},
        {"1F2E3D4C5B6A7988", kPeer, 29, "499F0C8D568E8ECA1889FEAE161C8AB2"},
        {"", "", 29, "F2C713572ADC0429890CB6F6D033B9EF"},
    };
    // The hash depends on the password alone, so it is the same in all rows, while the answer
    // varies with digest, peer and level. With both digest and peer empty, nothing is mixed in and
    // the answer equals the hash.
    for (const auto& c : cases) {
        StrBuf hash, out;
        ClientAuth::DigestAnswer("bob-pass", false, c.digest, c.peer, c.level, hash, out);
        EXPECT_EQ(S(hash), "F2C713572ADC0429890CB6F6D033B9EF");
        EXPECT_EQ(S(out), c.data) << c.level;
    }
}

TEST(ClientAuth, MangleAndUnmaskRoundTrip) {
    StrBuf key;
    ClientAuth::MangleKey("MANGLE123", "bob", "F2C713572ADC0429890CB6F6D033B9EF", key);
    EXPECT_EQ(S(key), "91388A388F11D35B0E2B404C7E5ED9C1");
    // The third argument takes part in the key: leaving it empty gives another key. This second
    // key is the one used in the rest of the test.
    ClientAuth::MangleKey("MANGLE123", "bob", "", key);
    EXPECT_EQ(S(key), "D3157380FADA3E29FB6D8BE83C05FDDF");

    Error e;
    StrBuf mangled;
    // The password has 20 characters, so it fills one piece of 16 bytes and part of a second. The
    // 32 resulting bytes are written as 64 hexadecimal digits.
    ClientAuth::MangleAnswer("new-password-for-bob", false, key, mangled, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(mangled.Length(), 64u); // two pieces of 16 bytes
    StrBuf cut;
    // With the flag set only the first piece is kept, 16 bytes or 32 digits, and it must match the
    // start of the full answer.
    ClientAuth::MangleAnswer("new-password-for-bob", true, key, cut, &e);
    EXPECT_EQ(S(cut), S(mangled).substr(0, 32));

    // Masking a ticket and unmasking it with the same key gives it back.
    StrBuf mask;
    const char* ticket = "0123456789ABCDEF0123456789ABCDEF";
    const char* digest = "00112233445566778899AABBCCDDEEFF";
    ClientAuth::Unmask(ticket, digest, key, mask, &e);
    ASSERT_FALSE(e.Test());
    StrBuf back;
    // The same function works in both directions, provided that digest and key are the same in
    // both calls.
    ClientAuth::Unmask(mask, digest, key, back, &e);
    EXPECT_EQ(S(back), ticket);

    // Five characters cannot be a ticket of 32 digits, so the call must report an error. This
    // check comes last because it leaves e set.
    ClientAuth::Unmask("short", digest, key, back, &e);
    EXPECT_TRUE(e.Test());
}
