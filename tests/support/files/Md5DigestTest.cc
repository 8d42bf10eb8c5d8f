// Tests of the MD5 digest: the RFC 1321 suite, piecewise feeding, and
// agreement with OpenSSL's MD5 on random inputs.
#include "support/files/Md5Digest.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "support/text/StrBuf.h"
#include "support/text/StrUtil.h"

namespace {

std::string Digest(const std::string& text) {
    Md5Digest md5;
    // The length is passed explicitly, so zero bytes in the text are hashed like others. It is
    // narrowed to 32 bits, so a text must stay below 4 GiB.
    md5.Update(StrPtr(text.data(), uint32_t(text.size())));
    StrBuf out;
    md5.Final(out);
    return std::string(out.Text(), out.Length());
}

std::string OpenSslDigest(const std::string& text) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // EXPECT is used because the ASSERT macros return void and do not compile in a function that
    // returns a string.
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr), 1);
    StrBuf hex;
    // n is the digest length EVP_Digest wrote, 16 for MD5. The hex has to be upper case as well,
    // since it is compared with Digest's text.
    StrUtil::BytesToHex(d, n, hex);
    return std::string(hex.Text(), hex.Length());
}

std::string RandomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(rng());
    return s;
}

} // namespace

TEST(Md5Digest, GivesTheRfc1321SuiteInUpperCase) {
    struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890"
         "123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (auto& c : cases)
        EXPECT_EQ(Digest(c.text), c.digest) << '"' << c.text << '"';
}

TEST(Md5Digest, AgreesWithOpenSslOnEveryLengthUpTo200AndOnMegabytes) {
    std::mt19937 rng(1321);
    // These lengths cross the 64-byte block ends at 64, 128 and 192, and the points such as 56
    // where the padding no longer fits in the last block.
    for (size_t n = 0; n <= 200; n++) {
        std::string s = RandomBytes(rng, n);
        ASSERT_EQ(Digest(s), OpenSslDigest(s)) << n;
    }
    // 3 MiB is a whole number of 64-byte blocks, so the 17 bytes more leave a partial block for
    // Final.
    std::string big = RandomBytes(rng, 3 * 1024 * 1024 + 17);
    EXPECT_EQ(Digest(big), OpenSslDigest(big));
}

TEST(Md5Digest, PiecewiseFeedingGivesTheWholeDigest) {
    std::mt19937 rng(7);
    std::string text = RandomBytes(rng, 1000);
    std::string whole = Digest(text);
    // 63, 64 and 65 lie around the block size, so partial blocks are carried over, hit exactly or
    // overrun. 999 leaves one byte for a second call, and 1000 feeds all at once.
    for (size_t piece : {1, 63, 64, 65, 999, 1000}) {
        Md5Digest md5;
        for (size_t at = 0; at < text.size(); at += piece) {
            // Shortens the last piece: with 63, fifteen pieces cover 945 bytes and the sixteenth
            // has 55.
            size_t n = std::min(piece, text.size() - at);
            md5.Update(StrPtr(text.data() + at, uint32_t(n)));
            md5.Update(StrPtr()); // empty updates change nothing
        }
        StrBuf out;
        md5.Final(out);
        EXPECT_EQ(std::string(out.Text(), out.Length()), whole) << piece;
    }
}

TEST(Md5Digest, FinalReplacesWhatTheOutputHeld) {
    Md5Digest md5;
    md5.Update(StrPtr("abc"));
    StrBuf out("previous contents that are longer than a digest");
    md5.Final(out);
    EXPECT_EQ(std::string(out.Text()), "900150983CD24FB0D6963F7D28E17F72");
    EXPECT_EQ(out.Length(), 32u);

    Md5Digest raw;
    unsigned char bytes[16];
    // Without an Update this is the digest of the empty text, so the first and last bytes match
    // the D4 and 7E of the suite's first row.
    raw.FinalBytes(bytes);
    EXPECT_EQ(bytes[0], 0xD4);
    EXPECT_EQ(bytes[15], 0x7E);
}
