// Tests of the buffered text files: line-ending translation in every mode,
// independence from where the buffer boundary falls, and line reading.
#include "support/files/FileIOBuffer.h"

#include "FilesTestDir.h"
#include "tests/common/TunableScope.h"
#include "support/error/Error.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::unique_ptr<FileSys> Make(int type, const std::string& path) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(type);
    f->SetPath(StrPtr(path.c_str()));
    f->perms = 1;
    return f;
}

// Reads the whole file through f in requests of `chunk` bytes.
std::string ReadAll(FileSys* f, int chunk) {
    Error e;
    f->Open(0, &e);
    std::string out;
    std::vector<char> buf(static_cast<size_t>(chunk));
    for (;;) {
        int n = f->Read(buf.data(), chunk, &e);
        if (n <= 0)
            break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    f->Close(&e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    return out;
}

} // namespace

TEST(FileIOBuffer, ReadingTranslatesLineEndingsByMode) {
    FilesTestDir dir;
    struct Case {
        int type;
        const char* disk;
        const char* read;
    } cases[] = {
        {0x1001, "x\ry\r\nz\n", "x\ry\r\nz\n"}, // raw
        {0x0001, "x\ry\r\nz\n", "x\ry\r\nz\n"}, // local line ending: LF
        {0x5001, "x\ry\r\nz\n", "x\ry\r\nz\n"}, // behaves as the local one
        {0x2001, "x\r\ny\rz", "x\n\ny\nz"},     // CR
        {0x3001, "x\r\ny\rz", "x\ny\rz"},       // CRLF: a lone CR stays
        {0x4001, "x\r\ny\rz", "x\ny\nz"},       // share
        {0x4001, "x\ry\r\nz\n", "x\ny\nz\n"},   {0x3001, "a\r", "a\r"},
        {0x3001, "\r\n\r\n", "\n\n"},
    };
    for (const Case& c : cases) {
        WriteRaw(dir / "t", c.disk);
        for (int chunk : {1, 2, 3, 4096})
            EXPECT_EQ(c.read, ReadAll(Make(c.type, dir / "t").get(), chunk))
                << std::hex << c.type << " chunk " << chunk;
    }
}

TEST(FileIOBuffer, WritingTranslatesLineEndingsByMode) {
    FilesTestDir dir;
    struct Case {
        int type;
        const char* written;
        const char* disk;
    } cases[] = {{0x1001, "x\ny\r\n", "x\ny\r\n"}, {0x0001, "x\ny", "x\ny"},
                 {0x2001, "x\ny", "x\ry"},         {0x3001, "x\ny", "x\r\ny"},
                 {0x4001, "x\ny", "x\ny"},         {0x3001, "\n\n", "\r\n\r\n"}};
    for (const Case& c : cases) {
        std::unique_ptr<FileSys> f = Make(c.type, dir / "t");
        Error e;
        f->WriteWhole(c.written, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ(c.disk, ReadRaw(dir / "t")) << std::hex << c.type;
    }
}

TEST(FileIOBuffer, LineEndingsSplitAcrossTheBufferBoundary) {
    FilesTestDir dir;
    const int size = 4096;
    // CR at the last byte of the first buffer, LF at the first of the second.
    for (int at : {size - 2, size - 1, size}) {
        std::string disk(static_cast<size_t>(at), 'a');
        disk += "\r\nb\rc\r";
        WriteRaw(dir / "t", disk);
        std::string lf(static_cast<size_t>(at), 'a');
        EXPECT_EQ(lf + "\nb\rc\r", ReadAll(Make(0x3001, dir / "t").get(), size)) << at;
        EXPECT_EQ(lf + "\nb\nc\n", ReadAll(Make(0x4001, dir / "t").get(), size)) << at;
        EXPECT_EQ(lf + "\n\nb\nc\n", ReadAll(Make(0x2001, dir / "t").get(), size)) << at;

        // Line reading (its length limit is the buffer size, so the line
        // is kept just below it).
        Error e;
        if (at < size) {
            std::unique_ptr<FileSys> f = Make(0x3001, dir / "t");
            f->Open(0, &e);
            StrBuf line;
            EXPECT_EQ(1, f->ReadOneLine(&line, &e));
            EXPECT_EQ(lf, std::string(line.Text(), line.Length()));
            EXPECT_EQ(-1, f->ReadOneLine(&line, &e));
            EXPECT_EQ("b\rc\r", std::string(line.Text(), line.Length())) << at;
            EXPECT_EQ(0, f->ReadOneLine(&line, &e));
            f->Close(&e);
        }

        // Writing: an LF whose CR fills the buffer still follows it.
        std::string text(static_cast<size_t>(at), 'a');
        text += "\nb\n";
        std::unique_ptr<FileSys> w = Make(0x3001, dir / "w");
        w->WriteWhole(StrPtr(text.data(), static_cast<uint32_t>(text.size())), &e);
        EXPECT_EQ(std::string(static_cast<size_t>(at), 'a') + "\r\nb\r\n", ReadRaw(dir / "w"));
    }
}

TEST(FileIOBuffer, ReadOneLineByMode) {
    FilesTestDir dir;
    struct Case {
        int type;
        const char* disk;
        std::vector<std::pair<int, std::string>> lines;
    } cases[] = {
        {0x1001, "ab\ncd", {{1, "ab"}, {-1, "cd"}, {0, ""}}},
        {0x1001, "a\r\nb\n", {{1, "a\r"}, {1, "b"}, {0, ""}}},
        {0x2001, "a\r\nb\rc\n", {{1, "a"}, {1, ""}, {1, "b"}, {1, "c"}, {0, ""}}},
        {0x3001, "a\r\nb\rc\n", {{1, "a"}, {1, "b\rc"}, {0, ""}}},
        {0x4001, "a\r\n\r\n", {{1, "a"}, {1, ""}, {0, ""}}},
    };
    for (const Case& c : cases) {
        WriteRaw(dir / "t", c.disk);
        std::unique_ptr<FileSys> f = Make(c.type, dir / "t");
        Error e;
        f->Open(0, &e);
        for (const auto& want : c.lines) {
            StrBuf line;
            EXPECT_EQ(want.first, f->ReadOneLine(&line, &e)) << c.disk;
            EXPECT_EQ(want.second, std::string(line.Text(), line.Length())) << c.disk;
        }
        f->Close(&e);
    }
}

TEST(FileIOBuffer, LongLineComesInBufferSizedPieces) {
    FilesTestDir dir;
    WriteRaw(dir / "t", std::string(5000, 'x') + "\n");
    std::unique_ptr<FileSys> f = Make(0x1001, dir / "t");
    Error e;
    f->Open(0, &e);
    StrBuf line;
    EXPECT_EQ(-1, f->ReadOneLine(&line, &e));
    EXPECT_EQ(4096u, line.Length());
    EXPECT_EQ(1, f->ReadOneLine(&line, &e));
    EXPECT_EQ(904u, line.Length());
    f->Close(&e);
}

TEST(FileIOBuffer, LargerBufferAndTellFollowTheData) {
    FilesTestDir dir;
    std::unique_ptr<FileSys> f;
    {
        TunableScope tunables("filesys.bufsize=8192");
        f = Make(0x1001, dir / "t");
    }
    std::string text(20000, 'q');
    Error e;
    f->Open(1, &e);
    f->Write(text.data(), static_cast<int>(text.size()), &e);
    EXPECT_EQ(20000, f->Tell());
    f->Close(&e);
    EXPECT_EQ(text, ReadRaw(dir / "t"));
    f->Open(0, &e);
    char buf[100];
    f->Read(buf, 100, &e);
    EXPECT_EQ(100, f->Tell());
    f->Close(&e);
}

TEST(FileIOBuffer, BothCompressionBitsFailForText) {
    FilesTestDir dir;
    std::unique_ptr<FileSys> f = Make(0xC01, dir / "t");
    Error e;
    f->Open(1, &e);
    EXPECT_TRUE(e.Test());
    EXPECT_NE(std::string::npos, ErrorText(e).find("Deflate failed!"));
}

namespace {

// The translations byte by byte, to hold the file's own against.
std::string ToDisk(const std::string& s, bool crlf) {
    std::string out;
    for (char c : s)
        out += c == '\n' ? (crlf ? "\r\n" : "\r") : std::string(1, c);
    return out;
}

std::string FromDisk(const std::string& s, int lineMode) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\r') {
            out += s[i];
        } else if (i + 1 < s.size() && s[i + 1] == '\n' && lineMode != FileType::LineCr) {
            out += '\n';
            i++;
        } else {
            out += lineMode == FileType::LineCrlf ? '\r' : '\n';
        }
    }
    return out;
}

// Where two long texts first differ ("same" when they don't), so that a
// failure shows a place rather than both texts whole.
std::string FirstDifference(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        i++;
    if (i == a.size() && i == b.size())
        return "same";
    return "differ at " + std::to_string(i) + " of " + std::to_string(a.size()) + "/" +
           std::to_string(b.size());
}

} // namespace

TEST(FileIOBuffer, LargeAndSmallTransfersTranslateAlike) {
    // Many buffers' worth, with line ends (and on disk lone CRs) at every
    // offset within a word and then densely at random, written in small and large pieces mixed and
    // read in requests of every kind of size.
    FilesTestDir dir;
    std::string text;
    for (int i = 0; text.size() < 300000; i++)
        text += std::string(static_cast<size_t>(i % 37), 'a' + i % 26) + (i % 11 ? "\n" : "\n\n");
    std::string disk;
    for (int i = 0; disk.size() < 300000; i++)
        disk += std::string(static_cast<size_t>(i % 29), 'q') + (i % 5   ? "\r\n"
                                                                 : i % 2 ? "\r"
                                                                         : "\r\r\n");
    // Then dense line ends in every arrangement: CR, LF and a letter at random.
    std::mt19937 rng(11);
    for (int i = 0; i < 200000; i++) {
        text += "x\r\n"[rng() % 3];
        disk += "x\r\n"[rng() % 3];
    }
    disk += '\r';
    const int pieces[] = {1, 4095, 5000, 3, 70000, 4096, 17};
    for (int type : {0x2001, 0x3001}) {
        std::unique_ptr<FileSys> f = Make(type, dir / "w");
        Error e;
        f->Open(1, &e);
        for (size_t at = 0, i = 0; at < text.size() && !e.Test(); i++) {
            size_t k = std::min(text.size() - at, static_cast<size_t>(pieces[i % 7]));
            f->Write(text.data() + at, static_cast<int>(k), &e);
            at += k;
        }
        f->Close(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        EXPECT_EQ("same", FirstDifference(ToDisk(text, type == 0x3001), ReadRaw(dir / "w")))
            << std::hex << type;
    }
    WriteRaw(dir / "r", disk);
    for (int type : {0x2001, 0x3001, 0x4001}) {
        std::string want = FromDisk(disk, FileType::LineMode(type));
        for (int chunk : {7, 4096, 4097, 65536})
            EXPECT_EQ("same", FirstDifference(want, ReadAll(Make(type, dir / "r").get(), chunk)))
                << std::hex << type << " chunk " << chunk;
    }
}
