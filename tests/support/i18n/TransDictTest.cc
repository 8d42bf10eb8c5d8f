// Translating dictionaries over a UTF-8 message, with ISO 8859-1 as the
// client's character set.

#include "support/i18n/TransDict.h"

#include <gtest/gtest.h>

#include <string>

#include "support/error/Error.h"
#include "support/i18n/MsgTransDict.h"
#include "support/text/MsgText.h"

namespace {

class TransDictTest : public ::testing::Test {
protected:
    // The dictionary works on the address of message, which is declared first and so is built
    // before it and destroyed after it. The converter is given in the reading direction, UTF-8 to
    // the client's set; writes go the other way.
    TransDictTest() : dict(&message, CharSetCvt::Create(CharSetApi::Utf8, CharSetApi::Iso8859_1)) {}

    static std::string S(const StrPtr* p) {
        return p ? std::string(p->Text(), p->Length()) : std::string("<null>");
    }

    StrBufDict message; // the UTF-8 side
    TransDict dict;
};

const char kCafeUtf8[] = "caf\xc3\xa9";
const char kCafeLatin1[] = "caf\xe9";
const char kEuroUtf8[] = "\xe2\x82\xac";

} // namespace

TEST_F(TransDictTest, ReadsConvertedValuesOncePerMessage) {
    message.SetVar("desc", kCafeUtf8);
    EXPECT_EQ(S(dict.FindVar("desc")), kCafeLatin1);
    // The change is made behind the dictionary's back, so the converted copy from the first read
    // is still returned until ClearVars drops it.
    message.ReplaceVar("desc", "new");
    EXPECT_EQ(S(dict.FindVar("desc")), kCafeLatin1); // from the cache
    dict.ClearVars();
    EXPECT_EQ(S(dict.FindVar("desc")), "new");
    EXPECT_EQ(dict.FindVar("absent"), nullptr);
    EXPECT_EQ(dict.Failure(), 0);
}

// A value that exists but cannot be converted is a warning of its own, distinct from a missing
// one. The hex digits are the UTF-8 bytes of the message, E2 82 AC.
TEST_F(TransDictTest, UntranslatableValueIsReportedInHex) {
    message.SetVar("desc", kEuroUtf8);
    Error e;
    EXPECT_EQ(dict.GetRequiredVar("desc", &e), nullptr);
    EXPECT_TRUE(e.MatchesId(MsgTransDict::NoTranslation));
    EXPECT_EQ(e.GetSeverity(), E_WARN);
    StrBuf text;
    e.Format(text);
    EXPECT_STREQ(text.Text(), "No Translation for parameter 'desc' value 'E282AC'!");

    Error missing;
    EXPECT_EQ(dict.GetRequiredVar("absent", &missing), nullptr);
    EXPECT_TRUE(missing.MatchesId(MsgText::RequiredParameterNotSet));

    std::unique_ptr<TransDictQues> ques = dict.MakeTransDictQues();
    EXPECT_EQ(S(ques->FindVar("desc")), "?");
    EXPECT_EQ(ques->FindVar("absent"), nullptr);
}

TEST_F(TransDictTest, WalkNamesWhatCannotBeConverted) {
    message.SetVar("plain", kCafeUtf8);
    message.SetVar(kEuroUtf8, "x");
    message.SetVar("bad", kEuroUtf8);
    struct Case {
        std::string name, value;
    } want[] = {{"plain", kCafeLatin1}, {"variable1", "x"}, {"bad", "untranslatable"}};
    for (int i = 0; i < 3; i++) {
        StrRef n, v;
        ASSERT_EQ(dict.GetVarAt(i, n, v), 1);
        EXPECT_EQ(S(&n), want[i].name);
        EXPECT_EQ(S(&v), want[i].value);
    }
    StrRef n, v;
    EXPECT_EQ(dict.GetVarAt(3, n, v), 0);

    // The lenient walk stops at the first value it cannot convert exactly.
    std::unique_ptr<TransDictQues> ques = dict.MakeTransDictQues();
    EXPECT_EQ(ques->GetVarAt(0, n, v), 1);
    EXPECT_EQ(S(&v), kCafeLatin1);
    // Index 2 exists, yet the result is 0, the same as past the end.
    EXPECT_EQ(ques->GetVarAt(2, n, v), 0);
}

// The value is stored in the message as UTF-8 and converted back when read.
TEST_F(TransDictTest, WritesValuesConvertedToUtf8) {
    dict.SetVar("desc", kCafeLatin1);
    EXPECT_EQ(S(message.FindVar("desc")), kCafeUtf8);
    EXPECT_EQ(S(dict.FindVar("desc")), kCafeLatin1);
    EXPECT_EQ(dict.Failure(), 0);
}
