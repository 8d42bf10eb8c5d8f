// ChildRunner: posix_spawn with an argument vector, pipes, poll and waitpid.
// SIGPIPE is ignored process-wide once a child is started, so a child that
// stops reading cannot kill this process; children get the default signal
// dispositions and an empty signal mask back.
#include "support/sys/ChildRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "support/error/Error.h"

extern char** environ;

namespace {

// Replaces only the default disposition, so a handler installed by the program stays in place.
// With the signal ignored, writing to a child that has gone fails with EPIPE, which Exchange
// handles as an ordinary error.
void IgnoreSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction now;
        if (sigaction(SIGPIPE, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) &&
            now.sa_handler == SIG_DFL)
            signal(SIGPIPE, SIG_IGN);
    });
}

// Resets the caller's variable to -1, so a repeated call does nothing and cannot close a number
// the system has since reused.
void CloseFd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

bool HasBlank(const StrPtr& s) {
    return memchr(s.Text(), ' ', s.Length()) != nullptr;
}

} // namespace

void ChildArgs::AddArg(const StrPtr& arg) {
    args.AppendNew()->Assign(arg);
}

// CreateChild uses this line for its error text; the child itself receives the argument vector.
void ChildArgs::GetCommandLine(StrBuf& out) const {
    out.Clear();
    for (int i = 0; i < args.Count(); i++) {
        if (i)
            out.Append(" ");
        const StrBuf* a = args.Get(i);
        if (HasBlank(*a)) {
            out.Append("\"");
            out.Append(*a);
            out.Append("\"");
        } else {
            out.Append(*a);
        }
    }
}

// Blocks until a child that is still running ends, so that it is reaped.
ChildRunner::~ChildRunner() {
    WaitForExit();
}

void ChildRunner::AppendQuotedArg(StrBuf& cmd, const StrPtr& arg) {
    if (cmd.Length())
        cmd.Append(" ");
    // An argument that already starts with a quote is taken as quoted and appended unchanged.
    if (arg.Length() && arg[0] == '"') {
        cmd.Append(arg);
        return;
    }
    cmd.Append("\"");
    cmd.Append(arg);
    cmd.Append("\"");
}

// Spaces before the first option belong to the program path, so a path with blanks needs no
// quotes: /opt/my tools/ed -n a b becomes "/opt/my tools/ed" "-n" "a" "b". Once a space followed
// by '-', '+' or '/' is found, each later space splits too. Without such an option the whole
// command becomes one argument.
void ChildRunner::AppendQuotedCommand(StrBuf& cmd, const StrPtr& command) {
    const char* p = command.Text();
    const char* e = p + command.Length();
    const char* start = p;
    bool split = false;
    for (; p < e; p++) {
        if (*p != ' ')
            continue;
        if (!split) {
            if (p + 1 < e && (p[1] == '-' || p[1] == '+' || p[1] == '/'))
                split = true;
            else
                continue;
        }
        AppendQuotedArg(cmd, StrPtr(start, uint32_t(p - start)));
        start = p + 1;
    }
    AppendQuotedArg(cmd, StrPtr(start, uint32_t(e - start)));
}

// Quotes are dropped and only switch whether a space separates, so a "b c"d "" yields three
// arguments: a, b cd and an empty one. inPiece tells that empty argument from a run of spaces,
// which yields none.
void ChildRunner::SplitCommandLine(const StrPtr& cmd, ChildArgs& out) {
    StrBuf piece;
    bool inPiece = false, quoted = false;
    for (uint32_t i = 0; i < cmd.Length(); i++) {
        char c = cmd[i];
        if (c == '"') {
            quoted = !quoted;
            inPiece = true;
        } else if (c == ' ' && !quoted) {
            if (inPiece)
                out.AddArg(piece);
            piece.Clear();
            inPiece = false;
        } else {
            piece.Extend(c);
            piece.EnsureNul();
            inPiece = true;
        }
    }
    if (inPiece)
        out.AddArg(piece);
}

// Starts the child and records its pid. Modes 2 and 3 give it a new session; mode 2 also ignores
// in, out and err. Only one child is tracked, so a second start before WaitForExit replaces the
// pid of the first.
bool ChildRunner::CreateChild(const ChildArgs& args, int mode, int in, int out, int err, Error* e) {
    IgnoreSigpipe();
    StrBuf line;
    args.GetCommandLine(line);
    if (!args.Count()) {
        e->SetOsError("Execution Failed", line, ENOENT);
        return false;
    }
    // The pointers borrow the strings in args, which must stay unchanged until the spawn returns.
    // The vector ends with the null that exec requires.
    std::vector<char*> argv;
    for (int i = 0; i < args.Count(); i++)
        argv.push_back(const_cast<char*>(args.Get(i)->Text()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (mode == 2 || mode == 3)
        flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly or the
    // child would inherit the setting made by IgnoreSigpipe.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    if (mode == 2) {
        // A new session without the standard handles.
        for (int fd = 0; fd < 3; fd++)
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY,
                                             0);
    } else {
        // A negative entry leaves the inherited descriptor in place. The copies lose
        // close-on-exec, so they survive into the program. File actions run in the order they are
        // added, so these must precede the closing of everything from 3 up, which would otherwise
        // take the pipe ends away first.
        int std[3] = {in, out, err};
        for (int fd = 0; fd < 3; fd++)
            if (std[fd] >= 0 && std[fd] != fd)
                posix_spawn_file_actions_adddup2(&actions, std[fd], fd);
    }
    // Only the standard descriptors reach the child, whatever else this
    // process holds open without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = -1;
    // Looks argv[0] up in PATH. The error number is the return value, not errno, hence rc goes to
    // SetOsError.
    int rc = posix_spawnp(&child, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        e->SetOsError("Execution Failed", line, rc);
        return false;
    }
    pid = child;
    return true;
}

bool ChildRunner::CreateChild(const StrPtr& cmd, int mode, int in, int out, int err, Error* e) {
    ChildArgs args;
    SplitCommandLine(cmd, args);
    return CreateChild(args, mode, in, out, err, e);
}

int ChildRunner::RunAttached(const StrPtr& cmd, Error* e) {
    ChildArgs args;
    SplitCommandLine(cmd, args);
    return RunAttachedArgs(args, e);
}

// A result of -1 can mean a failed start or a failed wait; only the failed start sets e.
int ChildRunner::RunAttachedArgs(const ChildArgs& args, Error* e) {
    if (!CreateChild(args, 0, 0, 1, 2, e))
        return -1;
    return WaitForExit();
}

void ChildRunner::StartPiped(const StrPtr& cmd, int flags, int fds[2], Error* e) {
    ChildArgs args;
    SplitCommandLine(cmd, args);
    StartPipedArgs(args, flags, fds, e);
}

// On success fds[0] reads the child's output and fds[1] writes its input, and the caller must
// close both. With OutputToConsole there is no output pipe and fds[0] stays -1. On failure both
// are -1.
void ChildRunner::StartPipedArgs(const ChildArgs& args, int flags, int fds[2], Error* e) {
    fds[0] = fds[1] = -1;
    int input[2], output[2] = {-1, -1};
    if (pipe2(input, O_CLOEXEC) != 0) {
        e->SetOsError("pipe", "");
        return;
    }
    if (!(flags & OutputToConsole) && pipe2(output, O_CLOEXEC) != 0) {
        e->SetOsError("pipe", "");
        close(input[0]);
        close(input[1]);
        return;
    }
    int childOut = (flags & OutputToConsole) ? 1 : output[1];
    // Without either console flag, errors share the output pipe and arrive mixed with the normal
    // output.
    int childErr = (flags & (OutputToConsole | ErrorsToConsole)) ? 2 : output[1];
    bool started = CreateChild(args, (flags & Hidden) ? 1 : 3, input[0], childOut, childErr, e);
    // The parent must drop its copies of the child's ends. While it held output[1], reading would
    // never reach end of file, and while it held input[0], writing to an ended child would not
    // fail.
    close(input[0]);
    if (output[1] >= 0)
        close(output[1]);
    if (!started) {
        close(input[1]);
        if (output[0] >= 0)
            close(output[0]);
        return;
    }
    fds[0] = output[0];
    fds[1] = input[1];
}

// Returns the exit status, or 128 plus the signal number, so a child killed by signal 9 gives 137.
// The status can be fetched once: pid is cleared, and further calls return 0.
int ChildRunner::WaitForExit() {
    if (pid < 0)
        return 0;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    pid = -1;
    if (r < 0)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Closing comes first because a child still reading its input would otherwise wait for more while
// this process waits for it. The base destructor then finds pid at -1 and returns at once.
ChildRunnerIo::~ChildRunnerIo() {
    CloseFds();
    WaitForExit();
}

void ChildRunnerIo::CloseFds() {
    CloseFd(readFd);
    CloseFd(writeFd);
}

int ChildRunnerIo::Run(const StrPtr& cmd, const StrPtr& input, StrBuf& output, Error* e) {
    ChildArgs args;
    SplitCommandLine(cmd, args);
    return RunArgs(args, input, output, e);
}

int ChildRunnerIo::RunArgs(const ChildArgs& args, const StrPtr& input, StrBuf& output, Error* e) {
    // Drops pipe ends left from an earlier run before their variables are overwritten.
    CloseFds();
    int fds[2];
    StartPipedArgs(args, Hidden, fds, e);
    if (e->Test())
        return -1;
    readFd = fds[0];
    writeFd = fds[1];
    return Exchange(input, output, e);
}

// Feeds input and collects output in one poll loop. Writing everything first could deadlock: the
// child blocks on a full output pipe while this process blocks on a full input pipe.
int ChildRunnerIo::Exchange(const StrPtr& input, StrBuf& output, Error* e) {
    if (e->Test())
        return -1;
    output.Clear();
    StrBuf writeFailure;
    uint32_t written = 0;
    if (writeFd >= 0) {
        int fl = fcntl(writeFd, F_GETFL);
        // Writability promises room for some bytes, not for all that remain; a blocking write
        // could stall here while output goes unread.
        fcntl(writeFd, F_SETFL, fl | O_NONBLOCK);
        if (!input.Length())
            CloseFd(writeFd);
    }
    char chunk[65536];
    while (writeFd >= 0 || readFd >= 0) {
        struct pollfd p[2];
        int n = 0, wi = -1, ri = -1;
        if (writeFd >= 0) {
            p[n] = {writeFd, POLLOUT, 0};
            wi = n++;
        }
        if (readFd >= 0) {
            p[n] = {readFd, POLLIN, 0};
            ri = n++;
        }
        if (poll(p, nfds_t(n), -1) < 0) {
            if (errno == EINTR)
                continue;
            e->SetOsError("read", "command");
            CloseFds();
            WaitForExit();
            return -1;
        }
        // Tests for any event, not just POLLOUT, so that an error or hangup also leads to the
        // write that reports it.
        if (wi >= 0 && p[wi].revents) {
            ssize_t w = write(writeFd, input.Text() + written, input.Length() - written);
            if (w > 0) {
                written += uint32_t(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                // A failed write does not set e. Its text is kept aside, the input counts as fully
                // written so the pipe gets closed, and reading goes on to collect what the child
                // still says.
                Error failure;
                failure.SetOsError("write", "command");
                failure.Format(writeFailure, EF_NEWLINE);
                written = input.Length();
            }
            if (written == input.Length())
                CloseFd(writeFd); // the child sees the end of its input
        }
        if (ri >= 0 && p[ri].revents) {
            ssize_t r = read(readFd, chunk, sizeof chunk);
            if (r > 0) {
                output.AppendBytes(chunk, uint32_t(r));
            } else if (r == 0) {
                CloseFd(readFd);
            } else if (errno != EINTR && errno != EAGAIN) {
                e->SetOsError("read", "command");
                CloseFds();
                WaitForExit();
                return -1;
            }
        }
    }
    // The write failure goes in front of the child's own output.
    if (writeFailure.Length()) {
        writeFailure.Append(output);
        output = std::move(writeFailure);
    }
    // Both pipe ends are closed by now, so the child cannot be held up by them during the wait.
    int code = WaitForExit();
    if (code != 0 && !output.Length())
        output.Assign("no error message");
    output.StripNewline();
    return code;
}
