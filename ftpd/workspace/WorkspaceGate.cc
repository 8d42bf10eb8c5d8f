// The registry of workspace gates and their command locks across processes.
#include "ftpd/workspace/WorkspaceGate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "ftpd/wire/PosixFtpd.h"
#include "ftpd/workspace/MsgFileMgr.h"
#include "ftpd/workspace/UploadJournal.h"
#include "support/error/Error.h"
#include "support/files/PosixFs.h"

namespace {

std::mutex registryLock;
std::map<std::string, std::weak_ptr<WorkspaceGate>>& Registry() {
    static auto* gates = new std::map<std::string, std::weak_ptr<WorkspaceGate>>();
    return *gates;
}

std::string Key(const StrPtr& name, bool nocase) {
    std::string key(name.Text(), name.Length());
    if (nocase)
        for (char& c : key)
            c = static_cast<char>(StrPtr::Fold(static_cast<unsigned char>(c)));
    return key;
}

// Where the last holder's mark lies in the journal's first block.
constexpr long long MarkAt = 8;
// The waits between two tries of the journal's lock while a bounded wait
// runs (the kernel has no bounded wait for it).
constexpr int FirstRetryMs = 1;
constexpr int LastRetryMs = 25;
// The lock files opened again within one hold when each lost its name as
// soon as it was locked; past that, the hold orders this process alone.
constexpr int MostReopens = 4;

} // namespace

WorkspaceGate::WorkspaceGate() {
    for (size_t i = 0; i < sizeof mark; i += 4) {
        uint32_t r = PosixFs::Random32();
        memcpy(mark + i, &r, 4);
    }
}

WorkspaceGate::~WorkspaceGate() {
    FtpSysClose(lockFd);
    FtpSysClose(markFd);
}

bool WorkspaceGate::Enter(std::chrono::milliseconds wait) {
    bool bounded = wait.count() >= 0;
    TimePoint deadline = bounded ? Now() + wait : TimePoint();
    if (!LockCommands(bounded, deadline))
        return false;
    if (depth == 0) {
        holdBounded = bounded;
        holdDeadline = deadline;
        holdWait = wait;
        holdCut = false;
    } else if (holdBounded) {
        // A hold inside another one waits no longer than the outer allowed.
        deadline = bounded ? std::min(deadline, holdDeadline) : holdDeadline;
        bounded = true;
    }
    depth++;
    if (lockName.Length() && !fileLocked && !LockFile(bounded, deadline)) {
        depth--;
        commands.unlock();
        return false;
    }
    std::thread::id self = std::this_thread::get_id();
    if (self != lastHolder) {
        lastHolder = self;
        ++handovers;
    }
    return true;
}

void WorkspaceGate::Leave() {
    if (--depth == 0 && fileLocked)
        UnlockFile();
    commands.unlock();
}

bool WorkspaceGate::PauseUntil(TimePoint deadline, int* retryMs) {
    const TimePoint now = Now();
    if (now >= deadline)
        return false;
    const auto pause = std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now),
                                std::chrono::milliseconds(*retryMs));
    if (clock)
        clock->Pause(pause);
    else
        std::this_thread::sleep_for(pause);
    *retryMs = std::min(*retryMs * 2, LastRetryMs);
    return true;
}

bool WorkspaceGate::LockCommands(bool bounded, TimePoint deadline) {
    if (!bounded) {
        commands.lock();
        return true;
    }
    if (!clock)
        return commands.try_lock_until(deadline);
    int retryMs = FirstRetryMs;
    while (!commands.try_lock())
        if (!PauseUntil(deadline, &retryMs))
            return false;
    return true;
}

bool WorkspaceGate::LockFile(bool bounded, TimePoint deadline) {
    int retryMs = FirstRetryMs;
    for (int reopens = 0;;) {
        if (lockFd < 0) {
            Error unopened;
            if (reopens++ < MostReopens)
                lockFd = UploadJournal::OpenStateFile(markDir, lockName, &lockId, &unopened);
            // Without a lock file the hold orders this process alone, as
            // before the login; the uploads are refused for it.
            if (lockFd < 0)
                return true;
        }
        FtpRangeLock how = bounded ? FtpRangeLock::TryExclusive : FtpRangeLock::WaitExclusive;
        if (FtpSysLockRange(lockFd, UploadJournal::LockStart, UploadJournal::LockLength, how) ==
            0) {
            // Taken, and proved to be on the file the others lock: one that
            // lost its name (removed, moved over, its directory moved)
            // orders nobody, so the one at the name is opened and locked.
            if (UploadJournal::StandsAt(lockPath, lockId) != 0)
                break;
            (void)FtpSysLockRange(lockFd, UploadJournal::LockStart, UploadJournal::LockLength,
                                  FtpRangeLock::Unlock);
            FtpSysClose(lockFd);
            lockFd = -1;
            continue;
        }
        if (errno != EAGAIN && errno != EACCES) {
            // A lock the system refuses orders nothing more than this
            // process's sessions: they go on, as before the login.
            return true;
        }
        if (!PauseUntil(deadline, &retryMs))
            return false;
    }
    fileLocked = true;
    // Another process held it since: what this process knew of the
    // workspace may have changed. Read from the file, never through a
    // mapping: a file that others can cut short would end the process.
    // (A mark that cannot be read, or a file that lost its name, counts as
    // another's: the safe side.)
    unsigned char last[sizeof mark] = {};
    if (markFd >= 0 && UploadJournal::StandsAt(markPath, markId) != 1) {
        // Removed, moved over or moved away: the one at the name is what
        // the others mark.
        FtpSysClose(markFd);
        Error noMark;
        markFd = UploadJournal::OpenStateFile(markDir, markName, &markId, &noMark);
    }
    bool read = markFd >= 0 &&
                FtpSysReadAt(markFd, last, sizeof last, MarkAt) == static_cast<long>(sizeof last);
    markedLast = read && memcmp(last, mark, sizeof mark) == 0;
    if (!markedLast) {
        ++handovers;
        lastHolder = std::thread::id();
    }
    return true;
}

bool WorkspaceGate::BeforeStep(Error* e) {
    // Only the thread that holds the gate has a sequence to order; the
    // command lock is its own to take again.
    if (!commands.try_lock())
        return true;
    bool ordered = true;
    if (depth > 0 && holdCut) {
        // Its order lost for good: no more of the sequence runs.
        e->Set(MsgFileMgr::WorkspaceTakenMidway) << lockPath;
        ordered = false;
    } else if (depth > 0 && fileLocked && lockFd >= 0 &&
               UploadJournal::StandsAt(lockPath, lockId) == 0) {
        // Another process may have come in on the file at the name: the
        // lock of the lost one goes (it orders nobody), and the next
        // command waits for the one that does, as a new hold would.
        (void)FtpSysLockRange(lockFd, UploadJournal::LockStart, UploadJournal::LockLength,
                              FtpRangeLock::Unlock);
        FtpSysClose(lockFd);
        lockFd = -1;
        fileLocked = false;
        const TimePoint deadline = holdBounded ? Now() + holdWait : TimePoint();
        if (!LockFile(holdBounded, deadline)) {
            e->Set(MsgFileMgr::WorkspaceTakenMidway) << lockPath;
            ordered = false;
            holdCut = true;
        }
    }
    commands.unlock();
    return ordered;
}

void WorkspaceGate::UnlockFile() {
    if (!markedLast && markFd >= 0) {
        markedLast =
            FtpSysWriteAt(markFd, mark, sizeof mark, MarkAt) == static_cast<long>(sizeof mark);
    }
    (void)FtpSysLockRange(lockFd, UploadJournal::LockStart, UploadJournal::LockLength,
                          FtpRangeLock::Unlock);
    fileLocked = false;
}

bool WorkspaceGate::ShareAcrossProcesses(const StrPtr& stateDir, const StrPtr& locksName,
                                         const StrPtr& uploadsName, Error* e) {
    StrBuf path(stateDir);
    path.Extend('/');
    path.Append(locksName);
    // The lock file is never replaced by the server: the one held serves
    // while it keeps its name.
    if (lockFd >= 0 && lockPath == path && UploadJournal::StandsAt(path, lockId) == 1)
        return true;
    FtpFileId id;
    int fd = UploadJournal::OpenStateFile(stateDir, locksName, &id, e);
    if (fd < 0)
        return true;
    Error noMark;
    FtpFileId marksId;
    int marks = UploadJournal::OpenStateFile(stateDir, uploadsName, &marksId, &noMark);
    if (fileLocked)
        UnlockFile();
    FtpSysClose(lockFd);
    FtpSysClose(markFd);
    lockFd = fd;
    lockId = id;
    markFd = marks;
    markId = marksId;
    lockPath.Assign(path);
    lockName.Assign(locksName);
    markDir.Assign(stateDir);
    markName.Assign(uploadsName);
    markPath.Assign(stateDir);
    markPath.Extend('/');
    markPath.Append(uploadsName);
    markedLast = false;
    // Inside a hold the file's lock comes with the sharing, within the
    // hold's bound: what the hold goes on to do is ordered with the other
    // processes' holds, and no hold inside it waits for the file.
    if (depth > 0 && !LockFile(holdBounded, holdDeadline)) {
        FtpSysClose(lockFd);
        FtpSysClose(markFd);
        lockFd = -1;
        markFd = -1;
        lockPath.Clear();
        lockName.Clear();
        return false;
    }
    return true;
}

std::shared_ptr<WorkspaceGate> WorkspaceGate::ForWorkspace(const StrPtr& name, bool nocase) {
    std::lock_guard<std::mutex> guard(registryLock);
    auto& gates = Registry();
    for (auto it = gates.begin(); it != gates.end();)
        it = it->second.expired() ? gates.erase(it) : std::next(it);
    std::weak_ptr<WorkspaceGate>& slot = gates[Key(name, nocase)];
    std::shared_ptr<WorkspaceGate> gate = slot.lock();
    if (!gate) {
        gate = std::make_shared<WorkspaceGate>();
        slot = gate;
    }
    return gate;
}
