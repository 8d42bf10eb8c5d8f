// Tests of the gzip stream and the compressed file modes, including byte
// exchange with the system's gzip and zcat.
#include "support/files/GzipStream.h"

#include "FilesTestDir.h"
#include "support/error/Error.h"
#include "support/files/FileIOBuffer.h"
#include "support/files/FileIOCompress.h"

#include <gtest/gtest.h>

namespace {

std::unique_ptr<FileSys> Make(int type, const std::string& path) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(type);
    f->SetPath(StrPtr(path.c_str()));
    f->perms = 1;
    return f;
}

// Answers the bytes read before the end or the first error, so a damaged stream can give both a
// partial result and a set Error. The chunk is the size of the caller's buffer, which lets a test
// force the stream to stop and resume at odd places.
std::string ReadAll(FileSys* f, Error* e, int chunk = 1000) {
    f->Open(0, e);
    std::string out;
    std::vector<char> buf(static_cast<size_t>(chunk));
    while (!e->Test()) {
        int n = f->Read(buf.data(), chunk, e);
        if (n <= 0)
            break;
        out.append(buf.data(), static_cast<size_t>(n));
    }
    // A failure of Close is dropped here, so e speaks only of the open and the reads.
    Error ce;
    f->Close(&ce);
    return out;
}

// Writes in pieces that match no natural block size: 300000 bytes in chunks of 777 make 386 full
// writes and a last one of 78. Empty data makes no Write call, only Open and Close.
void WriteAll(FileSys* f, const std::string& data, Error* e, size_t chunk = 777) {
    f->Open(1, e);
    for (size_t i = 0; i < data.size() && !e->Test(); i += chunk)
        f->Write(data.data() + i, static_cast<int>(std::min(chunk, data.size() - i)), e);
    // The end of the data is known only at Close, so its failure has to reach the caller's Error.
    f->Close(e);
}

std::string Sample(size_t n) {
    std::string s;
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        // The arithmetic wraps at 32 bits, so the same bytes come out on every run. The first step
        // gives 3554416254; shifted right by 16 that is 54236, whose remainder by 10 is 6, the
        // letter g.
        x = x * 1103515245 + 12345;
        // Compressible but not trivial: words from a small alphabet.
        s.push_back(static_cast<char>("abcdefgh \n"[(x >> 16) % 10]));
    }
    return s;
}

std::string Hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string h;
    // The unsigned type matters: a byte such as 0x8B would be negative in a signed char and index
    // before the digits.
    for (unsigned char c : s) {
        h.push_back(d[c >> 4]);
        h.push_back(d[c & 15]);
    }
    return h;
}

} // namespace

TEST(GzipStream, CompressedAbcHasTheFixedHeaderAndTrailer) {
    FilesTestDir dir;
    Error e;
    WriteAll(Make(0x802, dir / "abc.gz").get(), "abc", &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string raw = ReadRaw(dir / "abc.gz");
    // Ten header bytes and eight trailer bytes are the least a gzip file has besides its data; the
    // check also keeps the substr offsets below in range.
    ASSERT_GE(raw.size(), 18u);
    // Magic 1F8B, method 08 for deflate, no flags, a zero time, no extra flags, and 03 for Unix.
    // No name or time is stored, so these bytes do not vary between runs.
    EXPECT_EQ("1F8B0800000000000003", Hex(raw.substr(0, 10)));
    // The trailer is little-endian: the CRC-32 of the content, 352441C2, then its length, 3.
    EXPECT_EQ("C241243503000000", Hex(raw.substr(raw.size() - 8)));
    EXPECT_EQ("abc", ReadAll(Make(0x802, dir / "abc.gz").get(), &e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(GzipStream, EmptyContentIsAValidStream) {
    FilesTestDir dir;
    Error e;
    WriteAll(Make(0x802, dir / "e.gz").get(), "", &e);
    std::string raw = ReadRaw(dir / "e.gz");
    // No content has a CRC of 0 and a length of 0, yet the header and trailer must still be
    // written, though WriteAll never calls Write.
    EXPECT_EQ("0000000000000000", Hex(raw.substr(raw.size() - 8)));
    EXPECT_EQ(0, RunShell("gzip -t '" + dir / "e.gz" + "'"));
    EXPECT_EQ("", ReadAll(Make(0x802, dir / "e.gz").get(), &e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(GzipStream, OurOutputIsReadByZcatAndGzipOutputByUs) {
    FilesTestDir dir;
    std::string data = Sample(300000);
    WriteRaw(dir / "plain", data);
    Error e;
    WriteAll(Make(0x802, dir / "ours.gz").get(), data, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    ASSERT_EQ(0, RunShell("zcat '" + dir / "ours.gz" + "' > '" + dir / "unzipped" + "'"));
    EXPECT_EQ(data, ReadRaw(dir / "unzipped"));

    // gzip -c stores the name; -9 and the name flag exercise the header path.
    ASSERT_EQ(0, RunShell("cd '" + dir.Path() + "' && gzip -9 -c plain > theirs.gz"));
    // One byte at a time, a middling size, and a buffer far larger than the others must all give
    // the same content.
    for (int chunk : {1, 100, 65536})
        EXPECT_EQ(data, ReadAll(Make(0x802, dir / "theirs.gz").get(), &e, chunk)) << chunk;
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(GzipStream, HeaderFieldsAreSkipped) {
    FilesTestDir dir;
    Error e;
    WriteAll(Make(0x802, dir / "x.gz").get(), "hello", &e);
    std::string raw = ReadRaw(dir / "x.gz");
    // Rebuild the header with extra, name, comment and header-CRC fields.
    std::string hdr = raw.substr(0, 10);
    // The flag bits announce extra field, name, comment and header CRC, and the fields must follow
    // in that order.
    hdr[3] = 4 | 8 | 16 | 2;
    // The lengths are given because the literals hold null bytes. The extra field starts with its
    // own little-endian length, 3, before xyz; name and comment end at their null. The two CRC
    // bytes are not computed from the header.
    std::string withFields = hdr + std::string("\x03\x00xyz", 5) + std::string("name\0", 5) +
                             std::string("comment\0", 8) + std::string("\x12\x34", 2) +
                             raw.substr(10);
    WriteRaw(dir / "f.gz", withFields);
    EXPECT_EQ("hello", ReadAll(Make(0x802, dir / "f.gz").get(), &e, 1));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST(GzipStream, DamagedStreamsFail) {
    FilesTestDir dir;
    std::string data = Sample(50000);
    Error e;
    WriteAll(Make(0x802, dir / "good.gz").get(), data, &e);
    std::string good = ReadRaw(dir / "good.gz");
    std::string crc = good;
    // The last eight bytes are four of CRC and four of length, so this alters the third CRC byte.
    crc[crc.size() - 6] ^= 1;
    std::string len = good;
    // This is the third length byte: 50000 becomes 115536 while the CRC stays right, so only the
    // length check can catch it.
    len[len.size() - 2] ^= 1;
    std::string body = good;
    // Changed compressed data may stop the inflater or may still decode to wrong bytes, which only
    // the trailer shows. The case therefore accepts either message, with "failed" as its mark.
    body[body.size() / 2] ^= 0x55;
    struct Case {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {{"not gzip", "plain text file", "Gzip magic header wrong!"},
                 {"truncated data", good.substr(0, good.size() / 2), "Unexpected end of file"},
                 {"no trailer", good.substr(0, good.size() - 8), "Unexpected end of file"},
                 {"half trailer", good.substr(0, good.size() - 3), "Unexpected end of file"},
                 {"crc", crc, "Gzip trailer CRC or length wrong!"},
                 {"length", len, "Gzip trailer CRC or length wrong!"},
                 {"corrupted", body, "failed"}};
    for (const Case& c : cases) {
        WriteRaw(dir / "bad.gz", c.bytes);
        Error re;
        ReadAll(Make(0x802, dir / "bad.gz").get(), &re);
        EXPECT_TRUE(re.Test()) << c.name;
        std::string text = ErrorText(re);
        EXPECT_TRUE(text.find(c.message) != std::string::npos ||
                    (std::string(c.message) == "failed" &&
                     (text.find("Inflate failed!") != std::string::npos ||
                      text.find("Gzip trailer") != std::string::npos)))
            << c.name << ": " << text;
    }
}

TEST(GzipStream, StreamedModeCompressesOnReadAndExpandsOnWrite) {
    FilesTestDir dir;
    std::string data = Sample(100000);
    WriteRaw(dir / "plain", data);
    Error e;
    // Reading a plain file in mode 2 yields a gzip stream...
    std::string gz = ReadAll(Make(0xC02, dir / "plain").get(), &e, 333);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    WriteRaw(dir / "stream.gz", gz);
    EXPECT_EQ(data, ReadAll(Make(0x802, dir / "stream.gz").get(), &e));
    // ...and writing that stream in mode 2 stores the expanded content.
    WriteAll(Make(0xC02, dir / "expanded").get(), gz, &e, 1000);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(data, ReadRaw(dir / "expanded"));

    // A stream cut short is a failed write, not a shorter file.
    Error cut;
    // Each half may be valid as far as it goes, so the missing end can be noticed as late as
    // Close, which reports into the same Error.
    WriteAll(Make(0xC02, dir / "cut").get(), gz.substr(0, gz.size() / 2), &cut);
    EXPECT_TRUE(cut.Test());
    EXPECT_NE(std::string::npos, ErrorText(cut).find("Unexpected end of file"));
}

TEST(GzipStream, AlreadyCompressedKindIsPlainAndSeekIsIgnoredWhenCompressing) {
    FilesTestDir dir;
    Error e;
    WriteAll(Make(0x402, dir / "p").get(), "plain bytes", &e);
    EXPECT_EQ("plain bytes", ReadRaw(dir / "p"));
    std::unique_ptr<FileSys> f = Make(0x802, dir / "z.gz");
    WriteAll(f.get(), "0123456789", &e);
    f->Open(0, &e);
    // The position has no effect on a compressed file: the read below still starts at 0, not 5.
    f->Seek(5, &e);
    char buf[20];
    int n = f->Read(buf, sizeof buf, &e);
    // A failed read may answer a negative count, which would turn into a huge size if cast
    // unchecked.
    EXPECT_EQ("0123456789", std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
    f->Close(&e);
    // Text on disk gzip-compressed: line endings translated inside.
    WriteAll(Make(0x3801, dir / "t.gz").get(), "a\nb\n", &e);
    // zcat shows the text as it lies inside the compression: the four bytes written have become
    // six.
    ASSERT_EQ(0, RunShell("zcat '" + dir / "t.gz" + "' > '" + dir / "t" + "'"));
    EXPECT_EQ("a\r\nb\r\n", ReadRaw(dir / "t"));
    EXPECT_EQ("a\nb\n", ReadAll(Make(0x3801, dir / "t.gz").get(), &e));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}
