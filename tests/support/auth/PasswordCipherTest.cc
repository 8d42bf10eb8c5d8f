// Tests of the password cipher: known answers, the round trip, padding of
// data and key, Mangle's pieces, XorHex and the length checks.
#include "support/auth/PasswordCipher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/error/Error.h"
#include "support/text/StrBuf.h"

namespace {

std::string S(const StrPtr& s) {
    return std::string(s.Text(), s.Length());
}

// Lengths come from size(), so zero bytes inside data or key reach the cipher. With hex set, data
// is itself hex digits. A failure comes back as "<error>", which can equal no hex result and so
// fails the comparison in the calling test.
std::string Encrypt(const std::string& data, const std::string& key, bool hex = false) {
    PasswordCipher c;
    StrBuf out;
    Error e;
    c.ProcessBlock(StrPtr(data.data(), uint32_t(data.size())),
                   StrPtr(key.data(), uint32_t(key.size())), out, false, hex, &e);
    return e.Test() ? "<error>" : S(out);
}

// The input is always hex digits here, and hexOut chooses between plain text and hex digits for
// the result.
std::string Decrypt(const std::string& hex, const std::string& key, bool hexOut = false) {
    PasswordCipher c;
    StrBuf out;
    Error e;
    c.ProcessBlock(StrPtr(hex.data(), uint32_t(hex.size())),
                   StrPtr(key.data(), uint32_t(key.size())), out, true, hexOut, &e);
    return e.Test() ? "<error>" : S(out);
}

} // namespace

// Each case is checked in both directions. "password" fills 8 of the 16 bytes of a block, so
// decryption must give back those 8 characters without the padding.
TEST(PasswordCipher, GivesTheKnownAnswers) {
    struct {
        std::string data, key, cipher;
    } cases[] = {
        {"password", "key", "3D4EA49BEC21507BB25D0283AA9A5E01"},
        {"", "", "5353535353535353F2F2F2F2F2F2F2F2"},
        {"0123456789abcdef", "0123456789ABCDEFGHIJ", "2DE3B3B72725685B0A9C6B638D4AED5F"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(Encrypt(c.data, c.key), c.cipher) << c.data;
        EXPECT_EQ(Decrypt(c.cipher, c.key), c.data) << c.data;
    }
}

TEST(PasswordCipher, DecryptionInvertsEncryption) {
    // The fixed seed gives the same 200 blocks and keys on every run, so a failing round can be
    // repeated.
    std::mt19937 rng(171);
    for (int round = 0; round < 200; round++) {
        std::string block(16, '\0'), key(16, '\0');
        for (auto& ch : block)
            ch = char(rng());
        for (auto& ch : key)
            ch = char(rng());
        // Random blocks may end in zero bytes, which text output could not tell from padding, so
        // both directions work on hex digits. Byte 0xAF becomes "AF", and 16 bytes make the 32
        // digits checked below.
        StrBuf hex;
        static const char digits[] = "0123456789ABCDEF";
        for (unsigned char ch : block) {
            hex.Extend(digits[ch >> 4]);
            hex.Extend(digits[ch & 15]);
        }
        hex.EnsureNul();
        std::string plain = S(hex);
        std::string cipher = Encrypt(plain, key, true);
        ASSERT_EQ(cipher.size(), 32u);
        EXPECT_NE(cipher, plain);
        EXPECT_EQ(Decrypt(cipher, key, true), plain);
    }
}

TEST(PasswordCipher, PadsShortDataAndKeysWithZeros) {
    // The explicit lengths 6 and 3 keep the zeros in the strings; built from a plain literal they
    // would end at the first one.
    EXPECT_EQ(Encrypt("abc", "k"), Encrypt(std::string("abc\0\0\0", 6), "k"));
    EXPECT_EQ(Encrypt("abc", "k"), Encrypt("abc", std::string("k\0\0", 3)));
    // Only the first 16 key bytes count, so the trailing "XYZ" changes nothing. The next line
    // changes the sixteenth byte itself, which must still matter.
    EXPECT_EQ(Encrypt("abc", "0123456789abcdefXYZ"), Encrypt("abc", "0123456789abcdef"));
    EXPECT_NE(Encrypt("abc", "0123456789abcdeX"), Encrypt("abc", "0123456789abcdef"));
}

TEST(PasswordCipher, MangleEncryptsSixteenBytesAtATime) {
    struct {
        std::string data;
        size_t digits;
    } cases[] = {{"", 0},
                 {"x", 32},
                 {std::string(16, 'a'), 32},
                 {std::string(17, 'a'), 64},
                 {std::string(40, 'b'), 96}};
    // Every started piece of 16 bytes yields 32 digits: 17 bytes make 2 pieces and 64 digits, 40
    // bytes make 3 pieces and 96. The "stale" text must be replaced, even when empty data leaves 0
    // digits.
    for (auto& c : cases) {
        PasswordCipher p;
        StrBuf out("stale");
        Error e;
        p.Mangle(StrPtr(c.data.data(), uint32_t(c.data.size())), StrPtr("key"), out, &e);
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(out.Length(), c.digits) << c.data.size();
        if (c.data.size() > 16) {
            // The second piece must equal bytes 16 to 31 encrypted alone under the same key, so no
            // piece depends on the one before. For 17 bytes that piece is a single padded 'a'.
            EXPECT_EQ(S(out).substr(32, 32), Encrypt(c.data.substr(16, 16), "key"));
        }
    }
}

// Raw data may not exceed 16 bytes, and hex input must be exactly 32 digits, so 31 and 33 both
// fail. The 'G' case has the right length but no hex digits. Empty data can be encrypted but not
// decrypted.
TEST(PasswordCipher, RejectsBadLengthsAndLeavesTheOutput) {
    struct {
        std::string data;
        bool decrypt, hex;
    } cases[] = {
        {std::string(17, 'a'), false, false}, {std::string(31, 'A'), false, true},
        {std::string(33, 'A'), false, true},  {std::string(31, 'A'), true, false},
        {std::string(32, 'G'), true, false},  {"", true, false},
    };
    for (auto& c : cases) {
        PasswordCipher p;
        StrBuf out("kept");
        Error e;
        p.ProcessBlock(StrPtr(c.data.data(), uint32_t(c.data.size())), StrPtr("k"), out, c.decrypt,
                       c.hex, &e);
        EXPECT_TRUE(e.Test()) << c.data.size();
        StrBuf text;
        e.Format(text);
        EXPECT_EQ(S(text), "Bad parameters passed to mangler!");
        EXPECT_EQ(S(out), "kept");
    }
}

TEST(PasswordCipher, XorHexCombinesTwoDigests) {
    StrBuf a("0123456789ABCDEF0123456789abcdef");
    Error e;
    // XOR with F complements a digit (0 becomes F, 1 becomes E), while XOR with 0 keeps its value.
    // The second half therefore shows that lower-case input comes out in upper case.
    PasswordCipher::XorHex(a, StrPtr("FFFFFFFFFFFFFFFF0000000000000000"), &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(S(a), "FEDCBA98765432100123456789ABCDEF");

    // e is still clear at this point, so the error tested below comes from this call. The short
    // operand must stay as it was.
    StrBuf shortOne("ABC");
    PasswordCipher::XorHex(shortOne, StrPtr("FFFFFFFFFFFFFFFF0000000000000000"), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(S(shortOne), "ABC");
}
