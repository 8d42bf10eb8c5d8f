// Tests of the interrupt clean-up list and the console echo switch, the
// interrupt itself across a real process.
#include "support/sys/InterruptCleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// POSIX leaves the declaration of environ to the program.
extern char** environ;

namespace {

// Filled by Record and shared by the tests in this file, so each clears it before the run it
// checks.
std::vector<std::string> calls;

// The argument must be a zero-terminated text that lives as long as its entry in the list; the
// tests pass static arrays for that reason.
void Record(void* argument) {
    calls.push_back(static_cast<const char*>(argument));
}

// mkdtemp creates the directory and writes the final name over the X's in place, so the returned
// string is the real path. The caller removes the directory.
std::string TempDir() {
    std::string tmpl = ::testing::TempDir() + "interruptXXXXXX";
    char* made = mkdtemp(&tmpl[0]);
    EXPECT_NE(made, nullptr);
    return tmpl;
}

} // namespace

TEST(InterruptCleanup, RunsNewestFirstAndRemovesTheFirstMatch) {
    static char a[] = "a", b[] = "b";
    calls.clear();
    InterruptCleanup::Add(Record, a);
    InterruptCleanup::Add(Record, b);
    InterruptCleanup::Add(Record, a);
    // Running the clean-ups does not empty the list: the second run below gets its entries from
    // these same three calls of Add.
    InterruptCleanup::RunCleanups();
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "a"}));

    calls.clear();
    // The entries were a, b, a. Dropping the newest leaves a, b, which run as b, a; dropping the
    // oldest would have given a, b instead.
    InterruptCleanup::Remove(a); // the newest entry with a
    InterruptCleanup::RunCleanups();
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "a"}));

    // The list belongs to the whole process, so the test has to leave it empty for those that
    // follow.
    InterruptCleanup::Remove(a);
    InterruptCleanup::Remove(b);
    InterruptCleanup::Remove(b); // nothing left to remove
    calls.clear();
    InterruptCleanup::RunCleanups();
    EXPECT_TRUE(calls.empty());
}

TEST(InterruptCleanup, DisabledListRegistersNothing) {
    static char a[] = "a";
    calls.clear();
    InterruptCleanup::SetDisabled(true);
    InterruptCleanup::Add(Record, a);
    // Enabled again before the run, so an empty result means that Add dropped the entry, not that
    // the run was held back.
    InterruptCleanup::SetDisabled(false);
    InterruptCleanup::RunCleanups();
    EXPECT_TRUE(calls.empty());
}

// A child process with a temporary file and echo off on a terminal of its
// own gets SIGINT: unless the list is disabled the file is removed and echo
// comes back with a newline; it always exits with -1.
TEST(InterruptCleanup, InterruptRunsTheCleanupsAndEndsTheProcess) {
    // The field removed also stands for the echo state expected at the end; tail is what the child
    // writes after "ready\n".
    struct {
        bool disabled;
        bool removed;
        const char* tail;
    } cases[] = {{false, true, "\n"}, {true, false, ""}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.disabled ? "disabled" : "enabled");
        std::string dir = TempDir();
        std::string file = dir + "/t1.tmp";

        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // ptsname may return a static buffer that a later call overwrites, so the path is copied
        // at once.
        std::string slavePath = ptsname(master);
        // This descriptor stays open until the end so that the terminal's mode can be read before
        // and after the child's death. O_NOCTTY keeps it from becoming our controlling terminal.
        int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        termios mode;
        ASSERT_EQ(tcgetattr(slave, &mode), 0);
        // Echo is switched on explicitly, so finding it off later can only be the child's doing.
        mode.c_lflag |= ECHO;
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);

        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> env;
        for (char** e = environ; *e; e++)
            env.push_back(*e);
        env.push_back("VQ_INTERRUPT_FILE=" + file);
        env.push_back("VQ_INTERRUPT_TTY=" + slavePath);
        if (c.disabled)
            env.push_back("VQ_INTERRUPT_DISABLED=1");
        // The pointers are taken only once env is complete; a later push_back could move the
        // strings and leave them dangling.
        std::vector<char*> envp;
        for (auto& s : env)
            envp.push_back(&s[0]);
        envp.push_back(nullptr);
        // This starts the test binary again. The startAsChild object in InterruptChild.cc sees
        // VQ_INTERRUPT_FILE during static initialisation and never returns, so no tests run in the
        // child.
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        pid_t pid;
        ASSERT_EQ(posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        // With our copy of the write end open, the read loop after the signal would never see end
        // of file.
        close(out[1]);

        std::string got;
        char buf[64];
        // The child says "ready" only after the file exists, its clean-up is registered and echo
        // is off, so the signal cannot come too early. A read of 0 means that it exited before
        // that point.
        while (got.find("ready\n") == std::string::npos) {
            ssize_t n = read(out[0], buf, sizeof buf);
            ASSERT_GT(n, 0) << got;
            got.append(buf, n);
        }
        struct stat st;
        EXPECT_EQ(stat(file.c_str(), &st), 0);
        ASSERT_EQ(tcgetattr(slave, &mode), 0);
        EXPECT_FALSE(mode.c_lflag & ECHO);

        ASSERT_EQ(kill(pid, SIGINT), 0);
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            got.append(buf, n);
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // An exit status keeps only the low eight bits, so -1 arrives as 255.
        EXPECT_EQ(WEXITSTATUS(status), 255);
        EXPECT_EQ(got, std::string("ready\n") + c.tail);
        EXPECT_EQ(stat(file.c_str(), &st) != 0, c.removed);
        ASSERT_EQ(tcgetattr(slave, &mode), 0);
        EXPECT_EQ(bool(mode.c_lflag & ECHO), c.removed);
        close(slave);
        close(master);
        // This matters in the disabled case, where the file is still there and rmdir would fail on
        // a directory that is not empty.
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
}

// A forked copy of this process shares the wake-up pipe but must not wake
// this process's clean-ups: it gets the default action and dies of the signal.
TEST(InterruptCleanup, ForkedChildDoesNotWakeItsParent) {
    static char mark[] = "parent";
    InterruptCleanup::CatchInterrupts();
    for (int sig : {SIGINT, SIGTERM}) {
        calls.clear();
        InterruptCleanup::Add(Record, mark);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The copy must never return into the test framework, so it waits here until the signal
        // ends it.
        if (pid == 0) {
            for (;;)
                pause();
        }
        // No handshake is needed: the child inherits the signal handlers at fork, so the signal
        // may arrive before it reaches pause.
        ASSERT_EQ(kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
        // Takes the entry out again so that the next round, and later tests, do not start with a
        // leftover one.
        InterruptCleanup::Remove(mark);
        EXPECT_TRUE(calls.empty());
    }
}
