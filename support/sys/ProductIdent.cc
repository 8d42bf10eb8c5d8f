// ProductIdent: the identification text, with the linked OpenSSL's version.
#include "support/sys/ProductIdent.h"

#include "support/text/StrBuf.h"

#include <openssl/crypto.h>

// Builds the version text in the caller's buffer, replacing what it held, from fixed wording, the
// identification constants and the OpenSSL library's own answer.
void ProductIdent::GetVersionText(StrBuf* out, int flag) {
    (void)flag;
    out->Clear();
    out->AppendCStr("This product includes software developed by the OpenSSL Project\n");
    out->AppendCStr("Version of OpenSSL Libraries: ");
    // Asks the library in use at run time, which may differ from the headers compiled against.
    out->AppendCStr(OpenSSL_version(OPENSSL_VERSION));
    out->AppendCStr("\n");
    out->AppendCStr("Rev. ");
    out->AppendCStr(IdentString + 4); // without the "@(#)" marker
    out->AppendCStr(" (");
    out->AppendCStr(BuildDate);
    out->AppendCStr(").\n");
}
