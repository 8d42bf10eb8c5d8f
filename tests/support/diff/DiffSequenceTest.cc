// Tests of the diff readers: what a token is for each reader kind, which
// tokens compare equal, table growth, buffer refills and read failures.
#include "support/diff/DiffSequence.h"

#include "DiffTestUtil.h"
#include "tests/common/TunableScope.h"

#include <gtest/gtest.h>

namespace {

// Checks how DiffSequence cuts a file into tokens, hashes them and compares them under reader
// kinds 0 to 5. ReadText writes a text to a file and builds a sequence over it; Tokens turns the
// offsets back into strings, and TokensEqual compares tokens of two sequences by index. A sequence
// works on a file it does not own, so the file has to outlive it, which the field order here
// ensures: seq is destroyed before file. Later tests shrink the buffer or use a file that fails,
// to reach refills and read errors midway.
struct Read {
    std::unique_ptr<FileSys> file;
    std::unique_ptr<DiffSequence> seq;
    Error e;
};

std::unique_ptr<Read> ReadText(const TempDir& dir, const std::string& name, const std::string& text,
                               int kind) {
    // Kept on the heap so that the address of the error, handed to the sequence, stays the same
    // when the result is returned. Errors are left in e for the caller to check.
    auto r = std::make_unique<Read>();
    r->file = InputFile(dir.Write(name, text));
    DiffOptions o;
    o.reader = kind;
    r->seq = std::make_unique<DiffSequence>(r->file.get(), o, &r->e);
    return r;
}

std::vector<std::string> Tokens(const DiffSequence& s, const std::string& text) {
    std::vector<std::string> out;
    // Token i ends where token i + 1 begins, so a sequence has one offset more than it has tokens.
    for (int i = 0; i < s.Count(); i++)
        out.push_back(text.substr(s.Offset(i), s.Offset(i + 1) - s.Offset(i)));
    return out;
}

} // namespace

TEST(DiffSequence, ReadersCutTokens) {
    // Kind 1 gives a word the one blank after it, and a second blank is a token of its own. Kind 2
    // ends a line at CR, LF or CR LF. Kind 5 groups characters by sort: += stays together, \r\r\n
    // is one token but \n\n is two, and the bytes c3 a9 belong to the word before them.
    struct Case {
        int kind;
        std::string text;
        std::vector<std::string> tokens;
    } cases[] = {
        {0, "", {}},
        {0, "a\nb\n", {"a\n", "b\n"}},
        {0, "a\nlast", {"a\n", "last"}},
        {0, "a\r\nb\rc\n", {"a\r\n", "b\rc\n"}},
        {1, "foo  bar\n", {"foo ", " ", "bar\n"}},
        {1, "a\tb\vc\fd", {"a\t", "b\v", "c\f", "d"}},
        {2, "a\r\nb\rc\nd", {"a\r\n", "b\r", "c\n", "d"}},
        {3, "a \t b  \r\nc", {"a \t b  \r\n", "c"}},
        {4, "a b\rc  ", {"a b\r", "c  "}},
        {5, "x+=1;\r\n", {"x", "+=", "1", ";", "\r\n"}},
        {5, "\n\n\r\r\nab\xc3\xa9 \t!", {"\n", "\n", "\r\r\n", "ab\xc3\xa9", " \t", "!"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        auto r = ReadText(dir, "in", c.text, c.kind);
        ASSERT_FALSE(r->e.Test());
        EXPECT_EQ(Tokens(*r->seq, c.text), c.tokens) << "kind " << c.kind << " on " << c.text;
        // The final offset has to equal the file size, or bytes at the end would belong to no
        // token.
        EXPECT_EQ(r->seq->Offset(r->seq->Count()), static_cast<int64_t>(c.text.size()));
    }
}

// Equal tokens must hash alike, or the engine would never compare them.
TEST(DiffSequence, EqualityRulesAgreeWithHashes) {
    // Kind 2 ignores only the line end. Kind 3 treats a run of blanks as one and drops blanks at
    // the end, but blanks at the start still count. Kind 4 ignores blanks wherever they stand.
    struct Case {
        int kind;
        std::string a, b;
        bool equal;
    } cases[] = {
        {0, "abc\n", "abc\n", true}, {0, "abc\r\n", "abc\n", false}, {0, "abc\n", "abd\n", false},
        {1, "foo ", "foo\n", false}, {2, "abc\r\n", "abc\n", true},  {2, "abc\r", "abc\n", true},
        {2, "abc\n", "abc", true},   {2, "abc\r\n", "abc", true},    {2, "abc\r\n", "abcd", false},
        {2, "ab\n", "abc", false},   {3, "a  b\n", "a b\n", true},   {3, "a b\n", "ab\n", false},
        {3, "  a\n", "a\n", false},  {3, "a \n", "a\n", true},       {3, "a\t \r\n", "a", true},
        {3, "a b", "a b\r\n", true}, {4, "a  b\n", "a b\n", true},   {4, "a b\n", "ab\n", true},
        {4, "  a\n", "a\n", true},   {4, "a \n", "a\r\n", true},     {4, "a\r\n", "a", true},
        {4, "ab\n", "abc\n", false}, {5, "ab", "ab", true},
    };
    TempDir dir;
    for (const Case& c : cases) {
        auto a = ReadText(dir, "a", c.a, c.kind);
        auto b = ReadText(dir, "b", c.b, c.kind);
        // Both texts must be a single token, since only index 0 is compared below.
        ASSERT_EQ(a->seq->Count(), 1);
        ASSERT_EQ(b->seq->Count(), 1);
        SCOPED_TRACE("kind " + std::to_string(c.kind) + ": '" + c.a + "' vs '" + c.b + "'");
        EXPECT_EQ(a->seq->GetSequencer()->TokensEqual(0, b->seq.get(), 0), c.equal);
        EXPECT_EQ(b->seq->GetSequencer()->TokensEqual(0, a->seq.get(), 0), c.equal);
        // That unequal tokens hash differently holds for these texts only. In general two
        // different lines may collide, and then TokensEqual decides.
        EXPECT_EQ(a->seq->Hash(0) == b->seq->Hash(0), c.equal);
    }
}

TEST(DiffSequence, HashIsTimes293PlusByte) {
    TempDir dir;
    auto r = ReadText(dir, "a", "ab\n", 0);
    // For each byte, the line end included, the hash is multiplied by 293 and the byte added: 97,
    // then 28519, then 8356077. The cast compares the bits as unsigned, whatever type Hash
    // returns.
    EXPECT_EQ(static_cast<uint32_t>(r->seq->Hash(0)), ('a' * 293u + 'b') * 293u + '\n');
}

// Long lines first make the re-estimate too small, so the table grows a
// third time by doubling.
TEST(DiffSequence, TableGrowsWithoutLosingEntries) {
    std::string text;
    std::vector<int64_t> offsets{0};
    // The first 10000 lines take 20 bytes and the rest 2, so 240000 bytes in all. Judged by the
    // early lines that would be 12000 lines, far below the real 30000.
    for (int i = 0; i < 30000; i++) {
        text += i < 10000 ? std::string(19, 'l') + "\n" : "x\n";
        offsets.push_back(static_cast<int64_t>(text.size()));
    }
    TempDir dir;
    auto r = ReadText(dir, "a", text, 0);
    ASSERT_FALSE(r->e.Test());
    ASSERT_EQ(r->seq->Count(), 30000);
    EXPECT_GE(r->seq->GrowthCount(), 3);
    // Index 30000 is the end of the last line, which is why offsets starts with a 0 and holds
    // 30001 entries.
    for (int i = 0; i <= 30000; i++)
        ASSERT_EQ(r->seq->Offset(i), offsets[i]);
    // Both lines are "x", one from the start of the short lines and one from the end, so their
    // hashes must agree even if the table grew in between.
    EXPECT_EQ(r->seq->Hash(29999), r->seq->Hash(10000));
}

// Tokens, CR LF pairs and compared stretches that straddle a buffer refill.
TEST(DiffSequence, TokensStraddleBufferRefills) {
    // With a buffer of 4096 bytes, 4095 bytes of padding put the CR in the last place of the first
    // buffer and the LF in the first place of the next. Token 1 therefore starts at 4095 + 2 =
    // 4097.
    TunableScope tunables("filesys.bufsize=4096");
    std::string pad(4095, 'p');
    TempDir dir;
    {
        auto r = ReadText(dir, "a", pad + "\r\nnext\n", 2);
        ASSERT_EQ(r->seq->Count(), 2);
        EXPECT_EQ(r->seq->Offset(1), 4097);
        // This line ends in LF alone, so its second token starts at 4096, one byte earlier than in
        // the other file.
        auto b = ReadText(dir, "b", pad + "\nnext\n", 2);
        EXPECT_EQ(r->seq->Hash(0), b->seq->Hash(0));
        EXPECT_TRUE(r->seq->GetSequencer()->TokensEqual(0, b->seq.get(), 0));
        EXPECT_TRUE(r->seq->GetSequencer()->TokensEqual(1, b->seq.get(), 1));
    }
    {
        // The blank is byte 4090, "word" fills 4091 to 4094 and the hyphen is byte 4095, so
        // "split" begins exactly at the refill.
        std::string text = std::string(4090, 'q') + " word-split\n";
        auto r = ReadText(dir, "c", text, 5);
        std::vector<std::string> t = Tokens(*r->seq, text);
        ASSERT_EQ(t.size(), 6u);
        EXPECT_EQ(t[2], "word");
        auto same = ReadText(dir, "d", text, 5);
        EXPECT_TRUE(r->seq->GetSequencer()->TokensEqual(0, same->seq.get(), 0));
        EXPECT_TRUE(r->seq->GetSequencer()->TokensEqual(2, same->seq.get(), 2));
    }
    {
        // Copying translates a CR LF pair cut by the refill into one LF.
        auto r = ReadText(dir, "e", pad + "\r\nz", 0);
        FILE* f = tmpfile();
        // Building the sequence has read the file through, so the reader is put back to the start
        // before copying.
        r->seq->Reader()->Seek(0);
        EXPECT_FALSE(r->seq->CopyLines(f, 0, 2, 2));
        rewind(f);
        // Larger than the 4097 bytes expected, so that surplus output would show up in the
        // comparison.
        std::string got(5000, '\0');
        got.resize(fread(&got[0], 1, got.size(), f));
        fclose(f);
        EXPECT_EQ(got, pad + "\nz");
    }
}

TEST(DiffFileReader, CopiesAndComparesFromTheCursor) {
    TempDir dir;
    auto fa = InputFile(dir.Write("a", "abc\ndef\n"));
    auto fb = InputFile(dir.Write("b", "abd\n"));
    DiffFileReader a, b;
    Error e;
    a.Open(fa.get(), &e);
    b.Open(fb.get(), &e);
    ASSERT_FALSE(e.Test());
    char buf[16];
    // The stop character is copied too. The string is built from the returned count, not from a
    // closing zero in buf.
    EXPECT_EQ(std::string(buf, a.CopyUntil(buf, '\n', 10)), "abc\n");
    EXPECT_EQ(std::string(buf, a.Copy(buf, 3)), "def");
    // Only one byte is left, so the count is 1 although 10 were asked for.
    EXPECT_EQ(std::string(buf, a.Copy(buf, 10)), "\n");
    a.Seek(1);
    EXPECT_EQ(std::string(buf, a.CopyUntil(buf, 'c', 10)), "bc");
    a.Seek(0);
    EXPECT_LT(a.CompareWith(&b, 4), 0);
    a.Seek(0);
    // Comparing moves both cursors, so both go back to the start before the next comparison.
    b.Seek(0);
    EXPECT_EQ(a.CompareWith(&b, 2), 0);
    // Bytes past the end of one input never compare equal.
    auto fc = InputFile(dir.Write("c", "abc"));
    DiffFileReader c;
    c.Open(fc.get(), &e);
    a.Seek(0);
    EXPECT_EQ(c.CompareWith(&a, 3), 0);
    c.Seek(0);
    a.Seek(0);
    // The fourth byte exists in a but not in c, so three equal bytes are not enough.
    EXPECT_NE(c.CompareWith(&a, 4), 0);
}

TEST(DiffSequence, MissingFileFails) {
    TempDir dir;
    auto file = InputFile(dir.Path("absent"));
    Error e;
    DiffSequence s(file.get(), DiffOptions(), &e);
    EXPECT_TRUE(e.Test());
    // The failed constructor still leaves an object that can be asked for its count and is empty.
    EXPECT_EQ(s.Count(), 0);
}

// A failure in the middle of the file is an error, not a shorter input.
TEST(DiffSequence, ReadFailureMidFileIsReported) {
    TempDir dir;
    std::string text;
    for (int i = 0; i < 2000; i++)
        text += "line " + std::to_string(i) + "\n";
    FailingFile file;
    file.SetPath(StrPtr(dir.Write("a", text).c_str()));
    // The text has 18890 bytes, so reading breaks off when many lines have already been taken in.
    // The error must reach e and also stay with the reader.
    file.good = 5000;
    Error e;
    DiffSequence s(&file, DiffOptions(), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_TRUE(s.Reader()->ReadError().Test());
}
