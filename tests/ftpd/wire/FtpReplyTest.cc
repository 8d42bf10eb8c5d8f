#include "ftpd/wire/FtpReply.h"

#include <gtest/gtest.h>

#include <string>

#include "ftpd/session/MsgFtpSession.h"
#include "ftpd/wire/MsgFtpReply.h"
#include "ftpd/wire/MsgFtpWire.h"

namespace {

std::string Wire(const FtpReply& r) {
    StrBuf out;
    r.Format(&out);
    return std::string(out.Text(), out.Length());
}

StrPtr Ptr(const char* s) {
    return StrPtr(s, static_cast<uint32_t>(strlen(s)));
}

} // namespace

TEST(FtpReply, WireFormOfOneAndSeveralLines) {
    static const struct {
        const char* text;
        const char* wire;
    } cases[] = {
        {"1234\n", "213 1234\r\n"},
        {"no line end", "213 no line end\r\n"},
        {"a\nb\nc\n", "213-a\r\nb\r\n213 c\r\n"},
        // A middle line that looks like a final line is still sent unchanged.
        {"first\n213 middle\nlast", "213-first\r\n213 middle\r\n213 last\r\n"},
        {"a\r\nb\rc\n\nd\n", "213-a\r\nb\r\nc\r\n\r\n213 d\r\n"},
        {"", "213 \r\n"},
    };
    for (const auto& c : cases) {
        FtpReply r;
        r.Set(MsgFtpReply::FileStatus213).Append(c.text);
        EXPECT_EQ(Wire(r), c.wire) << c.text;
    }
}

TEST(FtpReply, FeatListsEachFeatureOnItsOwnLine) {
    FtpReply r;
    r.Set(MsgFtpReply::Features211);
    EXPECT_EQ(Wire(r), "211-Supported features\r\n SIZE\r\n MDTM\r\n LANG EN*\r\n211 End\r\n");
}

TEST(FtpReply, PlaceholdersFillInOrder) {
    static const struct {
        const char* format;
        const char* first;
        const char* second;
        const char* text;
    } cases[] = {
        {"Can't rename %1 to %2. Target exists.\n", "a", "b",
         "Can't rename a to b. Target exists.\n"},
        // Only the next '%' counts: one followed by a letter stops the fill.
        {"50%x and %1\n", "a", "b", "50%x and %1\n"},
        {"no placeholder\n", "a", "b", "no placeholder\n"},
        {"ends in %", "a", "b", "ends in %"},
        {"ends in %1", "a", "b", "ends in a"},
        {"%1 only\n", "", "b", " only\n"},
        {"%1%2\n", "a", "b", "ab\n"},
        // A filled value is never read again for a placeholder: a '%' in a
        // name, a digit after it or not, stays as it was sent.
        {"Can't rename %1 to %2. Target exists.\n", "/ws/100%.txt", "/ws/a.txt",
         "Can't rename /ws/100%.txt to /ws/a.txt. Target exists.\n"},
        {"%1 then %2\n", "x%1", "y", "x%1 then y\n"},
        {"%1 then %2\n", "x%2%", "%1", "x%2% then %1\n"},
        {"%1 then %2\n", "%", "%%", "% then %%\n"},
        // A value that ends in '%' does not join the record's next digit.
        {"%11\n", "5%", "b", "5%1\n"},
    };
    for (const auto& c : cases) {
        const MessageId record = {MsgFtpReply::FileStatus213.code, c.format};
        FtpReply r;
        r.Set(record).Param(c.first).ParamBuf(Ptr(c.second));
        EXPECT_EQ(std::string(r.Text().Text(), r.Text().Length()), c.text) << c.format;
    }
}

TEST(FtpReply, AppendedTextIsNeverReadForAPlaceholder) {
    // Text appended before or after a fill stays literal, and the record's
    // own placeholders are still filled in order.
    FtpReply r;
    r.Set(MsgFtpReply::TargetExists553).Append("see %1 and %2\n");
    r.Param("a%1").Param("b");
    EXPECT_EQ(Wire(r), "553-Can't rename a%1 to b. Target exists.\r\n553 see %1 and %2\r\n");
    r.Set(MsgFtpReply::FileStatus213).Append("%1\n").Param("x");
    EXPECT_EQ(Wire(r), "213 %1\r\n");
    // Set starts the search again at the new record's beginning.
    r.Set(MsgFtpReply::CommandOk200).Param("NOOP");
    EXPECT_EQ(Wire(r), "200 NOOP command OK.\r\n");
}

TEST(FtpReply, ControlBytesInValuesAreShownEscaped) {
    FtpReply r;
    const char value[] = "a\r\n230 b\0c\td\x1b[2Je\x7f\x01\\n";
    r.SetParam(MsgFtpReply::BadArguments501, StrPtr(value, sizeof value - 1));
    EXPECT_EQ(Wire(r), "501 Syntax error in arguments to "
                       "a\\r\\n230 b\\0c\\td\\x1b[2Je\\x7f\\x01\\n command.\r\n");
    // A value that is one control byte, ends with one, or is empty.
    static const struct {
        const char* value;
        const char* shown;
    } rows[] = {{"\r", "\\r"}, {"ab\x7f", "ab\\x7f"}, {"\x1f", "\\x1f"}, {"", ""}};
    for (const auto& row : rows) {
        r.SetParam(MsgFtpReply::BadArguments501, Ptr(row.value));
        EXPECT_EQ(Wire(r),
                  std::string("501 Syntax error in arguments to ") + row.shown + " command.\r\n")
            << row.shown;
    }
}

TEST(FtpReply, CurrentDirectoryAtRootAndMissingWord) {
    FtpReply r;
    r.SetParam(MsgFtpReply::CurrentDir257, Ptr("/"));
    EXPECT_EQ(Wire(r), "257 \"/\" is current directory\r\n");
    r.Set(MsgFtpReply::NotRecognised500).ParamWord(nullptr);
    EXPECT_EQ(Wire(r), "500 Syntax error. Command  not recognised.\r\n");
}

TEST(FtpReply, ErrorTextFollowsTheReplyLine) {
    Error e;
    e.Set(MsgFtpWire::NoDataPort);
    FtpReply r;
    r.Set(MsgFtpReply::OpenFailed425).AppendError(&e);
    EXPECT_EQ(Wire(r), "425-Failed to open data connection.\r\n"
                       "425 Send PORT/PASV command before attempting transfer.\r\n");
}

TEST(FtpReply, CatalogueCodeWords) {
    EXPECT_EQ(MsgFtpReply::Opening150.code & 0xffff, 150u);
    EXPECT_EQ(MsgFtpReply::InternalError553.code & 0xffff, 553u);
    FtpReply r;
    r.Set(MsgFtpReply::NotForParameter504);
    EXPECT_EQ(r.Number(), 504);
    // The server's own messages: subsystem 12, numbers as given.
    EXPECT_EQ((MsgFtpWire::LineTooLong.code >> 10) & 0x3f, 12u);
    EXPECT_EQ(MsgFtpWire::LineTooLong.code >> 28, 4u);
    EXPECT_EQ(MsgFtpSession::UserTimedOut.code & 0x3ff, 210u);
    EXPECT_EQ(MsgFtpSession::TimedOut.code & 0x3ff, 210u);
    EXPECT_NE(MsgFtpSession::TimedOut.code, MsgFtpSession::UserTimedOut.code);
    EXPECT_EQ((MsgFtpWire::NoDataPort.code >> 28), 3u);
}
