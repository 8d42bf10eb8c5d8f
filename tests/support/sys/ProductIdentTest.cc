// Tests of the identification text.
#include "support/sys/ProductIdent.h"

#include "support/text/StrBuf.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <string>

// GetVersionText must replace the buffer's earlier text, not append to it. The OpenSSL line is
// asked of the library in use, so changing that library does not break the test; the "Rev." line
// is fixed and has to change together with the product's.
TEST(ProductIdent, VersionTextIsThreeLinesEndingInTheBuildDate) {
    StrBuf out;
    out.AppendCStr("left over");
    ProductIdent::GetVersionText(&out, 0);
    std::string expected = std::string("This product includes software developed by the OpenSSL "
                                       "Project\nVersion of OpenSSL Libraries: ") +
                           OpenSSL_version(OPENSSL_VERSION) +
                           "\nRev. VQFTP/LINUXX64/2016.2/1457671 (2016/10/26).\n";
    EXPECT_EQ(expected, std::string(out.Text(), out.Length()));
    EXPECT_STREQ("[VQFTPD] Automatic changelist for uploaded files",
                 ProductIdent::DefaultChangeDescription);
}
