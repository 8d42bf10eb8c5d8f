// Tests of the child-process classes: command lines and their quoting, no
// shell between us and the child, large data both ways, and failures.
#include "support/sys/ChildRunner.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/error/Error.h"

namespace {

// Copies by length, not up to a zero byte, so the random data of the cat test, which holds zero
// bytes, is compared whole.
std::string S(const StrPtr& s) {
    return std::string(s.Text(), s.Length());
}

void Fill(ChildArgs& a, std::initializer_list<const char*> list) {
    for (const char* s : list)
        a.AddArgCStr(s);
}

} // namespace

TEST(ChildRunner, CommandLinesQuoteWhatHoldsBlanks) {
    StrBuf line;
    ChildArgs ab;
    Fill(ab, {"a b", "z"});
    // Only the argument with a blank gets quotes here; "z" stays bare. AppendQuotedArg below
    // differs: it quotes even "x".
    ab.GetCommandLine(line);
    EXPECT_EQ(S(line), "\"a b\" z");

    // A space goes before the argument only when the command already holds text, and an argument
    // that comes with its own quotes is appended unchanged.
    struct {
        const char* before;
        const char* arg;
        const char* after;
    } quoted[] = {{"", "x", "\"x\""},
                  {"cmd", "a b", "cmd \"a b\""},
                  {"cmd", "\"already\"", "cmd \"already\""}};
    for (auto& q : quoted) {
        StrBuf cmd(q.before);
        ChildRunner::AppendQuotedArg(cmd, StrPtr(q.arg));
        EXPECT_EQ(S(cmd), q.after) << q.arg;
    }

    // The program name may hold blanks and is not cut at the first one. In these cases the
    // arguments begin at a word that starts with '-', '+' or '/', so "/usr/bin/my diff" stays one
    // program name while "diff +x /y" gives three parts.
    struct {
        const char* command;
        const char* line;
    } commands[] = {
        {"D:\\Program Files\\tool.exe -u -w", "\"D:\\Program Files\\tool.exe\" \"-u\" \"-w\""},
        {"/usr/bin/my diff", "\"/usr/bin/my diff\""},
        {"diff +x /y", "\"diff\" \"+x\" \"/y\""},
    };
    for (auto& c : commands) {
        StrBuf cmd;
        ChildRunner::AppendQuotedCommand(cmd, StrPtr(c.command));
        EXPECT_EQ(S(cmd), c.line) << c.command;
    }

    ChildArgs split;
    // The two blanks before c count as one separator, "" still yields an empty argument, and
    // quotes inside a word join it: d"e f" becomes "de f".
    ChildRunner::SplitCommandLine(StrPtr("\"a b\"  c \"\" d\"e f\""), split);
    ASSERT_EQ(split.Count(), 4);
    EXPECT_EQ(S(*split.Get(0)), "a b");
    EXPECT_EQ(S(*split.Get(1)), "c");
    EXPECT_EQ(S(*split.Get(2)), "");
    EXPECT_EQ(S(*split.Get(3)), "de f");
}

TEST(ChildRunner, ArgumentsReachTheChildAsTheyStand) {
    // A shell would split, expand or redirect on nearly every part of this text. printf with %s
    // writes its argument back byte for byte, so equal output shows that nothing between us and
    // the child interpreted it.
    const char* tricky = "a;b $(touch /tmp/never) `id` * | > x \"q\" \\";
    ChildRunnerIo io;
    StrBuf out;
    Error e;
    ChildArgs args;
    Fill(args, {"printf", "%s", tricky});
    int code = io.RunArgs(args, StrPtr(), out, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(code, 0);
    EXPECT_EQ(S(out), tricky);
}

TEST(ChildRunner, MovesEightMegabytesThroughCatBothWays) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(111);
    std::string data(8 << 20, '\0');
    for (auto& c : data)
        c = char(rng());
    data.back() = 'x'; // no trailing newline to strip
    ChildRunnerIo io;
    StrBuf out;
    Error e;
    // The data is far larger than a pipe holds, so the runner has to read while it still writes.
    // Writing everything first would hang: cat would block on its full output and stop reading its
    // input.
    int code = io.Run(StrPtr("cat"), StrPtr(data.data(), uint32_t(data.size())), out, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(code, 0);
    ASSERT_EQ(out.Length(), data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(S(out) == data);
}

TEST(ChildRunner, ExitCodesAndOutputRules) {
    // One trailing newline at most is taken off the output: "a\r\n\n" keeps its "\r\n". A failing
    // command that prints nothing yields the text "no error message". The backslashes in the
    // printf case reach printf, which turns them into control characters itself.
    struct {
        const char* cmd;
        const char* input;
        int code;
        const char* output;
    } cases[] = {
        {"false", "", 1, "no error message"},
        {"true", "", 0, ""},
        {"echo hi", "", 0, "hi"},
        {"printf \"a\\r\\n\\n\"", "", 0, "a\r\n"},
        {"sort", "b\na\n", 0, "a\nb"},
    };
    for (auto& c : cases) {
        ChildRunnerIo io;
        StrBuf out;
        Error e;
        EXPECT_EQ(io.Run(StrPtr(c.cmd), StrPtr(c.input), out, &e), c.code) << c.cmd;
        // A non-zero exit code is a result, not an Error; "false" returns 1 and leaves e unset.
        EXPECT_FALSE(e.Test());
        EXPECT_EQ(S(out), c.output) << c.cmd;
    }
}

TEST(ChildRunner, ChildThatStopsReadingCannotKillUs) {
    // "true" exits at once: the write fails (EPIPE, never SIGPIPE) and its
    // message becomes the output.
    std::string data(4 << 20, 'y');
    ChildRunnerIo io;
    StrBuf out;
    Error e;
    int code = io.Run(StrPtr("true"), StrPtr(data.data(), uint32_t(data.size())), out, &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(code, 0);
    // rfind with position 0 tests for a prefix. The system's own error text follows it and is left
    // unchecked.
    EXPECT_EQ(S(out).rfind("write: command: ", 0), 0u) << S(out);
}

TEST(ChildRunner, FailedStartsReportTheCommandLine) {
    ChildRunnerIo io;
    StrBuf out("kept");
    Error e;
    EXPECT_EQ(io.Run(StrPtr("/nonexistent/prog \"x y\""), StrPtr(), out, &e), -1);
    ASSERT_TRUE(e.Test());
    StrBuf text;
    e.Format(text);
    // The message shows the command line with its quoting: the program name bare, the argument
    // with a blank in quotes.
    EXPECT_EQ(S(text).rfind("Execution Failed: /nonexistent/prog \"x y\": ", 0), 0u) << S(text);

    // An Error that has already failed stops the exchange at once.
    EXPECT_EQ(io.Exchange(StrPtr(), out, &e), -1);

    ChildRunner attached;
    Error e2;
    EXPECT_EQ(attached.RunAttached(StrPtr("/nonexistent/prog"), &e2), -1);
    EXPECT_TRUE(e2.Test());
    Error e3;
    // Run attached, the child's exit code is the return value. It has been collected by then, so
    // the WaitForExit below finds nothing more to report and gives 0, not 7 again.
    EXPECT_EQ(attached.RunAttached(StrPtr("sh -c \"exit 7\""), &e3), 7);
    EXPECT_EQ(attached.WaitForExit(), 0);
}

TEST(ChildRunner, PipedChildOwnsOnlyItsStandardDescriptors) {
    // The parent's pipe ends are close-on-exec: the child sees fds 0-2 only.
    ChildRunnerIo io;
    StrBuf out;
    Error e;
    // Such a descriptor would normally be inherited across exec. Its absence from the listing
    // shows that the child loses more than the runner's own pipe ends.
    int extra = open("/dev/null", O_RDONLY); // without close-on-exec
    ASSERT_GE(extra, 3);
    io.Run(StrPtr("ls /proc/self/fd"), StrPtr(), out, &e);
    close(extra);
    EXPECT_FALSE(e.Test());
    // 0, 1, 2 and the directory ls reads.
    EXPECT_EQ(S(out), "0\n1\n2\n3");
}
