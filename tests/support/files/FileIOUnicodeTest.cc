// Tests of the Unicode text files: UTF-16 and UTF-8 with their byte-order
// marks, validation, and a caller-supplied converter.
#include "support/files/FileIOUnicode.h"

#include "FilesTestDir.h"
#include "tests/common/TunableScope.h"
#include "support/error/Error.h"
#include "support/i18n/CharSetCvt.h"
#include "tests/common/TunableScope.h"

#include <gtest/gtest.h>

namespace {

// The result of NewForType is used without a null check, so callers must pass a type the factory
// makes. Setting perms to 1 asks for a file its owner can both read and write, so one object can
// write and then read back.
std::unique_ptr<FileSys> Make(int type, const std::string& path) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(type);
    f->SetPath(StrPtr(path.c_str()));
    f->perms = 1;
    return f;
}

// The length is passed along so that zero bytes in the content survive the copy.
std::string ReadAll(FileSys* f, Error* e) {
    StrBuf out;
    f->ReadWhole(&out, e);
    return std::string(out.Text(), out.Length());
}

// Iterating as unsigned char keeps bytes from 0x80 up from becoming negative indexes: 0xE9 gives
// d[14] and d[9], "E9".
std::string Hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) {
        h.push_back(d[c >> 4]);
        h.push_back(d[c & 15]);
    }
    return h;
}

struct Unicode : ::testing::Test {
    FilesTestDir dir;
    TunableScope tunables;
};

} // namespace

TEST_F(Unicode, Utf16FileStartsWithTheMarkAndReadsBack) {
    std::unique_ptr<FileSys> f = Make(0x100E, dir / "u16");
    EXPECT_EQ(CharSetApi::Utf16, f->GetContentCharSet());
    Error e;
    f->WriteWhole("A\xC3\xA9\n", &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Low byte first: FFFE is the mark, 4100 is A, E900 is U+00E9 and 0A00 is the newline.
    EXPECT_EQ("FFFE4100E9000A00", Hex(ReadRaw(dir / "u16")));
    EXPECT_EQ("A\xC3\xA9\n", ReadAll(f.get(), &e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);

    // A big-endian file with its mark is read as well; CRLF mode applies to the text.
    WriteRaw(dir / "be", std::string("\xFE\xFF\x00x\x00\r\x00\n", 8));
    // Decoding comes before line handling: the eight bytes are the mark, 0x0078, 0x000D and
    // 0x000A, and the CR LF pair then reads as one newline.
    EXPECT_EQ("x\n", ReadAll(Make(0x300E, dir / "be").get(), &e));
}

TEST_F(Unicode, Utf8MarkFollowsTheTunable) {
    struct Case {
        const char* tunable;
        const char* start;
    } cases[] = {{"filesys.utf8bom=1", "EFBBBF61"},
                 {"filesys.utf8bom=2", "EFBBBF61"},
                 {"filesys.utf8bom=0", "61"}};
    for (const Case& c : cases) {
        TunableScope scope(c.tunable);
        std::unique_ptr<FileSys> f = Make(0x100F, dir / "u8");
        Error e;
        f->WriteWhole("a", &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        // The last case writes one byte over the four left by the pass before it, so comparing the
        // whole file also shows that the old content is gone.
        EXPECT_EQ(c.start, Hex(ReadRaw(dir / "u8"))) << c.tunable;
        EXPECT_EQ("a", ReadAll(f.get(), &e)); // one leading mark is dropped
    }
}

TEST_F(Unicode, InvalidUtf8FailsNamingTheLine) {
    WriteRaw(dir / "bad", "one\ntwo\nbad \xFF here\n");
    Error e;
    ReadAll(Make(0x100F, dir / "bad").get(), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ("Translation of file content failed near line 3 file " + dir / "bad", ErrorText(e));
}

TEST_F(Unicode, CharacterCutByTheBufferEdgeIsCarriedOver) {
    // Multi-byte characters straddle every 4096-byte boundary.
    std::string text;
    // Each pass adds 3 + 4 + 1 = 8 bytes, so the text ends at exactly 20000. Behind a three-byte
    // mark, file offset 4096 is text offset 4093, five bytes into a unit and so inside the
    // four-byte character.
    while (text.size() < 20000)
        text += "\xE2\x82\xAC\xF0\x9F\x98\x80x";
    std::unique_ptr<FileSys> f = Make(0x100F, dir / "u8");
    Error e;
    f->WriteWhole(StrPtr(text.data(), static_cast<uint32_t>(text.size())), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(text, ReadAll(f.get(), &e));
    std::unique_ptr<FileSys> g = Make(0x100E, dir / "u16");
    g->WriteWhole(StrPtr(text.data(), static_cast<uint32_t>(text.size())), &e);
    EXPECT_EQ(text, ReadAll(g.get(), &e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(Unicode, CallerConverterTranslatesContent) {
    WriteRaw(dir / "latin1", "caf\xE9\n");
    std::unique_ptr<FileSys> f = Make(0x100C, dir / "latin1");
    std::unique_ptr<CharSetCvt> in = CharSetCvt::Create(CharSetApi::Iso8859_1, CharSetApi::Utf8);
    ASSERT_NE(nullptr, in);
    Error e;
    f->Open(0, &e);
    // The file is handed a raw pointer while the test keeps ownership, so the converter has to
    // outlive the reads and the Close.
    f->SetContentConverter(in.get());
    char buf[64];
    int n = f->Read(buf, sizeof buf, &e);
    f->Close(&e);
    // A failed read may give a negative count, which would turn into a huge length if cast
    // unchecked.
    EXPECT_EQ("caf\xC3\xA9\n", std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));

    std::unique_ptr<CharSetCvt> out = CharSetCvt::Create(CharSetApi::Utf8, CharSetApi::Iso8859_1);
    std::unique_ptr<FileSys> w = Make(0x100C, dir / "out");
    w->Open(1, &e);
    w->SetContentConverter(out.get());
    w->Write("\xE2\x82\xAC", 3, &e); // the euro sign has no Latin-1 form
    w->Close(&e);
    // Checked after Close, so the failure counts whether the write or the close reports it.
    EXPECT_TRUE(e.Test());
    EXPECT_NE(std::string::npos,
              ErrorText(e).find("Translation of file content failed near line 1"));
}
