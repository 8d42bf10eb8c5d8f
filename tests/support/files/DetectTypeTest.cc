// Tests of content-type detection.
#include "support/files/FileSys.h"

#include "FilesTestDir.h"
#include "tests/common/TunableScope.h"
#include "support/i18n/CharSetApi.h"
#include "tests/common/TunableScope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

namespace {

std::string Utf16Le(const std::string& ascii) {
    std::string s("\xFF\xFE", 2);
    for (char c : ascii) {
        s.push_back(c);
        s.push_back(0);
    }
    return s;
}

struct Detect : ::testing::Test {
    TunableScope tunables;
    int Type(const std::string& bytes, int charset = CharSetApi::None, int mode = 0644) {
        WriteRaw(dir / "f", bytes);
        chmod((dir / "f").c_str(), static_cast<mode_t>(mode));
        std::unique_ptr<FileSys> f = FileSys::NewForType(2);
        f->SetPath(StrPtr((dir / "f").c_str()));
        f->SetContentCharSet(charset);
        return f->DetectType(-1);
    }
    FilesTestDir dir;
};

} // namespace

TEST_F(Detect, NonFileAnswers) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(2);
    f->SetPath(StrPtr((dir / "missing").c_str()));
    EXPECT_EQ(9, f->DetectType(-1));
    f->SetPath(StrPtr(dir.Path().c_str()));
    EXPECT_EQ(5, f->DetectType(-1));
    mkfifo((dir / "fifo").c_str(), 0600);
    f->SetPath(StrPtr((dir / "fifo").c_str()));
    EXPECT_EQ(8, f->DetectType(-1));
    symlink("missing", (dir / "link").c_str());
    f->SetPath(StrPtr((dir / "link").c_str()));
    EXPECT_EQ(6, f->DetectType(-1));
    EXPECT_EQ(11, Type(""));
}

TEST_F(Detect, TextBinaryAndCompressedSamples) {
    std::string gz("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03xyz", 13);
    struct Case {
        std::string bytes;
        int charset;
        int mode;
        int answer;
    } cases[] = {
        {"plain\ttext\r\nline\n", CharSetApi::None, 0644, 1},
        {"plain\ttext\r\nline\n", CharSetApi::Utf8, 0644, 1},
        {"plain\ttext\r\nline\n", CharSetApi::Utf16LeBom, 0644, 1},
        {"plain\ttext\r\nline\n", CharSetApi::Iso8859_1, 0644, 1},
        {"#!/bin/sh\necho\n", CharSetApi::None, 0755, 0x101},
        {std::string("nul\0byte", 8), CharSetApi::None, 0644, 2},
        {std::string("nul\0byte", 8), CharSetApi::Utf8, 0644, 2},
        {std::string("nul\0byte", 8), CharSetApi::Iso8859_1, 0644, 2},
        {"%PDF-1.4 looks like text\n", CharSetApi::None, 0644, 2},
        {gz, CharSetApi::None, 0644, 0x402},
        {gz, CharSetApi::None, 0755, 0x102},
        {std::string("GIF89a\x01\x00\x01\x00\x80\x00", 12), CharSetApi::None, 0644, 0x402},
        {"GIF but text only\n", CharSetApi::None, 0644, 1},
        {"PK\x03\x04zipdata", CharSetApi::None, 0644, 0x402},
        {"caf\xC3\xA9 au lait\n", CharSetApi::None, 0644, 1},
        {"caf\xE9 au lait\n", CharSetApi::Iso8859_1, 0644, 12},
        // Every byte class, and a byte that decides lying past the first
        // stretch of the scan.
        {"vt\v ff\f cr\r tab\t\n", CharSetApi::None, 0644, 1},
        {"esc\x1B[0m\n", CharSetApi::None, 0644, 2},
        {"del\x7F\n", CharSetApi::None, 0644, 2},
        {"bell\x07\n", CharSetApi::Iso8859_1, 0644, 2},
        {std::string(1000, 'a') + "\x01", CharSetApi::None, 0644, 2},
        {std::string(1000, 'a') + std::string("\0", 1), CharSetApi::Utf8, 0644, 2},
        {std::string(1000, 'a') + "caf\xE9", CharSetApi::Iso8859_1, 0644, 12},
        {std::string(1000, 'a') + "caf\xC3\xA9", CharSetApi::Utf8, 0644, 12},
        // Inside a word of eight, at its last byte, and in the tail.
        {std::string(1003, 'a') + "\x7F" + std::string(12, 'a'), CharSetApi::None, 0644, 2},
        {std::string(1007, 'a') + "\x1F" + std::string(8, 'a'), CharSetApi::None, 0644, 2},
        {std::string(1005, 'a') + "\x0E", CharSetApi::None, 0644, 2},
        {std::string(1004, 'a') + "\n\xE9" + std::string(9, 'a'), CharSetApi::Iso8859_1, 0644, 12},
        {std::string(1001, 'a') + "\t" + std::string(20, ' ') + "\r\n", CharSetApi::None, 0644, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.answer, Type(c.bytes, c.charset, c.mode)) << c.bytes;
}

// The scan takes the sample in blocks of sixteen and reads its findings out
// every 256 bytes; the rest goes eight bytes at a time, then byte by byte.
// A deciding byte counts at every place: each of a block's sixteen, past the
// first readout, and in the tail of both kinds.
TEST_F(Detect, ADecidingByteCountsAtEveryPlace) {
    struct Case {
        char byte;
        int charset;
        int answer;
    } cases[] = {
        {'\x00', CharSetApi::None, 2},       {'\x01', CharSetApi::None, 2},
        {'\x08', CharSetApi::None, 2},       {'\t', CharSetApi::None, 1},
        {'\r', CharSetApi::None, 1},         {'\x0E', CharSetApi::None, 2},
        {'\x1F', CharSetApi::None, 2},       {' ', CharSetApi::None, 1},
        {'\x7E', CharSetApi::None, 1},       {'\x7F', CharSetApi::None, 2},
        {'\x80', CharSetApi::Iso8859_1, 12}, {'\xFF', CharSetApi::Iso8859_1, 12},
        {'\x7F', CharSetApi::Iso8859_1, 2},  {'\xE9', CharSetApi::None, 1},
    };
    // Every lane of the first block, one place in each other block of the
    // first 64 bytes, every lane past the first readout, the last lanes of
    // the last block and the whole tail.
    const size_t length = 256 + 64 + 3 * 16 + 13;
    std::vector<size_t> places = {21, 38, 59};
    for (size_t at = 0; at < length; at++)
        if (at < 16 || (at >= 256 && at < 272) || at >= length - 16)
            places.push_back(at);
    for (const Case& c : cases) {
        for (size_t at : places) {
            std::string bytes(length, 'a');
            bytes[at] = c.byte;
            ASSERT_EQ(c.answer, Type(bytes, c.charset))
                << "byte " << static_cast<int>(static_cast<unsigned char>(c.byte)) << " at " << at;
        }
    }
    // A high byte seen first does not end the scan before a later control
    // byte, nor the reverse.
    EXPECT_EQ(2, Type("\xE9" + std::string(300, 'a') + "\x01", CharSetApi::Iso8859_1));
    EXPECT_EQ(2, Type("\x01" + std::string(300, 'a') + "\xE9", CharSetApi::Iso8859_1));
    EXPECT_EQ(12, Type(std::string(300, 'a') + "\r\n\xE9", CharSetApi::Iso8859_1));
}

TEST_F(Detect, Utf8AndUtf16Answers) {
    std::string marked = "\xEF\xBB\xBF"
                         "caf\xC3\xA9\n";
    std::string unmarked = "caf\xC3\xA9 cr\xC3\xA8me\n";
    struct Case {
        const char* tunables;
        std::string bytes;
        int charset;
        int answer;
    } cases[] = {
        {"", marked, CharSetApi::None, 15},
        {"filesys.detectutf8=0", marked, CharSetApi::None, 1},
        {"", unmarked, CharSetApi::Utf8, 12},
        {"filesys.detectutf8=1", unmarked, CharSetApi::Utf8, 15},
        {"filesys.detectunicode=0,filesys.detectutf8=2", unmarked, CharSetApi::Utf8, 1},
        {"", Utf16Le("A line of UTF-16 text\n"), CharSetApi::None, 14},
        {"", Utf16Le("Abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"), CharSetApi::None, 2},
    };
    for (const Case& c : cases) {
        TunableScope scope(c.tunables);
        EXPECT_EQ(c.answer, Type(c.bytes, c.charset)) << c.tunables << " " << c.bytes;
    }
    WriteRaw(dir / "u16", Utf16Le("A line\n"));
    std::unique_ptr<FileSys> f = FileSys::NewForType(2);
    f->SetPath(StrPtr((dir / "u16").c_str()));
    EXPECT_EQ(14, f->DetectType(-1));
    EXPECT_EQ(CharSetApi::Utf16NoBom, f->GetContentCharSet());
}

TEST_F(Detect, SampleSizeLimitsWhatIsRead) {
    std::string late = std::string(100, 'a') + std::string("\0", 1);
    EXPECT_EQ(2, Type(late));
    WriteRaw(dir / "f", late);
    std::unique_ptr<FileSys> f = FileSys::NewForType(2);
    f->SetPath(StrPtr((dir / "f").c_str()));
    EXPECT_EQ(1, f->DetectType(50));
    tunables.Set("filesys.binaryscan=200");
    EXPECT_EQ(2, f->DetectType(50)); // an explicit setting wins
}
