// DiffSequence and the six token readers: reading, hashing, table growth and
// the equality rules.
#include "support/diff/DiffSequence.h"

#include "support/files/FileSys.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

namespace {

// Reduces an input to token hashes and start offsets, then goes back to the input to compare or
// copy token text. The DiffSequence constructor picks a reader, opens the file, allocates the
// table and runs ReadTokens, which must call AddLine right after consuming a token's last byte,
// because AddLine records the reader's current offset as the token's end. Comparison and copying
// move that same reader position, so they depend on a seek beforehand. Within a reader, ReadTokens
// and TokensEqual must ignore the same differences, or tokens that count as equal would carry
// different hashes.
inline uint32_t Mix(uint32_t h, int c) {
    return h * 293u + static_cast<uint32_t>(c);
}

inline bool IsBlank(int c) {
    return c == ' ' || c == '\t';
}
inline bool IsLineEnd(int c) {
    return c == '\r' || c == '\n';
}
inline bool IsWhite(int c) {
    return IsBlank(c) || IsLineEnd(c);
}

// One token being walked by an equality rule: its current byte (-1 once
// every byte is consumed) and how many bytes are left after it.
struct TokenWalk {
    TokenWalk(DiffFileReader* r, int64_t len) : reader(r), left(len) { Next(); }
    void Next() {
        if (left == 0) {
            cur = -1;
            return;
        }
        cur = reader->GetChar();
        left--;
        // A read that fails before the token's length is used up also ends the walk. The flag
        // keeps such a shortened token from passing as equal, and zeroing left stops further
        // reads.
        if (cur < 0) {
            failed = true;
            left = 0;
        }
    }
    bool Done() const { return cur < 0; }
    void SkipBlanks() {
        while (IsBlank(cur))
            Next();
    }
    void SkipWhite() {
        while (IsWhite(cur))
            Next();
    }
    DiffFileReader* reader;
    int64_t left;
    int cur = -1;
    bool failed = false;
};

} // namespace

void Sequencer::SeekBoth(int i, DiffSequence* other, int j, int64_t* lenA, int64_t* lenB) {
    *lenA = seq->Offset(i + 1) - seq->Offset(i);
    *lenB = other->Offset(j + 1) - other->Offset(j);
    reader->Seek(seq->Offset(i));
    other->Reader()->Seek(other->Offset(j));
}

void LineReader::ReadTokens(Error* e) {
    uint32_t h = 0;
    bool open = false;
    for (int c; (c = reader->GetChar()) >= 0;) {
        h = Mix(h, c);
        open = true;
        if (c == '\n') {
            seq->AddLine(static_cast<int32_t>(h), e);
            if (e->Test())
                return;
            h = 0;
            open = false;
        }
    }
    if (open)
        seq->AddLine(static_cast<int32_t>(h), e);
}

bool LineReader::TokensEqual(int i, DiffSequence* other, int j) {
    int64_t lenA, lenB;
    SeekBoth(i, other, j, &lenA, &lenB);
    // Comparing lengths first avoids reading tokens that cannot match. The byte comparison is
    // still needed because different texts can share a 32-bit hash.
    return lenA == lenB && reader->CompareWith(other->Reader(), lenA) == 0;
}

void WordReader::ReadTokens(Error* e) {
    uint32_t h = 0;
    bool open = false;
    for (int c; (c = reader->GetChar()) >= 0;) {
        h = Mix(h, c);
        open = true;
        // Each white-space byte closes a token, so "a  b" gives "a ", " " and "b", and CR LF is
        // split into two tokens.
        if (IsWhite(c) || c == '\v' || c == '\f') {
            seq->AddLine(static_cast<int32_t>(h), e);
            if (e->Test())
                return;
            h = 0;
            open = false;
        }
    }
    if (open)
        seq->AddLine(static_cast<int32_t>(h), e);
}

void WClassReader::ReadTokens(Error* e) {
    enum { None = -1, Cr, Lf, Word, Space, Other };
    auto classOf = [](int c) {
        if (c == '\r')
            return int(Cr);
        if (c == '\n')
            return int(Lf);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 128)
            return int(Word);
        if (c == ' ' || c == '\t' || c == '\v' || c == '\f')
            return int(Space);
        return int(Other);
    };
    uint32_t h = 0;
    int cls = None;
    // Peeking leaves the first byte of the next token unread, so the offset AddLine stores is
    // still the end of the current one. For "ab  \r\n" the tokens are "ab", two spaces, and
    // "\r\n".
    for (int c; (c = reader->PeekChar()) >= 0;) {
        int k = classOf(c);
        // LF after CR joins the same token. Changing the class to Lf makes the next byte start a
        // new token, even if it is another LF.
        if (k == Lf && cls == Cr) {
            cls = Lf;
        } else if (k != cls || cls == Lf) {
            // A line end never grows: whatever follows it starts a new token.
            if (cls != None) {
                seq->AddLine(static_cast<int32_t>(h), e);
                if (e->Test())
                    return;
            }
            h = 0;
            cls = k;
        }
        reader->GetChar();
        h = Mix(h, c);
    }
    if (cls != None)
        seq->AddLine(static_cast<int32_t>(h), e);
}

void DifflReader::ReadTokens(Error* e) {
    uint32_t h = 0;
    bool open = false;
    for (int c; (c = reader->GetChar()) >= 0;) {
        open = true;
        if (c == '\r') {
            // The LF of a CR LF pair must be consumed before AddLine, or it would become an empty
            // line of its own.
            if (reader->PeekChar() == '\n')
                reader->GetChar();
            c = '\n';
        }
        h = Mix(h, c);
        if (c == '\n') {
            seq->AddLine(static_cast<int32_t>(h), e);
            if (e->Test())
                return;
            h = 0;
            open = false;
        }
    }
    // An unterminated last line is hashed as if it ended in LF. "a", "a\r" and "a\r\n" thus all
    // hash like "a\n": 97 * 293 + 10 = 28431.
    if (open)
        seq->AddLine(static_cast<int32_t>(Mix(h, '\n')), e);
}

bool DifflReader::TokensEqual(int i, DiffSequence* other, int j) {
    int64_t lenA, lenB;
    SeekBoth(i, other, j, &lenA, &lenB);
    // Line ends sit only at a token's end, so the tokens are equal when the
    // bytes before their line ends (of any style, or none) are equal.
    if (lenA - lenB > 2 || lenB - lenA > 2)
        return false;
    TokenWalk a(reader, lenA), b(other->Reader(), lenB);
    while (!a.Done() && !b.Done() && a.cur == b.cur && !IsLineEnd(a.cur)) {
        a.Next();
        b.Next();
    }
    while (IsLineEnd(a.cur))
        a.Next();
    while (IsLineEnd(b.cur))
        b.Next();
    return a.Done() && b.Done() && !a.failed && !b.failed;
}

void DiffbReader::ReadTokens(Error* e) {
    uint32_t h = 0;
    bool open = false;
    for (int c; (c = reader->GetChar()) >= 0;) {
        open = true;
        if (IsBlank(c)) {
            int p;
            // A run of blanks counts as one space if text follows and as nothing before a line end
            // or the end of input. "a \t b" therefore hashes like "a b", and "a  " like "a".
            while (IsBlank(p = reader->PeekChar()))
                reader->GetChar();
            if (p < 0)
                break;
            c = reader->GetChar();
            if (!IsLineEnd(c))
                h = Mix(h, ' ');
        }
        if (IsLineEnd(c)) {
            if (c == '\r' && reader->PeekChar() == '\n')
                reader->GetChar();
            // The line end is left out of the hash, so its style and its absence on the last line
            // make no difference.
            seq->AddLine(static_cast<int32_t>(h), e);
            if (e->Test())
                return;
            h = 0;
            open = false;
            continue;
        }
        h = Mix(h, c);
    }
    if (open)
        seq->AddLine(static_cast<int32_t>(h), e);
}

bool DiffbReader::TokensEqual(int i, DiffSequence* other, int j) {
    int64_t lenA, lenB;
    SeekBoth(i, other, j, &lenA, &lenB);
    TokenWalk a(reader, lenA), b(other->Reader(), lenB);
    while (!a.Done() && !b.Done()) {
        // The test is for white space, not just blanks, so that trailing blanks on one side can
        // meet a line end on the other. With "a \n" and "a\n", skipping blanks brings both walks
        // to LF. With "ab" and "a b", 'b' meets a blank and the tokens differ.
        if (IsWhite(a.cur) && IsWhite(b.cur)) {
            a.SkipBlanks();
            b.SkipBlanks();
            if (a.Done() || b.Done())
                break;
        }
        if (a.cur != b.cur)
            break;
        a.Next();
        b.Next();
    }
    // Only trailing white space may remain on either side; other leftover bytes keep a walk from
    // being done.
    a.SkipWhite();
    b.SkipWhite();
    return a.Done() && b.Done() && !a.failed && !b.failed;
}

void DiffwReader::ReadTokens(Error* e) {
    uint32_t h = 0;
    bool open = false;
    for (int c; (c = reader->GetChar()) >= 0;) {
        open = true;
        if (IsBlank(c))
            continue;
        if (IsLineEnd(c)) {
            if (c == '\r' && reader->PeekChar() == '\n')
                reader->GetChar();
            seq->AddLine(static_cast<int32_t>(h), e);
            if (e->Test())
                return;
            h = 0;
            open = false;
            continue;
        }
        h = Mix(h, c);
    }
    if (open)
        seq->AddLine(static_cast<int32_t>(h), e);
}

bool DiffwReader::TokensEqual(int i, DiffSequence* other, int j) {
    int64_t lenA, lenB;
    SeekBoth(i, other, j, &lenA, &lenB);
    TokenWalk a(reader, lenA), b(other->Reader(), lenB);
    // Blanks are dropped before each comparison, so "a b" equals "ab", matching the hash, which
    // skips them too.
    for (;;) {
        a.SkipBlanks();
        b.SkipBlanks();
        if (a.Done() || b.Done() || a.cur != b.cur)
            break;
        a.Next();
        b.Next();
    }
    a.SkipWhite();
    b.SkipWhite();
    return a.Done() && b.Done() && !a.failed && !b.failed;
}

DiffSequence::DiffSequence(FileSys* file, const DiffOptions& options, Error* e)
    : reader(new DiffFileReader) {
    switch (options.reader) {
    case DiffOptions::Words:
        sequencer.reset(new WordReader(this, reader.get()));
        break;
    case DiffOptions::IgnoreLineEnds:
        sequencer.reset(new DifflReader(this, reader.get()));
        break;
    case DiffOptions::IgnoreBlankAmounts:
        sequencer.reset(new DiffbReader(this, reader.get()));
        break;
    case DiffOptions::IgnoreBlanks:
        sequencer.reset(new DiffwReader(this, reader.get()));
        break;
    case DiffOptions::CharClasses:
        sequencer.reset(new WClassReader(this, reader.get()));
        break;
    default:
        sequencer.reset(new LineReader(this, reader.get()));
        break;
    }
    reader->Open(file, e);
    if (e->Test())
        return;
    // The table must exist before offsets[0] is set, and that entry must be set before reading,
    // since AddLine writes only the end of each token.
    Grow(e);
    if (e->Test())
        return;
    offsets[0] = offsets[1] = 0;
    sequencer->ReadTokens(e);
    // A read failure cuts the input short: report it rather than diff a
    // truncated file as if it were whole.
    if (!e->Test() && reader->ReadError().Test())
        e->CopyFrom(reader->ReadError());
}

DiffSequence::~DiffSequence() {
    // The sequencer holds a plain pointer to the reader, so it goes first.
    sequencer.reset();
    reader->Close();
}

void DiffSequence::Grow(Error* e) {
    int64_t fileSize = reader->FileSize();
    int64_t want;
    if (growthCount == 0) {
        // The first guess is one token per 32 bytes plus 200 entries: a 64000-byte file gets 2200.
        want = fileSize / 32 + 200;
    } else if (growthCount == 1) {
        // The second growth uses the average token length so far, with about 30% to spare. If 2199
        // tokens cover 21990 bytes of that file, the average is 10 and want is 6400 * 13 / 10 =
        // 8320. Dividing by 10 first keeps the product small.
        int64_t average = offsets[count] / (count ? count : 1);
        want = fileSize / 10 * 13 / (average ? average : 1);
    } else {
        want = static_cast<int64_t>(capacity) * 2;
    }
    // An estimate that would not make room for the next token falls back
    // to doubling.
    if (want < count + 2)
        want = static_cast<int64_t>(capacity) * 2;
    if (want > INT_MAX - 1)
        want = INT_MAX - 1;
    if (want <= count + 1) {
        // SetOsError reads errno, so it must be set first.
        errno = ENOMEM;
        e->SetOsError("malloc", StrPtr("out of memory"));
        return;
    }
    // Both arrays are allocated before either old one is replaced, so a failure leaves the
    // existing table usable.
    std::unique_ptr<int32_t[]> h(new (std::nothrow) int32_t[want]);
    std::unique_ptr<int64_t[]> o(new (std::nothrow) int64_t[want]);
    if (!h || !o) {
        errno = ENOMEM;
        e->SetOsError("malloc", StrPtr("out of memory"));
        return;
    }
    if (capacity) {
        std::memcpy(h.get(), hashes.get(), sizeof(int32_t) * count);
        std::memcpy(o.get(), offsets.get(), sizeof(int64_t) * (count + 1));
    }
    hashes = std::move(h);
    offsets = std::move(o);
    capacity = static_cast<int>(want);
    growthCount++;
}

bool DiffSequence::CopyLines(FILE* out, int first, int last, int lineMode) {
    if (last > count)
        last = count;
    if (first >= last)
        return true;
    int64_t left = offsets[last] - offsets[first];
    char piece[1024];
    // Starting with LF makes the result true when no bytes are copied.
    char lastByte = '\n';
    while (left > 0) {
        int64_t before = reader->Offset();
        int n = reader->CopyTranslated(piece, sizeof piece, left, lineMode);
        if (n <= 0)
            break;
        // Translation can change the number of bytes, so progress is measured by how far the
        // reader moved in the file, not by n.
        left -= reader->Offset() - before;
        std::fwrite(piece, 1, n, out);
        lastByte = piece[n - 1];
    }
    return lastByte == '\n';
}
