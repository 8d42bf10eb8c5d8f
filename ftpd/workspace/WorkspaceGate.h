// WorkspaceGate: what the sessions of one workspace share. The same FTP user
// may be connected more than once (clients open a second connection for
// transfers); those sessions work on one workspace and one default
// changelist, so their depot command sequences run one at a time (the
// command lock). Once a session has logged in, the command lock holds
// across processes too (the inetd form serves each connection in a process
// of its own; two servers may share a root base): with it comes the lock of
// byte 0 of the workspace's lock file (UploadJournal), on one open file
// description per process, taken by the outermost hold (at a login, by the
// sharing inside it) and let go with it. No wait inside a bounded hold
// outlasts that hold's bound. Every hold proves that the file it locked
// still stands at its name, and otherwise locks the one there (made when
// missing): a lock on a file that lost its name orders nobody. So does each
// depot command run under a hold (BeforeStep): a file removed, moved over
// or moved away while a session is inside its sequence lets another process
// in, so the holder takes the lock of the file at the name before its next
// command, waiting for it as a new hold would. Which uploads are live is
// the journal's business (its locks), not the gate's.
//
// Process-wide state: the registry of gates by workspace name, guarded by
// its own mutex; each gate guards its descriptors and hold depth with the
// command lock. A gate lives while a session holds it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ftpd/depot/VQClient.h"
#include "ftpd/wire/PosixFtpd.h"
#include "support/text/StrBuf.h"

class Error;

class WorkspaceGate : public VQStepGuard {
public:
    // The gate of the named workspace, shared with every session that asked
    // for the same name (compared ignoring ASCII case when nocase is set, as
    // a case-insensitive server would).
    static std::shared_ptr<WorkspaceGate> ForWorkspace(const StrPtr& name, bool nocase);

    WorkspaceGate();
    ~WorkspaceGate() override;
    WorkspaceGate(const WorkspaceGate&) = delete;
    WorkspaceGate& operator=(const WorkspaceGate&) = delete;

    // What a bounded wait counts its time on, and how it lets time pass
    // between two tries; tests give one of their own.
    class Clock {
    public:
        virtual ~Clock() = default;
        virtual std::chrono::steady_clock::time_point Now() = 0;
        virtual void Pause(std::chrono::milliseconds d) = 0;
    };
    // The clock of this gate's bounded waits; nullptr: the system's.
    void SetClock(Clock* c) { clock = c; }

    // Takes the command lock for a sequence of depot commands, waiting at
    // most wait (negative: as long as it takes); the same thread may take
    // it again inside, and then waits no longer than the outermost hold
    // allowed. False when it did not come in time.
    [[nodiscard]] bool Enter(std::chrono::milliseconds wait);
    void Leave();
    // From now on the lock also holds against the processes that open the
    // same lock file (in the state directory stateDir, by its name); the
    // last holder is marked in the uploads file (by its name). Called
    // before any hold, or with the command lock held: then the file's lock
    // is taken at once, waiting no longer than the hold allowed. False when
    // it did not come in time: the lock then holds in this process only, as
    // before the call. Nothing changes when the file cannot be opened (then
    // e says why). Once shared, the same file serves every later call and
    // hold while it keeps its name, and the one at the name after.
    [[nodiscard]] bool ShareAcrossProcesses(const StrPtr& stateDir, const StrPtr& locksName,
                                            const StrPtr& uploadsName, Error* e);
    // Counts the times the command lock went to another thread, or came
    // from another process, than the one that held it last, so that a
    // session can tell whether another session ran depot commands on the
    // workspace since it last looked.
    uint64_t Handovers() const { return handovers; }
    // Before a depot command of a session: when the calling thread holds the
    // gate and the lock file it locked lost its name, takes the lock of the
    // one at the name, waiting as long as the outermost hold was allowed to
    // wait when it began (the command then runs ordered with the others).
    // False, with e set, when it did not come in time: the command must not
    // run, nor any other of the outermost hold. True at once for a thread
    // that holds no hold.
    [[nodiscard]] bool BeforeStep(Error* e) override;

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    TimePoint Now() const { return clock ? clock->Now() : std::chrono::steady_clock::now(); }
    // Between two tries of a bounded wait: pauses, false once the deadline
    // has come.
    bool PauseUntil(TimePoint deadline, int* retryMs);
    // Takes the command lock, waiting until the deadline when bounded.
    bool LockCommands(bool bounded, TimePoint deadline);
    // With the command lock held: takes the journal's lock, waiting until
    // the deadline (not bounded: as long as it takes).
    [[nodiscard]] bool LockFile(bool bounded, TimePoint deadline);
    void UnlockFile();
    Clock* clock = nullptr;
    std::recursive_timed_mutex commands;
    // Guarded by the command lock.
    std::thread::id lastHolder;
    uint64_t handovers = 0;
    int depth = 0;
    // The outermost hold's bound, which every hold inside it keeps to.
    bool holdBounded = false;
    TimePoint holdDeadline;
    std::chrono::milliseconds holdWait{0};
    // The outermost hold lost its order across processes midway (BeforeStep).
    bool holdCut = false;
    int lockFd = -1;
    // What it is, so that one stat tells whether it stands at its name.
    FtpFileId lockId;
    // The uploads file, whose first block holds the last holder's mark.
    int markFd = -1;
    StrBuf lockPath;
    StrBuf lockName;
    StrBuf markDir;
    StrBuf markName;
    StrBuf markPath;
    FtpFileId markId;
    bool fileLocked = false;
    // Who held the file's lock last, as written in the uploads file's first
    // block: this gate's own mark when it was this process.
    unsigned char mark[16] = {};
    bool markedLast = false;
};

// One session's hold on its workspace gate: the command lock for the
// lifetime of the object, nothing when the session has no gate yet.
class WorkspaceHold {
public:
    explicit WorkspaceHold(WorkspaceGate* gate)
        : WorkspaceHold(gate, std::chrono::milliseconds(-1)) {}
    // Waits at most wait for the lock; Held() tells whether it came (true
    // also without a gate, which orders nothing).
    WorkspaceHold(WorkspaceGate* gate, std::chrono::milliseconds wait) : gate(gate) {
        if (gate && !gate->Enter(wait)) {
            this->gate = nullptr;
            held = false;
        }
    }
    [[nodiscard]] bool Held() const { return held; }
    ~WorkspaceHold() {
        if (gate)
            gate->Leave();
    }
    WorkspaceHold(const WorkspaceHold&) = delete;
    WorkspaceHold& operator=(const WorkspaceHold&) = delete;

private:
    WorkspaceGate* gate;
    bool held = true;
};
