// Tests of Error's wire forms (packed, dictionary, binary): round trips,
// exact layouts, and readers fed truncated and malformed input.
#include "support/error/Error.h"

#include "support/error/MsgError.h"
#include "support/text/StrDict.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Sends Errors through three wire forms and compares the result with the original text or with
// hand-built bytes. The packed form carries finished text, the dictionary form carries codes,
// formats and values under names, and the binary form carries length-prefixed formats followed by
// name and value pairs. Values read from a dictionary stay borrowed from it until the Error is
// copied or made self-contained, while the binary reader keeps nothing of its input. Packed,
// Int32, Str32 and Binary build input by hand, so the readers are also tested apart from the
// writers. Refused input leaves the Malformed message in the Error.
constexpr MessageId Open = {MessageId::Code(E_FAILED, 2, 2, ES_SUPPORT, 44),
                            "Can't open %file%: %why%"};
// The quoted part prints as "100%" and is not a placeholder. The bracketed section disappears when
// dir has no value, so a count of 7 gives "100% of 7".
constexpr MessageId Note = {MessageId::Code(E_WARN, 1, 5, ES_CLIENT, 7),
                            "%'100%'% of %count%[ in %dir%]"};

std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out);
    return out.Text();
}

std::string Bytes(const StrPtr& p) {
    return std::string(p.Text(), p.Length());
}

// Packed integers (or any texts), each followed by its zero byte.
std::string Packed(std::initializer_list<std::string> items) {
    // The zero byte is added as a string of length one, because a literal holding just a zero
    // would be taken as empty.
    std::string out;
    for (const std::string& i : items)
        out += i + std::string(1, 0);
    return out;
}

// Builders of the binary form.
void Int32(std::string& out, int32_t v) {
    // The lowest byte goes first, so 2 becomes 02 00 00 00. The shifts work on the unsigned value,
    // which turns -1 into four FF bytes.
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(u >> (8 * i)));
}

void Str32(std::string& out, const std::string& s) {
    Int32(out, static_cast<int32_t>(s.size()));
    out += s;
}

// The layout is severity, generic code and message count, then code, format and one extra byte for
// each message, then name and value pairs up to the end of the input. No pair gives a value for
// why.
std::string Binary() {
    std::string b;
    Int32(b, E_FAILED);
    Int32(b, 2);
    Int32(b, 2);
    Int32(b, static_cast<int32_t>(Note.code));
    Str32(b, "note %count%");
    // This byte follows the format and is not counted in the format's length.
    b.push_back(0);
    Int32(b, static_cast<int32_t>(Open.code));
    Str32(b, Open.fmt);
    b.push_back(0);
    Str32(b, "count");
    Str32(b, "3");
    Str32(b, "file");
    Str32(b, "a.txt");
    return b;
}

// Every reader must survive every prefix of a valid input and refuse the
// incomplete ones with the malformed-form message.
template <typename Read> void EveryPrefix(const std::string& full, Read read) {
    for (size_t n = 0; n < full.size(); ++n) {
        std::string prefix = full.substr(0, n); // own storage: ASan sees overreads
        Error e;
        // A prefix that the reader accepts is not reported here, since a cut may fall where the
        // input could end. It still has to format below, which would touch any range wrongly taken
        // from the cut input.
        bool ok = read(e, StrPtr(prefix.data(), static_cast<uint32_t>(n)));
        if (!ok) {
            EXPECT_TRUE(e.MatchesId(MsgError::Malformed)) << n;
            EXPECT_TRUE(e.Test());
        }
        StrBuf text;
        e.Format(text);
    }
}

} // namespace

TEST(ErrorPacked, RoundTripReproducesTheExpandedText) {
    Error e;
    // Both values contain percent signs and one looks like the placeholder %why%. They have to
    // arrive as written, neither expanded nor shortened.
    e.Set(Open) << "50% off.txt"
                << "%why% 100%%";
    e.Set(Note) << "7";
    StrBuf packed;
    e.MarshallPacked(packed);

    Error r;
    ASSERT_TRUE(r.UnMarshallPacked(packed));
    EXPECT_EQ(Text(e), Text(r));
    EXPECT_EQ("100% of 7\nCan't open 50% off.txt: %why% 100%%", Text(r));
    EXPECT_EQ(E_FAILED, r.GetSeverity());
    EXPECT_EQ(2, r.GetGeneric());
    ASSERT_EQ(2, r.GetIdCount());
    for (int i = 0; i < 2; ++i) {
        // The reader builds each code from the severity and generic code of the header. Note was
        // sent as a warning with generic 5 and comes back as a failure with generic 2, and its
        // subsystem and number are gone, so MatchesId cannot tell such messages apart.
        EXPECT_EQ(MessageId::Code(E_FAILED, 0, 2, 0, 0), r.GetId(i)->code);
        EXPECT_EQ(0, r.GetId(i)->GetSubsystem());
        EXPECT_EQ(0, r.GetId(i)->GetUnique());
    }
    // Packing a second time must escape the percent signs exactly once more, or they would double
    // or vanish on each hop.
    Error again;
    StrBuf repacked;
    r.MarshallPacked(repacked);
    ASSERT_TRUE(again.UnMarshallPacked(repacked));
    EXPECT_EQ(Text(e), Text(again));
}

TEST(ErrorPacked, Layout) {
    Error empty;
    StrBuf out;
    empty.MarshallPacked(out);
    // An Error without messages is the severity alone; no generic code, count or text block
    // follows.
    EXPECT_EQ(Packed({"0"}), Bytes(out));

    Error e;
    e.Set(Open) << "f"
                << "w%";
    out.Clear();
    e.MarshallPacked(out);
    // The mask clears the four bits of the argument count, as the packed text already has its
    // values filled in.
    std::string code = std::to_string(static_cast<int32_t>(Open.code & ~0x0F000000u));
    // The fields are severity, generic code, count, then code and offset of the message, then the
    // block's length. The block has 18 bytes: 17 characters and the zero byte. The % of the value
    // "w%" is doubled so that reading does not take it for a placeholder.
    EXPECT_EQ(Packed({"3", "2", "1", code, "0", "18", "Can't open f: w%%"}), Bytes(out));
}

TEST(ErrorPacked, ReadsTheOlderFormWithArgumentsAfterTheText) {
    // Here a lone % marks each argument, and the arguments follow the text inside the same block:
    // the first % takes "file" and the second "reason". The block's length covers all three
    // strings.
    std::string block = Packed({"Can't open %: %", "file", "reason"});
    std::string in = Packed({"4", "6", "1", "99", "0", std::to_string(block.size())}) + block;
    Error e;
    ASSERT_TRUE(e.UnMarshallPacked(StrPtr(in.data(), static_cast<uint32_t>(in.size()))));
    EXPECT_EQ("Can't open file: reason", Text(e));
    EXPECT_TRUE(e.IsFatal());
    EXPECT_EQ(6, e.GetGeneric());
}

TEST(ErrorPacked, TakesAtMostTwentyMessages) {
    std::string in = Packed({"3", "0", "25"});
    // All 25 messages point at offset 0, the single text "m". Twenty are kept, but the pairs of
    // the other five still have to be read past to reach the block's length.
    for (int i = 0; i < 25; ++i)
        in += Packed({"0", "0"});
    in += Packed({"2", "m"});
    Error e;
    ASSERT_TRUE(e.UnMarshallPacked(StrPtr(in.data(), static_cast<uint32_t>(in.size()))));
    EXPECT_EQ(20, e.GetIdCount());
}

TEST(ErrorPacked, RefusesTruncatedAndMalformedInput) {
    Error e;
    e.Set(Open) << "f"
                << "w";
    e.Set(Note) << "2";
    StrBuf packed;
    e.MarshallPacked(packed);
    EveryPrefix(Bytes(packed), [](Error& r, const StrPtr& in) { return r.UnMarshallPacked(in); });

    // Each entry breaks one rule of the layout. In the fifth, for example, the second message
    // starts at offset 3 of a 3-byte block, one past its last byte.
    const std::string bad[] = {
        Packed({"9", "0", "0", "0"}),                 // no such severity
        Packed({"3", "0", "-1", "0"}),                // negative count
        Packed({"3", "0", "1", "0", "7", "1"}) + "x", // offset past the block
        Packed({"3", "0", "1", "0", "1", "1"}) + "x", // offset at the block's end
        Packed({"3", "0", "2", "0", "0", "0", "3", "3"}) + "abc",
        Packed({"3", "0", "1", "0", "-3", "1"}) + "x",
        Packed({"3", "0", "1", "0", "0", "99"}) + "x", // block longer than the input
        Packed({"3", "0", "1", "0", "0", "-1"}) + "x",
        Packed({"3", "0", "2", "0", "0"}), // fewer ids than counted
    };
    for (const std::string& b : bad) {
        Error r;
        // A refused read must also drop what the Error held before, hence the count of 1 below.
        r.Set(Note) << "stale";
        EXPECT_FALSE(r.UnMarshallPacked(StrPtr(b.data(), static_cast<uint32_t>(b.size()))));
        EXPECT_TRUE(r.MatchesId(MsgError::Malformed));
        EXPECT_EQ(1, r.GetIdCount());
    }
}

TEST(ErrorDict, WritesCodesFormatsAndValues) {
    Error e;
    e.Set(Open) << "a.txt"
                << "gone";
    e.Set(Note) << "3";
    // Neither entry is an argument of a message: func and names starting with "code" are held
    // back, so that they cannot be mistaken for the form's own entries.
    e.GetDict()->SetVar("func", "client-Message");
    e.GetDict()->SetVar("codeX", "skipped");
    StrBufDict d;
    e.MarshallToDict(d, false);
    EXPECT_EQ(std::to_string(static_cast<int32_t>(Open.code)), d.GetVar("code0")->Text());
    EXPECT_STREQ(Open.fmt, d.GetVar("fmt0")->Text());
    EXPECT_STREQ("100% of %count%[ in %dir%]", d.GetVar("fmt1")->Text());
    EXPECT_STREQ("a.txt", d.GetVar("file")->Text());
    EXPECT_STREQ("3", d.GetVar("count")->Text());
    EXPECT_EQ(nullptr, d.GetVar("func"));
    EXPECT_EQ(nullptr, d.GetVar("codeX"));
    // Two codes, two formats and the values file, why and count.
    EXPECT_EQ(7, d.Count());

    StrBufDict raw;
    // With true the formats are written unchanged. The quotes around 100% are then still there
    // when the formats are read back below, which keeps that % from being taken for the start of a
    // placeholder.
    e.MarshallToDict(raw, true);
    EXPECT_STREQ(Note.fmt, raw.GetVar("fmt1")->Text());

    Error r;
    r.UnMarshallFromDict(raw);
    EXPECT_EQ(Text(e), Text(r));
    EXPECT_EQ(E_FAILED, r.GetSeverity());
    EXPECT_EQ(2, r.GetGeneric());
    EXPECT_TRUE(r.MatchesId(Open));
}

TEST(ErrorDict, ReadingStopsAtTheFirstMissingPair) {
    StrBufDict d;
    d.SetVarInt("code0", static_cast<int32_t>(Note.code));
    d.SetVar("fmt0", "first");
    // There is no code1, so the pair with index 2 is never reached, and its higher severity does
    // not count either.
    d.SetVarInt("code2", static_cast<int32_t>(Open.code));
    d.SetVar("fmt2", "third");
    Error e;
    e.UnMarshallFromDict(d);
    EXPECT_EQ(1, e.GetIdCount());
    EXPECT_EQ(E_WARN, e.GetSeverity());
    EXPECT_EQ("first", Text(e));

    // Reading a dictionary without code0 empties an Error that held a message before.
    StrBufDict none;
    e.UnMarshallFromDict(none);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(0, e.GetIdCount());
}

TEST(ErrorDict, AnErrorReadAgainHoldsOnlyTheNewFormatsEvenWhenTheyAreItsOwn) {
    const std::string openCode = std::to_string(static_cast<int32_t>(Open.code));
    const std::string noteCode = std::to_string(static_cast<int32_t>(Note.code));
    StrBufDict first;
    first.SetVar("code0", openCode.c_str());
    first.SetVar("fmt0", "a longer first format for %file%");
    first.SetVar("code1", noteCode.c_str());
    first.SetVar("fmt1", "second");
    first.SetVar("file", "x");
    Error e;
    e.UnMarshallFromDict(first);
    ASSERT_EQ("second\na longer first format for x", Text(e));

    // Read again from a dictionary that shows the Error's own formats,
    // swapped, then once more from a shorter one.
    StrPtrDict own;
    own.SetVar("code0", StrPtr(noteCode.c_str()));
    own.SetVar("fmt0", StrPtr(e.GetId(1)->fmt));
    own.SetVar("code1", StrPtr(openCode.c_str()));
    own.SetVar("fmt1", StrPtr(e.GetId(0)->fmt));
    own.SetVar("file", "y");
    e.UnMarshallFromDict(own);
    EXPECT_EQ("a longer first format for y\nsecond", Text(e));
    EXPECT_TRUE(e.MatchesId(Note));

    StrBufDict shorter;
    shorter.SetVar("code0", noteCode.c_str());
    shorter.SetVar("fmt0", "s");
    // The first pass goes from two messages to one, the second reads into an Error that already
    // holds the short format. Neither may leave a remainder of the longer text.
    for (int i = 0; i < 2; ++i) {
        e.UnMarshallFromDict(shorter);
        EXPECT_EQ("s", Text(e));
        EXPECT_EQ(1, e.GetIdCount());
    }
}

TEST(ErrorDict, SeverityTiesGoToTheLaterMessage) {
    BufferDict d; // its lookups share one answer: the reader must not mix them up
    // Both messages are failures, so the severity cannot decide. The later one, with generic 9,
    // wins just as it does when messages are added with Set.
    d.SetVarInt("code0", static_cast<int32_t>(MessageId::Code(E_FAILED, 0, 7, 1, 1)));
    d.SetVar("fmt0", "a");
    d.SetVarInt("code1", static_cast<int32_t>(MessageId::Code(E_FAILED, 0, 9, 1, 2)));
    d.SetVar("fmt1", "b %x%");
    d.SetVar("x", "1");
    Error e;
    e.UnMarshallFromDict(d);
    EXPECT_EQ(9, e.GetGeneric());
    EXPECT_EQ("b 1\na", Text(e));
}

TEST(ErrorDict, BorrowsValuesUntilMadeSelfContained) {
    Error kept;
    {
        StrBufDict d;
        d.SetVarInt("code0", static_cast<int32_t>(Open.code));
        d.SetVar("fmt0", Open.fmt);
        d.SetVar("file", "x");
        d.SetVar("why", "y");
        Error e;
        e.UnMarshallFromDict(d);
        // The Error looks its values up in d when it formats, so a change made after reading shows
        // in the text.
        d.ReplaceVar("why", "changed");
        EXPECT_EQ("Can't open x: changed", Text(e));
        e.Set(Note) << "5"; // arguments go into own storage, not into d
        EXPECT_EQ(nullptr, d.GetVar("count"));
        EXPECT_EQ("100% of 5\nCan't open x: changed", Text(e));

        Error borrowed;
        borrowed.UnMarshallFromDict(d);
        // CopyFrom has to fetch the values while d still has them. The copy is then independent of
        // both borrowed and d, which the last check relies on.
        kept.CopyFrom(borrowed);
        // This must come before ClearVars, since afterwards there would be no value left to take
        // over.
        borrowed.MakeSelfContained();
        d.ClearVars();
        d.SetVar("file", "overwritten");
        EXPECT_EQ("Can't open x: changed", Text(borrowed));
    }
    EXPECT_EQ("Can't open x: changed", Text(kept)); // d is gone
}

TEST(ErrorDict, RefusesASeverityAboveFatal) {
    // The severity is the top four bits of the code: -1 sets all of them, giving 15, and
    // 1342177280 is 5 << 28. Both lie above E_FATAL, which is 4.
    for (const char* code : {"-1", "1342177280" /* severity 5 */}) {
        StrBufDict d;
        d.SetVar("code0", code);
        d.SetVar("fmt0", "odd");
        Error e;
        e.UnMarshallFromDict(d);
        EXPECT_TRUE(e.MatchesId(MsgError::Malformed)) << code;
        EXPECT_EQ("Malformed error message received (dictionary form).", Text(e));
        EXPECT_LE(e.GetSeverity(), E_FATAL);
    }
}

TEST(ErrorDict, CopiesKeepEveryValueTheMessagesUse) {
    // Twenty messages with two values each, read from a server's dictionary.
    Error kept, selfContained;
    std::string expect;
    {
        StrBufDict d;
        // The placeholder names carry the message number, so no two messages share a value and 40
        // different ones are needed. Message 3 has the format "m3 %a3% %b3%" and prints "m3 A3
        // B3". A copy that kept fewer values would lose part of the text.
        for (int i = 0; i < Error::MaxIds; ++i) {
            const std::string n = std::to_string(i);
            d.SetVarInt(("code" + n).c_str(), static_cast<int32_t>(Open.code));
            std::string fmt = "m";
            fmt.append(n).append(" %a").append(n).append("% %b").append(n).append("%");
            d.SetVar(("fmt" + n).c_str(), fmt.c_str());
            d.SetVar(("a" + n).c_str(), ("A" + n).c_str());
            d.SetVar(("b" + n).c_str(), ("B" + n).c_str());
            // Newest first.
            std::string line = "m";
            line.append(n).append(" A").append(n).append(" B").append(n);
            if (!expect.empty())
                line.append("\n").append(expect);
            expect = line;
        }
        Error e;
        e.UnMarshallFromDict(d);
        ASSERT_EQ(expect, Text(e));
        kept.CopyFrom(e);
        selfContained.UnMarshallFromDict(d);
        selfContained.MakeSelfContained();
        d.ClearVars();
    }
    EXPECT_EQ(expect, Text(kept));
    EXPECT_EQ(expect, Text(selfContained));
    // The dictionary is gone by now, so the second copy can draw on nothing but the values that
    // kept owns.
    Error copyOfCopy(kept);
    EXPECT_EQ(expect, Text(copyOfCopy));
}

TEST(ErrorBinary, ReadsMessagesAndValues) {
    std::string b = Binary();
    Error e;
    ASSERT_TRUE(e.UnMarshall2(StrPtr(b.data(), static_cast<uint32_t>(b.size()))));
    EXPECT_EQ(E_FAILED, e.GetSeverity());
    EXPECT_EQ(2, e.GetGeneric());
    ASSERT_EQ(2, e.GetIdCount());
    EXPECT_EQ(Note.code, e.GetId(0)->code);
    // Overwriting the buffer before formatting exposes any format or value that still points into
    // it. In the expected text why is empty because the input has no such pair.
    b.assign(b.size(), 'x'); // nothing of the input is kept
    EXPECT_EQ("Can't open a.txt: \nnote 3", Text(e));

    std::string empty;
    // Severity 0 alone, four bytes, is a complete input that reads as no error.
    Int32(empty, 0);
    Error r;
    EXPECT_TRUE(r.UnMarshall2(StrPtr(empty.data(), 4)));
    EXPECT_FALSE(r.Test());
}

TEST(ErrorBinary, WalkOffsetContinuesTheSendersArguments) {
    struct Case {
        std::string offset;
        const char* text;
    } cases[] = {
        {"8", "a 1 b 2"}, // after "a %x% b ": the next argument fills y
        {"0", "a 1 b "},  // from the start: x again (first value shown)
        {"99", "a 1 b "}, // past the format: ignored
        {"-1", "a 1 b "},
    };
    for (const Case& c : cases) {
        std::string b;
        Int32(b, E_FAILED);
        Int32(b, 0);
        Int32(b, 1);
        Int32(b, 0);
        Str32(b, "a %x% b %y%");
        b.push_back(0);
        Str32(b, "x");
        Str32(b, "1");
        Str32(b, "errorMarshall2WalkOffset");
        Str32(b, c.offset);
        Error e;
        ASSERT_TRUE(e.UnMarshall2(StrPtr(b.data(), static_cast<uint32_t>(b.size()))));
        // The %y% begins at position 8 of "a %x% b %y%". With offset 8 the 2 goes to y. From the
        // start it goes to x a second time, where the earlier 1 is still shown, and y stays empty.
        e << "2";
        EXPECT_EQ(c.text, Text(e)) << c.offset;
        // The offset travels among the pairs as an ordinary name and value, but must not stay
        // behind as a message argument.
        EXPECT_EQ(nullptr, e.GetDict()->GetVar("errorMarshall2WalkOffset"));
    }
}

TEST(ErrorBinary, RefusesTruncatedAndMalformedInput) {
    std::string full = Binary();
    EveryPrefix(full, [](Error& r, const StrPtr& in) { return r.UnMarshall2(in); });

    std::string negative;
    Int32(negative, E_FAILED);
    Int32(negative, 0);
    Int32(negative, 1);
    Int32(negative, 0);
    // The format's length is negative although eight bytes follow it. Taken as unsigned, it would
    // be a very large number.
    Int32(negative, -5);
    negative += "abcdefgh";
    // The first 16 bytes are the four integers before the format's length, which is replaced here
    // by 1 << 30 with three bytes behind it. The first 8 bytes, used below, end just before the
    // message count.
    std::string huge = negative.substr(0, 16);
    Int32(huge, 1 << 30);
    huge += "abc";
    std::string countNegative = negative.substr(0, 8);
    Int32(countNegative, -1);
    std::string badSeverity;
    Int32(badSeverity, 7);
    for (const std::string& b : {negative, huge, countNegative, badSeverity}) {
        Error e;
        EXPECT_FALSE(e.UnMarshall2(StrPtr(b.data(), static_cast<uint32_t>(b.size()))));
        EXPECT_TRUE(e.MatchesId(MsgError::Malformed));
    }
}

TEST(ErrorBinary, CopiesOwnTheFormatsAndKeepTheWalk) {
    std::string b;
    Int32(b, E_FAILED);
    Int32(b, 0);
    Int32(b, 1);
    Int32(b, 0);
    Str32(b, "a %x% b %y%");
    b.push_back(0);
    Str32(b, "x");
    Str32(b, "1");
    Str32(b, "errorMarshall2WalkOffset");
    // Position 5 is directly after "%x%" and not on a placeholder; the walk moves on from there to
    // %y%.
    Str32(b, "5");
    Error copy;
    {
        auto source = std::make_unique<Error>();
        ASSERT_TRUE(source->UnMarshall2(StrPtr(b.data(), static_cast<uint32_t>(b.size()))));
        // The assignment has to bring along the format text, the value of x and the walk position.
        // Without the position, the 2 given below would go to x and y would print empty.
        copy = *source;
    } // the source and its format store are gone
    copy << "2";
    EXPECT_EQ("a 1 b 2", Text(copy));
    Error selfContained(copy);
    selfContained.MakeSelfContained();
    EXPECT_EQ("a 1 b 2", Text(selfContained));
}
