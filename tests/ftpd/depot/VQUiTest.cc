// Tests of VQUi: each report of a running command reaches its handler, and
// nothing reaches the handler-less defaults while one is installed.
#include "ftpd/depot/VQUi.h"

#include "client/net/MsgNetSsl.h"
#include "ftpd/depot/VQCmd.h"
#include "ftpd/wire/FtpFileEntry.h"
#include "support/error/Error.h"
#include "support/text/StrDict.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string S(const StrPtr& p) {
    return std::string(p.Text(), p.Length());
}

std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out);
    return S(out);
}

// A text the server sends with "client-OutputError" fails the command.
TEST(VQUi, OutputErrorFailsTheCommand) {
    VQUi ui;
    VQCmdSilent h;
    ui.SetHandler(&h);
    ::testing::internal::CaptureStderr();
    ui.OutputError("//depot/a.txt - file(s) not on client.\n");
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "");
    Error caller;
    EXPECT_EQ(h.Result(&caller), 0);
    EXPECT_EQ(Text(caller), "//depot/a.txt - file(s) not on client.");
    EXPECT_EQ(caller.GetSeverity(), E_FAILED);
}

// The harmless texts of a handler hold for errors sent as plain text too.
TEST(VQUi, OutputErrorMeetsTheHandlersHarmlessTexts) {
    VQUi ui;
    VQCmdSync h;
    ui.SetHandler(&h);
    ui.OutputError("//ws/... - file(s) up-to-date.\n");
    Error caller;
    EXPECT_EQ(h.Result(&caller), 1);
    EXPECT_FALSE(caller.Test());
}

TEST(VQUi, ReportsReachTheHandler) {
    VQUi ui;
    StrBuf printed;
    VQCmdPrint print(&printed);
    ui.SetHandler(&print);
    ui.OutputText("text ", 5);
    ui.OutputBinary("\0bin", 4);
    ui.OutputInfo('0', "ignored by print");
    Error e;
    EXPECT_EQ(print.Result(&e), 1);
    EXPECT_EQ(S(printed), std::string("text \0bin", 9));

    VQCmdLogin login("pw");
    ui.SetHandler(&login);
    StrBuf answer;
    StrPtr prompt("Password: ");
    ui.Prompt(&prompt, &answer, 1, &e);
    EXPECT_EQ(S(answer), "pw");

    FtpNameList names;
    VQCmdOpened opened(0, &names);
    ui.SetHandler(&opened);
    StrBufDict rec;
    rec.SetVar("clientFile", "/w/a");
    rec.SetVar("change", "default");
    ui.OutputFstatInfo(&rec);
    // An informational server message goes to WriteInfo, which this handler refuses.
    Error info;
    info.Set(MessageId{MessageId::Code(E_INFO, 0, 0, ES_SERVER, 3), "just saying"});
    ui.Message(&info);
    Error caller;
    EXPECT_EQ(opened.Result(&caller), 0);
    EXPECT_EQ(Text(caller), "Internal error: No handler for Vorquill client output.");
    EXPECT_EQ(names.Count(), 1);
}

// A depot server key that is not trusted is told with the trust file's line
// that trusts it, never with a client command this program does not have.
TEST(VQUi, AnUntrustedKeyIsToldWithTheLineThatTrustsIt) {
    const MessageId* ids[] = {&MsgNetSsl::HostUnknown, &MsgNetSsl::HostChanged};
    for (const MessageId* id : ids) {
        VQUi ui;
        VQCmdSilent h;
        ui.SetHandler(&h);
        Error e;
        e.Set(*id) << "depot.example:1666"
                   << "AB:CD:EF"
                   << "vq trust";
        ui.Message(&e);
        Error caller;
        EXPECT_EQ(h.Result(&caller), 0);
        std::string text = Text(caller);
        EXPECT_TRUE(e.MatchesId(*id)) << text; // the key message keeps its number
        EXPECT_EQ(text.find("vq trust"), std::string::npos) << text;
        bool named = text.find("'depot.example:1666' can't be established") != std::string::npos ||
                     text.find("VQPORT 'depot.example:1666'") != std::string::npos;
        EXPECT_TRUE(named) << text;
        // No client here, so no trust file it would read: VQTRUST names one.
        EXPECT_EQ(text.find("To trust the depot server's key, set VQTRUST to a trust file "
                            "holding the line 'depot.example:1666=**++**:AB:CD:EF'"),
                  0u)
            << text;
    }
}

TEST(VQUi, WithoutAHandlerEveryInputFails) {
    VQUi ui;
    StrBuf data;
    Error e;
    ui.InputData(&data, &e);
    EXPECT_EQ(Text(e), "Internal error: No handler for Vorquill client output.");
    Error p;
    StrBuf answer;
    StrPtr prompt("Password: ");
    ui.Prompt(&prompt, &answer, 1, &p);
    EXPECT_TRUE(p.Test());
    ::testing::internal::CaptureStdout();
    ui.WriteText("dropped", 7);
    ui.WriteBinary("dropped", 7);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

} // namespace
