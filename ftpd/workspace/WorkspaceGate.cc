// The registry of workspace gates, their upload tables and their command
// locks across processes.
#include "ftpd/workspace/WorkspaceGate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "ftpd/wire/PosixFtpd.h"
#include "ftpd/workspace/UploadJournal.h"
#include "support/error/Error.h"
#include "support/files/FilesJoin.h"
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

} // namespace

WorkspaceGate::WorkspaceGate() {
    for (size_t i = 0; i < sizeof mark; i += 4) {
        uint32_t r = PosixFs::Random32();
        memcpy(mark + i, &r, 4);
    }
}

WorkspaceGate::~WorkspaceGate() {
    FtpSysClose(lockFd);
}

bool WorkspaceGate::Enter(std::chrono::milliseconds wait) {
    bool bounded = wait.count() >= 0;
    TimePoint deadline = bounded ? Now() + wait : TimePoint();
    if (!LockCommands(bounded, deadline))
        return false;
    if (depth == 0) {
        holdBounded = bounded;
        holdDeadline = deadline;
    } else if (holdBounded) {
        // A hold inside another one waits no longer than the outer allowed.
        deadline = bounded ? std::min(deadline, holdDeadline) : holdDeadline;
        bounded = true;
    }
    depth++;
    if (lockFd >= 0 && !fileLocked && !LockFile(bounded, deadline)) {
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
    for (;;) {
        FtpRangeLock how = bounded ? FtpRangeLock::TryExclusive : FtpRangeLock::WaitExclusive;
        if (FtpSysLockRange(lockFd, UploadJournal::LockStart, UploadJournal::LockLength, how) == 0)
            break;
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
    unsigned char last[sizeof mark] = {};
    bool read = FtpSysReadAt(lockFd, last, sizeof last, MarkAt) == static_cast<long>(sizeof last);
    markedLast = read && memcmp(last, mark, sizeof mark) == 0;
    if (!markedLast) {
        ++handovers;
        lastHolder = std::thread::id();
    }
    return true;
}

void WorkspaceGate::UnlockFile() {
    if (!markedLast) {
        markedLast =
            FtpSysWriteAt(lockFd, mark, sizeof mark, MarkAt) == static_cast<long>(sizeof mark);
    }
    (void)FtpSysLockRange(lockFd, UploadJournal::LockStart, UploadJournal::LockLength,
                          FtpRangeLock::Unlock);
    fileLocked = false;
}

bool WorkspaceGate::ShareAcrossProcesses(const StrPtr& journalPath, Error* e) {
    // The same file still at the path (one removed or replaced is followed).
    FtpFileId locked;
    FtpFileId atPath;
    if (lockFd >= 0 && lockPath == journalPath && FtpSysFileIdOf(lockFd, &locked) &&
        FtpSysFileIdAt(journalPath.Text(), &atPath) && locked.SameFile(atPath))
        return true;
    int fd = FtpSysOpenOwnFile(journalPath.Text());
    if (fd < 0) {
        FilesJoin::OsError(e, "open", journalPath);
        return true;
    }
    if (fileLocked)
        UnlockFile();
    FtpSysClose(lockFd);
    lockFd = fd;
    lockPath.Assign(journalPath);
    markedLast = false;
    // Inside a hold the journal's lock comes with the sharing, within the
    // hold's bound: what the hold goes on to do is ordered with the other
    // processes' holds, and no hold inside it waits for the file.
    if (depth > 0 && !LockFile(holdBounded, holdDeadline)) {
        FtpSysClose(lockFd);
        lockFd = -1;
        lockPath.Clear();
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

bool WorkspaceGate::ReceivedByOther(const std::string& path, const void* session) const {
    return std::any_of(uploads.begin(), uploads.end(),
                       [&](const Upload& u) { return u.path == path && u.session != session; });
}

bool WorkspaceGate::BeginUpload(const StrPtr& path, const void* session) {
    std::lock_guard<std::mutex> guard(uploadsLock);
    std::string key(path.Text(), path.Length());
    if (ReceivedByOther(key, session))
        return false;
    uploads.push_back({key, session});
    return true;
}

void WorkspaceGate::EndUpload(const StrPtr& path, const void* session) {
    std::lock_guard<std::mutex> guard(uploadsLock);
    std::string key(path.Text(), path.Length());
    auto it = std::find_if(uploads.begin(), uploads.end(),
                           [&](const Upload& u) { return u.path == key && u.session == session; });
    if (it != uploads.end())
        uploads.erase(it);
}

void WorkspaceGate::EndAllUploads(const void* session) {
    std::lock_guard<std::mutex> guard(uploadsLock);
    uploads.erase(std::remove_if(uploads.begin(), uploads.end(),
                                 [&](const Upload& u) { return u.session == session; }),
                  uploads.end());
}

bool WorkspaceGate::UploadByOther(const StrPtr& path, const void* session) {
    std::lock_guard<std::mutex> guard(uploadsLock);
    return ReceivedByOther(std::string(path.Text(), path.Length()), session);
}

bool WorkspaceGate::UploadByOtherBelow(const StrPtr& dir, const void* session) {
    std::lock_guard<std::mutex> guard(uploadsLock);
    std::string prefix(dir.Text(), dir.Length());
    if (prefix.empty() || prefix.back() != '/')
        prefix += '/';
    return std::any_of(uploads.begin(), uploads.end(), [&](const Upload& u) {
        return u.session != session && u.path.compare(0, prefix.size(), prefix) == 0;
    });
}

bool WorkspaceGate::AnyUploadByOther(const void* session) {
    std::lock_guard<std::mutex> guard(uploadsLock);
    for (const Upload& u : uploads)
        if (u.session != session)
            return true;
    return false;
}
