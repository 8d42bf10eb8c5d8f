// ChildArgs, ChildRunner, ChildRunnerIo: start another program, attached to
// the console (editors, diff and merge tools) or with pipes to and from it
// (single sign-on and zero-sync commands, the command-pipe endpoint, parallel
// transfer peers).
//
// No shell is ever involved: a child runs from an argument vector passed as
// it stands. A command line (a configured command such as VQDIFF) is split
// into that vector by its blanks and double quotes, nothing else, so a file
// name can never become a command.
#pragma once

#include <sys/types.h>

#include "support/text/StrBuf.h"
#include "support/text/VarArray.h"

class Error;

class ChildArgs {
public:
    void AddArg(const StrPtr& arg);
    void AddArgCStr(const char* arg) { AddArg(StrPtr(arg)); }
    int Count() const { return args.Count(); }
    const StrBuf* Get(int i) const { return args.Get(i); }
    // The arguments joined by single blanks; one that holds a blank is
    // wrapped in double quotes (nothing inside is escaped).
    void GetCommandLine(StrBuf& out) const;

private:
    StrBufArray args;
};

class ChildRunner {
public:
    // Flags of StartPiped.
    enum { Hidden = 2, OutputToConsole = 4, ErrorsToConsole = 8 };

    ChildRunner() = default;
    ChildRunner(const ChildRunner&) = delete;
    ChildRunner& operator=(const ChildRunner&) = delete;
    // Waits for a child still running.
    virtual ~ChildRunner();

    // Appends a blank unless cmd is empty, then arg in double quotes unless
    // it already starts with '"'.
    static void AppendQuotedArg(StrBuf& cmd, const StrPtr& arg);
    // Splits a configured command into pieces, each appended as
    // AppendQuotedArg does: the first piece runs to the first blank followed
    // by '-', '+' or '/'; from there every blank ends a piece.
    static void AppendQuotedCommand(StrBuf& cmd, const StrPtr& command);
    // The argument vector of a command line: blanks separate, double quotes
    // group (and are dropped).
    static void SplitCommandLine(const StrPtr& cmd, ChildArgs& out);

    // Starts the child (modes 0-3: shares the console; hidden; new session
    // without the standard handles; detached) with the given standard
    // descriptors. False and "Execution Failed: <command line>: ..." on failure.
    bool CreateChild(const ChildArgs& args, int mode, int in, int out, int err, Error* e);
    bool CreateChild(const StrPtr& cmd, int mode, int in, int out, int err, Error* e);
    // Runs the child on the console's own descriptors and waits: its exit
    // code, or -1 when it could not start.
    int RunAttached(const StrPtr& cmd, Error* e);
    int RunAttachedArgs(const ChildArgs& args, Error* e);
    // Starts the child with pipes; fds[0] reads its output (-1 with
    // OutputToConsole), fds[1] writes its input. Both -1 on failure.
    void StartPiped(const StrPtr& cmd, int flags, int fds[2], Error* e);
    void StartPipedArgs(const ChildArgs& args, int flags, int fds[2], Error* e);
    // Waits for the child: its exit code (128 + the signal for one killed by
    // a signal), -1 when the wait fails, 0 when there is no child.
    int WaitForExit();

    pid_t Pid() const { return pid; }

private:
    pid_t pid = -1;
};

class ChildRunnerIo : public ChildRunner {
public:
    ~ChildRunnerIo() override;

    // Starts the child with pipes (hidden) and exchanges data with it.
    int Run(const StrPtr& cmd, const StrPtr& input, StrBuf& output, Error* e);
    int RunArgs(const ChildArgs& args, const StrPtr& input, StrBuf& output, Error* e);
    // Writes input to the child while reading its output (so a child that
    // answers while it reads cannot block it), then waits. A failed write
    // puts its message at the front of output; a failed read answers -1. An
    // exit code other than 0 with no output gives "no error message"; one
    // trailing newline is removed.
    int Exchange(const StrPtr& input, StrBuf& output, Error* e);

private:
    void CloseFds();
    int readFd = -1;
    int writeFd = -1;
};
