// ProductIdent: the program's identification record and the text that the
// version option prints.
#pragma once

class StrBuf;

class ProductIdent {
public:
    // Marker, product, platform, release and change number.
    static constexpr const char* IdentString = "@(#)VQFTP/LINUXX64/2016.2/1457671";
    static constexpr const char* BuildDate = "2016/10/26";
    static constexpr const char* DefaultChangeDescription =
        "[VQFTPD] Automatic changelist for uploaded files";

    // Clears out and builds the three lines of the identification text. The
    // flag asks for an extra line that this program does not print.
    static void GetVersionText(StrBuf* out, int flag);
};
