// Tests of Logger: report texts in every destination, the escaping of their
// bytes, the log file and its event-log fallback, threads, the per-thread tag
// and Abort.
#include "support/service/Logger.h"

#include "ServiceTestUtil.h"
#include "support/error/Error.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

// Code's second argument is 1 here, matching the single %user% that a test fills with one << after
// Set. The tests push a name after kWarn and kInfo as well, which have no such place, and their
// text comes out unchanged.
const MessageId kFailed = {MessageId::Code(E_FAILED, 1, EV_NONE, ES_SUPPORT, 290),
                           "Session for %user% failed."};
const MessageId kFatal = {MessageId::Code(E_FATAL, 0, EV_NONE, ES_SUPPORT, 291),
                          "Fatal condition."};
const MessageId kWarn = {MessageId::Code(E_WARN, 0, EV_NONE, ES_SUPPORT, 292), "Be warned."};
const MessageId kInfo = {MessageId::Code(E_INFO, 0, EV_NONE, ES_SUPPORT, 293), "For your info."};
// The line break inside one message shows how destinations differ: a file gets a tab before the
// first line only, while the event log gets "first line; second line".
const MessageId kTwoLines = {MessageId::Code(E_FAILED, 0, EV_NONE, ES_SUPPORT, 294),
                             "first line\nsecond line"};
const MessageId kLoginFailed = {MessageId::Code(E_FAILED, 0, EV_NONE, ES_SUPPORT, 295),
                                "Login attempt for %user% failed."};

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Occurrences(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++count;
    return count;
}

// Gives each test its own directory, a socket that stands in for the event log, and a Logger. The
// member order matters: sink builds its path from dir, and since members are destroyed in reverse,
// the directory outlives the socket and the log.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The members are already constructed when SetUp runs, so the path is known. Tests that
        // need an unreachable event log set this variable again themselves.
        setenv("VQ_SYSLOG_SOCKET", sink.path.c_str(), 1);
        // A fatal failure in SetUp makes gtest skip the test body, so no test waits for datagrams
        // on a socket that was never bound.
        ASSERT_TRUE(sink.bound);
        log.SetTag("vqftpd");
    }
    // The environment belongs to the whole process. Left set, the variable would point later tests
    // at a socket whose directory is gone.
    void TearDown() override { unsetenv("VQ_SYSLOG_SOCKET"); }

    SysTestDir dir;
    DatagramSink sink{dir.Sub("log.sock")};
    Logger log;
};

} // namespace

// Flags 3 give the heading and the tab before each message; 0 and 2 give neither. Messages come
// out newest first, so kFailed followed by kWarn prints "Be warned." on top, while the heading
// takes the worst severity and still says error.
TEST_F(LoggerTest, ReportTextsByteForByte) {
    struct Case {
        int flags;
        std::vector<const MessageId*> ids;
        const char* text;
    } cases[] = {
        {3, {&kFailed}, "vqftpd error:\n\tSession for ann failed.\n"},
        {3, {&kWarn}, "vqftpd warning:\n\tBe warned.\n"},
        {3, {&kFatal}, "vqftpd error:\n\tFatal condition.\n"},
        {3, {&kInfo}, "vqftpd info:\n\tFor your info.\n"},
        {3, {&kFailed, &kWarn}, "vqftpd error:\n\tBe warned.\n\tSession for ann failed.\n"},
        {3, {&kTwoLines}, "vqftpd error:\n\tfirst line\nsecond line\n"},
        {0, {&kFailed}, "Session for ann failed.\n"},
        {2, {&kFailed, &kWarn}, "Be warned.\nSession for ann failed.\n"},
    };
    for (const Case& c : cases) {
        Error e;
        for (const MessageId* id : c.ids)
            e.Set(*id) << "ann";
        // A log file, once named, takes every later write: one Logger each.
        std::string file = dir.Sub("out.log");
        // Reports are appended, and each case uses the same name. Without the removal the second
        // case would read the first one's text as well.
        remove(file.c_str());
        Logger toFile, toStdout, toStderr;
        for (Logger* l : {&toFile, &toStdout, &toStderr})
            l->SetTag("vqftpd");
        toFile.SetLog(StrPtr(file.c_str()));
        toFile.Report(&e, c.flags);
        EXPECT_EQ(c.text, SysTestDir::Read(file)) << c.flags;

        toStdout.SetLog("stdout");
        // The capture has to start before the report. GetCapturedStdout both ends it and returns
        // the text, so every destination needs its own pair of calls.
        testing::internal::CaptureStdout();
        toStdout.Report(&e, c.flags);
        EXPECT_EQ(c.text, testing::internal::GetCapturedStdout());
        toStderr.SetLog("stderr");
        testing::internal::CaptureStderr();
        toStderr.Report(&e, c.flags);
        EXPECT_EQ(c.text, testing::internal::GetCapturedStderr());
    }
}

TEST(EscapeLogText, KeepsPrintableTextAndEscapesEveryOtherByte) {
    // Both fields are std::string so that a text can hold a zero byte: "nul\0byte" is given with
    // its length, 3 + 1 + 4 = 8, as a plain literal would end after "nul".
    struct Case {
        std::string text;
        std::string logged;
    } cases[] = {
        {"plain text, tabs\tand\nline ends", "plain text, tabs\tand\nline ends"},
        {"", ""},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {"vertical\vtab, form\ffeed, bell\a, back\bspace", "vertical\\x0btab, form\\x0cfeed, "
                                                           "bell\\x07, back\\x08space"},
        {"car\rriage", "car\\x0driage"},
        {"del\x7f", "del\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        // The C1 controls (NEL among them) and the line and paragraph
        // separators, as UTF-8.
        {"ann\xc2\x85root", "ann\\xc2\\x85root"},
        {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\xe2\\x80\\xa8para\\xe2\\x80\\xa9"},
        // Printable UTF-8 stays as it is, up to the four-byte forms.
        {"caf\xc3\xa9 \xc2\xa0\xc2\xa9 \xe2\x80\xa7\xe2\x80\xb0 \xe6\x97\xa5 \xf0\x9f\x98\x80 "
         "\xf4\x8f\xbf\xbf",
         "caf\xc3\xa9 \xc2\xa0\xc2\xa9 \xe2\x80\xa7\xe2\x80\xb0 \xe6\x97\xa5 \xf0\x9f\x98\x80 "
         "\xf4\x8f\xbf\xbf"},
        // What is not well-formed UTF-8: each byte escaped on its own, the
        // text after it read afresh.
        {"latin\xe9", "latin\\xe9"},
        {"\x85", "\\x85"},
        {"\xc0\xaf overlong", "\\xc0\\xaf overlong"},
        {"\xe0\x80\xaf overlong", "\\xe0\\x80\\xaf overlong"},
        {"\xed\xa0\x80 surrogate", "\\xed\\xa0\\x80 surrogate"},
        {"\xf4\x90\x80\x80 too high", "\\xf4\\x90\\x80\\x80 too high"},
        {"\xf5\xff", "\\xf5\\xff"},
        {"cut \xe6\x97", "cut \\xe6\\x97"},
        {"\xe6\x97x", "\\xe6\\x97x"},
        {"\xe2\x80\xa8\xc3\xa9", "\\xe2\\x80\\xa8\xc3\xa9"},
        // A backslash is escaped only where an "x" follows it.
        {"C:\\dir\\file", "C:\\dir\\file"},
        {"\\x1b", "\\x5cx1b"},
        {"\\\\x", "\\\\x5cx"},
        {"end\\", "end\\"},
        {"\\\x1b", "\\\\x1b"},
    };
    // The backslash cases keep the output unambiguous. A text that already spells \x1b comes out
    // as \x5cx1b, so it can't be taken for an escaped escape byte. In two backslashes and an x,
    // only the second backslash has the x after it, so the first stays.
    for (const Case& c : cases) {
        StrBuf out;
        // The text put in beforehand shows that EscapeLogText appends to the buffer and does not
        // replace what it holds.
        out.Append("kept ");
        // The length is passed explicitly, so a zero byte within the text reaches the function and
        // doesn't end the text early.
        EscapeLogText(StrPtr(c.text.data(), static_cast<uint32_t>(c.text.size())), &out);
        EXPECT_EQ("kept " + c.logged, std::string(out.Text(), out.Length())) << c.logged;
    }
}

// What a client or a depot server sent, in an entry: the same escapes in a
// log file, on the console and in the event log.
TEST_F(LoggerTest, EveryDestinationEscapesTheSameBytes) {
    // The second user name is split into two literals because "b" is a hex digit: written in one
    // piece, \xa8bob would be read as a longer escape than \xa8.
    struct Case {
        const char* user;
        const char* logged;
    } cases[] = {
        {"ann\xc2\x85root", "ann\\xc2\\x85root"},
        {"ann\xe2\x80\xa8"
         "bob\xe2\x80\xa9",
         "ann\\xe2\\x80\\xa8bob\\xe2\\x80\\xa9"},
        {"\x1b[2J\x0b\x7f", "\\x1b[2J\\x0b\\x7f"},
        {"b\x1b]0;title\x07ob", "b\\x1b]0;title\\x07ob"},
    };
    const std::string pid = std::to_string(getpid());
    // A report is entered under the logger's tag, a service event under the source name given to
    // ReportEvent. Both are followed by the process id in brackets.
    const std::string tagged = "vqftpd[" + pid + "]: ";
    const std::string service = "Vorquill Service[" + pid + "]: ";
    for (const Case& c : cases) {
        Error e;
        e.Set(kLoginFailed) << c.user;
        std::string message = "Login attempt for ";
        message += c.logged;
        message += " failed.";
        std::string entry = "vqftpd error:\n\t";
        entry += message;
        entry += '\n';
        std::string file = dir.Sub("escaped.log");
        // The file name is shared by all cases and the log appends, so the file of the case before
        // has to go first.
        remove(file.c_str());
        Logger toFile, toStdout, toSyslog;
        for (Logger* l : {&toFile, &toStdout, &toSyslog})
            l->SetTag("vqftpd");
        toFile.SetLog(StrPtr(file.c_str()));
        toFile.Report(&e);
        EXPECT_EQ(entry, SysTestDir::Read(file));
        toStdout.SetLog("stdout");
        testing::internal::CaptureStdout();
        toStdout.Report(&e);
        EXPECT_EQ(entry, testing::internal::GetCapturedStdout());
        toSyslog.SetLog("syslog");
        toSyslog.Report(&e);
        // Unlike the file and the console, an event-log entry has no "vqftpd error:" heading. The
        // severity travels in the entry's priority, and only the tag and the message remain in the
        // body.
        EXPECT_EQ(tagged + message, SyslogBody(sink.Next()));
        // A service event's text too.
        toSyslog.ReportEvent(nullptr, "Vorquill Service", StrPtr(c.user));
        EXPECT_EQ(service + c.logged, SyslogBody(sink.Next()));
    }
}

// The logger has no destination set and so writes to standard error, as the Abort test also relies
// on. That makes standard error the place where a stray heading would show.
TEST_F(LoggerTest, AnEmptyErrorReportsNothing) {
    Error e;
    testing::internal::CaptureStderr();
    log.Report(&e);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

// The match is exact in case and length: "Syslog", "STDERR" and "stdout " with its trailing space
// are all taken as file names.
TEST_F(LoggerTest, OnlyExactNamesChooseTheStandardDestinations) {
    struct Case {
        const char* name;
        int destination;
    } cases[] = {
        {"syslog", LOG_TO_EVENTLOG}, {"stdout", LOG_TO_STDOUT}, {"stderr", LOG_TO_STDERR},
        {"Syslog", LOG_TO_FILE},     {"stdout ", LOG_TO_FILE},  {"STDERR", LOG_TO_FILE},
    };
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // The inexact names are relative paths, so SetLog creates files in the current directory.
    // Moving into the test's own directory keeps them out of wherever the tests were started.
    ASSERT_EQ(0, chdir(dir.path.c_str()));
    for (const Case& c : cases) {
        Logger fresh;
        fresh.SetLog(c.name);
        EXPECT_EQ(c.destination, fresh.GetDestination()) << "'" << c.name << "'";
        if (c.destination == LOG_TO_FILE) {
            struct stat st;
            // No report has been written yet, so this also shows that SetLog itself creates the
            // file.
            EXPECT_EQ(0, stat(c.name, &st)) << "'" << c.name << "' is not a file";
        }
    }
    ASSERT_EQ(0, chdir(cwd)); // the directory goes with the test
}

TEST_F(LoggerTest, MissingDirectoriesOfTheLogPathAreCreated) {
    // None of a, b and c exists, so SetLog has to make three levels before it can create the file.
    std::string file = dir.Sub("a/b/c/server.log");
    log.SetLog(StrPtr(file.c_str()));
    EXPECT_EQ(LOG_TO_FILE, log.GetDestination());
    Error e;
    e.Set(kWarn);
    log.Report(&e);
    // The second report shows that the log is appended to: both entries must be in the file.
    log.Report(&e);
    EXPECT_EQ("vqftpd warning:\n\tBe warned.\nvqftpd warning:\n\tBe warned.\n",
              SysTestDir::Read(file));
}

// The number in angle brackets is the syslog facility times eight plus the priority. Daemon is 3,
// so an error is 24 + 3 = 27, a warning 24 + 4 = 28 and an info 24 + 6 = 30; a fatal message is
// sent as an error too. With several messages the worst one decides: kInfo with kWarn gives 28.
TEST_F(LoggerTest, EventLogEntriesCarryThePriorityOfTheirSeverity) {
    log.SetLog("syslog");
    struct Case {
        std::vector<const MessageId*> ids;
        const char* pri; // the daemon facility with the severity's priority
        const char* body;
    } cases[] = {
        {{&kFatal}, "<27>", "Fatal condition."},
        {{&kFailed}, "<27>", "Session for bob failed."},
        {{&kWarn}, "<28>", "Be warned."},
        {{&kInfo}, "<30>", "For your info."},
        {{&kFailed, &kWarn}, "<27>", "Be warned. Session for bob failed."},
        {{&kInfo, &kWarn}, "<28>", "Be warned. For your info."},
        {{&kTwoLines}, "<27>", "first line; second line"},
    };
    std::string pid = std::to_string(getpid());
    for (const Case& c : cases) {
        Error e;
        for (const MessageId* id : c.ids)
            e.Set(*id) << "bob";
        log.Report(&e);
        std::string d = sink.Next();
        EXPECT_EQ(c.pri, SyslogPri(d)) << d;
        EXPECT_EQ("vqftpd[" + pid + "]: " + c.body, SyslogBody(d));
    }
    // Plain text has no severity of its own and goes out with the info priority. Its final line
    // end is dropped.
    log.WriteText("plain text\n");
    std::string d = sink.Next();
    EXPECT_EQ("<30>", SyslogPri(d));
    EXPECT_EQ("vqftpd[" + pid + "]: plain text", SyslogBody(d));
    log.ReportEvent(nullptr, "Vorquill Service", "Starting");
    EXPECT_EQ("Vorquill Service[" + pid + "]: Starting", SyslogBody(sink.Next()));
}

// Lines are joined by a space where the first ends in a full stop, colon or semicolon, and by "; "
// otherwise, so "a list", "first", "second" become "a list; first; second". CR LF counts as one
// line end and a lone CR as another, though EscapeLogText given a CR writes \x0d. Blank lines
// vanish, yet a text made only of them still sends an entry with an empty body.
TEST_F(LoggerTest, AnEventLogEntryIsOneLineWithoutIndents) {
    struct Case {
        const char* text;
        const char* body;
    } cases[] = {
        {"one line\n", "one line"},
        {"\tindented\n", "indented"},
        {"vqftpd error:\n\tSession failed.\n\tWhy it failed.\n",
         "vqftpd error: Session failed. Why it failed."},
        {"a list\n\tfirst\n\tsecond\n", "a list; first; second"},
        {"ends a clause;\nthen more\r\nand more\rlast", "ends a clause; then more; and more; last"},
        {"blank lines\n\n \t\nare dropped  \n", "blank lines; are dropped"},
        {"\n\t\n", ""},
        {"tabs\tinside stay", "tabs\tinside stay"},
    };
    std::string pid = std::to_string(getpid());
    for (const Case& c : cases) {
        // SetLog was never called here: ReportEvent sends to the event log whatever destination
        // the log has.
        log.ReportEvent(nullptr, "vqftpd", c.text);
        EXPECT_EQ("vqftpd[" + pid + "]: " + c.body, SyslogBody(sink.Next())) << c.text;
    }
}

TEST_F(LoggerTest, AnUnreachableEventLogIsSaidOnStandardErrorOncePerLoss) {
    std::string missing = dir.Sub("no-such.sock");
    // Replaces the path set in SetUp by one where no socket exists, so sending fails.
    setenv("VQ_SYSLOG_SOCKET", missing.c_str(), 1);
    log.SetLog("syslog");
    // The service's own events go to the event log whatever the log is: their
    // loss is no loss of the log.
    testing::internal::CaptureStderr();
    // The failure of this event must neither be printed nor use up the one notice, which the first
    // failed report below still has to give.
    log.ReportEvent(nullptr, "Vorquill Service", "Starting");
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    Error e;
    e.Set(kFailed) << "ann";
    testing::internal::CaptureStderr();
    log.Report(&e);
    log.Report(&e);
    // The third failed write in a row, this time through WriteText. It shares the state of the two
    // reports, so the notice isn't repeated.
    log.WriteText("more\n");
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, said.find("vqftpd error:\n\tThe syslog cannot be reached")) << said;
    // The notice names the socket path once, so counting the path counts the notices.
    EXPECT_EQ(1u, Occurrences(said, missing)) << said;
    // The lost report isn't copied to standard error; only the loss is told.
    EXPECT_EQ(std::string::npos, said.find("Session for ann failed.")) << said;

    // Reached again, then lost again: said again.
    setenv("VQ_SYSLOG_SOCKET", sink.path.c_str(), 1);
    testing::internal::CaptureStderr();
    // The same Logger picks up the changed path without a new SetLog. This successful send also
    // ends the loss, so the next failure is announced afresh.
    log.Report(&e);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ("<27>", SyslogPri(sink.Next()));
    setenv("VQ_SYSLOG_SOCKET", missing.c_str(), 1);
    testing::internal::CaptureStderr();
    log.Report(&e);
    log.Report(&e);
    EXPECT_EQ(1u, Occurrences(testing::internal::GetCapturedStderr(), missing));
}

TEST_F(LoggerTest, AnUnopenableLogFileReportsOnThePreviousDestinationThenFallsBack) {
    // A regular file stands where the log path needs a directory, so neither the directory "sub"
    // nor the log in it can be made, whatever rights the tests run with.
    std::string blocker = dir.Sub("plainfile");
    { std::ofstream(blocker) << "x"; }
    std::string file = blocker + "/sub/x.log";
    log.SetLog("stderr");
    testing::internal::CaptureStderr();
    // SetLog itself reports the failure, and does so on the destination in force until now, which
    // is why standard error is captured around it.
    log.SetLog(StrPtr(file.c_str()));
    std::string report = testing::internal::GetCapturedStderr();
    // The destination still reads as standard error, yet the next report does not go there: it is
    // sent to the event log.
    EXPECT_EQ(LOG_TO_STDERR, log.GetDestination());
    EXPECT_EQ(0u, report.find("vqftpd error:\n\t")) << report;
    EXPECT_NE(std::string::npos, report.find(blocker)) << report;

    Error e;
    e.Set(kFailed) << "cat";
    testing::internal::CaptureStderr();
    log.Report(&e);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // The fallback sends two entries, and their order counts: first the report, with its heading
    // kept in the body, then the reason why the file could not be used.
    std::string text = sink.Next();
    EXPECT_EQ("<27>", SyslogPri(text)); // the report's own severity
    EXPECT_NE(std::string::npos, SyslogBody(text).find("vqftpd error: Session for cat failed."));
    std::string failure = sink.Next();
    EXPECT_EQ("<27>", SyslogPri(failure));
    EXPECT_NE(std::string::npos, failure.find(blocker)) << failure;
    // Shows that the fallback sent no more than those two entries.
    EXPECT_TRUE(sink.Empty());
}

TEST_F(LoggerTest, ThreadsReportWithoutInterleavedLines) {
    std::string file = dir.Sub("threads.log");
    log.SetLog(StrPtr(file.c_str()));
    const int threads = 8, reports = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([this, t] {
            for (int i = 0; i < reports; ++i) {
                Error e;
                // Each thread writes 40 copies of its own letter, "a" to "h", so a line mixed from
                // two threads would show two letters.
                e.Set(kFailed) << std::string(40, static_cast<char>('a' + t)).c_str();
                log.Report(&e);
            }
        });
    for (std::thread& th : pool)
        th.join();
    // Read only after all threads are joined, when every report has been written.
    std::istringstream in(SysTestDir::Read(file));
    std::string head, body;
    int count = 0;
    while (std::getline(in, head)) {
        // The assertions stop at the first bad line. Lines are read in pairs of heading and body,
        // so after one mismatch the later pairs would be out of step.
        ASSERT_EQ("vqftpd error:", head);
        ASSERT_TRUE(std::getline(in, body));
        // A tab, 12 characters of "Session for ", 40 letters and 8 of " failed." make 61. The name
        // therefore starts at index 1 + 12 = 13.
        ASSERT_EQ(61u, body.size()) << body;
        ASSERT_EQ(std::string(40, body[13]), body.substr(13, 40)) << body;
        ++count;
    }
    // 8 threads with 200 reports each must leave 1600 entries, so a lost report fails the test as
    // well as a mixed one.
    EXPECT_EQ(threads * reports, count);
}

TEST_F(LoggerTest, ThreadTagChangesOnlyThatThreadsReports) {
    log.SetLog("stderr");
    Error e;
    e.Set(kWarn);
    testing::internal::CaptureStderr();
    // The tag is set on a thread of its own, which leaves the main thread's reports as they were.
    // Joining it before the main thread reports fixes the order of the two entries.
    std::thread([&] {
        Logger::SetThreadTag("vqftpd(autosync)");
        log.Report(&e);
    }).join();
    log.Report(&e);
    EXPECT_EQ("vqftpd(autosync) warning:\n\tBe warned.\nvqftpd warning:\n\tBe warned.\n",
              testing::internal::GetCapturedStderr());
}

TEST_F(LoggerTest, HookReceivesReportsThatAskForIt) {
    // Static variables can be used by the lambda without a capture. They keep their values between
    // runs in one process, so calls is set to zero below.
    static int calls;
    static uint64_t seen;
    calls = 0;
    log.SetHook([](uint64_t arg, const Error*) { ++calls, seen = arg; }, 42);
    log.SetLog("stdout");
    Error e;
    e.Set(kWarn);
    testing::internal::CaptureStdout();
    // Sent without LOG_HOOK, this report must not reach the hook. Only the next one does, which
    // makes one call, with the 42 given to SetHook.
    log.Report(&e, LOG_HEADING);
    log.Report(&e, LOG_HEADING | LOG_HOOK);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, calls);
    EXPECT_EQ(42u, seen);
}

TEST_F(LoggerTest, AbortEndsTheProcessForAWarningOrWorse) {
    Error info;
    info.Set(kInfo);
    log.Abort(&info); // returns
    Error warning;
    warning.Set(kWarn);
    // EXPECT_EXIT runs the call in a child process, so the exit doesn't end the test program. It
    // checks the exit code and matches the text against the child's standard error, where a logger
    // without SetLog writes.
    EXPECT_EXIT(log.Abort(&warning), testing::ExitedWithCode(255), "vqftpd warning:\n\tBe warned.");
}

TEST_F(LoggerTest, ANullTagFallsBackToTheInitialState) {
    // Choosing standard output first makes the reset visible: the null tag puts back both the tag
    // "Error" and standard error as the destination.
    log.SetLog("stdout");
    log.SetTag(nullptr);
    Error e;
    e.Set(kWarn);
    testing::internal::CaptureStderr();
    log.Report(&e);
    EXPECT_EQ("Error warning:\n\tBe warned.\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ(LOG_TO_STDERR, log.GetDestination());
}

// A log rotation moves the file away; Reopen makes it again at its path at
// once, and the reports go there. Other destinations have nothing to make.
TEST_F(LoggerTest, ReopenMakesAMovedLogFileAgainAtItsPath) {
    std::string file = dir.Sub("logs/server.log");
    log.SetLog(StrPtr(file.c_str()));
    Error e;
    e.Set(kWarn);
    log.Report(&e);
    // A rename leaves open descriptors on the moved file, so a logger that kept its file open
    // would go on writing to server.log.1 until told to reopen.
    ASSERT_EQ(0, rename(file.c_str(), (file + ".1").c_str()));
    Error reopened;
    EXPECT_TRUE(log.Reopen(&reopened));
    EXPECT_FALSE(reopened.Test());
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    // The file is there and empty before any new report, so it was Reopen that made it and not the
    // next write.
    EXPECT_EQ(0, st.st_size);
    log.Report(&e);
    EXPECT_EQ("vqftpd warning:\n\tBe warned.\n", SysTestDir::Read(file));
    // Each file holds exactly one entry: the old report stayed in the moved file and the new one
    // went only to the new file.
    EXPECT_EQ("vqftpd warning:\n\tBe warned.\n", SysTestDir::Read(file + ".1"));
    // Its directory gone too: made again.
    ASSERT_EQ(0, rename(dir.Sub("logs").c_str(), dir.Sub("old").c_str()));
    EXPECT_TRUE(log.Reopen(&reopened));
    EXPECT_EQ(0, stat(file.c_str(), &st));
    // A path that cannot be made: the failure says so.
    ASSERT_EQ(0, rename(dir.Sub("logs").c_str(), dir.Sub("older").c_str()));
    // A regular file now takes the place of the "logs" directory, so the directory can't be
    // created again and Reopen has to fail and fill the Error.
    FILE* blocker = fopen(dir.Sub("logs").c_str(), "w");
    ASSERT_NE(nullptr, blocker);
    fclose(blocker);
    EXPECT_FALSE(log.Reopen(&reopened));
    EXPECT_TRUE(reopened.Test());

    // With no file to make, Reopen must succeed and leave the Error empty.
    for (const char* name : {"stderr", "syslog"}) {
        Logger other;
        other.SetLog(name);
        Error none;
        EXPECT_TRUE(other.Reopen(&none)) << name;
        EXPECT_FALSE(none.Test()) << name;
    }
}
