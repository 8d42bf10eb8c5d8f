// WorkspaceGate: what the sessions of one workspace share. The same FTP user
// may be connected more than once (clients open a second connection for
// transfers); those sessions work on one workspace and one default
// changelist, so their depot command sequences run one at a time (the
// command lock) and a submit of one session leaves out the files whose
// upload another session is still receiving.
//
// Process-wide state: the registry of gates by workspace name, guarded by
// its own mutex; each gate guards its upload table with another. A gate
// lives while a session holds it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/text/StrBuf.h"

class WorkspaceGate {
public:
    // The gate of the named workspace, shared with every session that asked
    // for the same name (compared ignoring ASCII case when nocase is set, as
    // a case-insensitive server would).
    static std::shared_ptr<WorkspaceGate> ForWorkspace(const StrPtr& name, bool nocase);

    WorkspaceGate() = default;
    WorkspaceGate(const WorkspaceGate&) = delete;
    WorkspaceGate& operator=(const WorkspaceGate&) = delete;

    // Held by a session for each sequence of depot commands; the same
    // thread may take it again inside.
    std::recursive_timed_mutex& CommandLock() { return commands; }
    // With the command lock held: notes the thread that took it. Handovers
    // counts the times it went to another thread than the one that held it
    // last, so that a session can tell whether another session ran depot
    // commands on the workspace since it last looked.
    void NoteHolder() {
        std::thread::id self = std::this_thread::get_id();
        if (self != lastHolder) {
            lastHolder = self;
            ++handovers;
        }
    }
    uint64_t Handovers() const { return handovers; }

    // Uploads in progress, by local path (exact bytes) and session token.
    // Begin answers false when another session is receiving that path.
    [[nodiscard]] bool BeginUpload(const StrPtr& path, const void* session);
    void EndUpload(const StrPtr& path, const void* session);
    void EndAllUploads(const void* session);
    [[nodiscard]] bool UploadByOther(const StrPtr& path, const void* session);
    // True when another session than session receives a file below the
    // directory dir.
    [[nodiscard]] bool UploadByOtherBelow(const StrPtr& dir, const void* session);
    [[nodiscard]] bool AnyUploadByOther(const void* session);

private:
    struct Upload {
        std::string path;
        const void* session;
    };
    // With uploadsLock held: another session than session receives path.
    bool ReceivedByOther(const std::string& path, const void* session) const;
    std::recursive_timed_mutex commands;
    // Guarded by the command lock.
    std::thread::id lastHolder;
    uint64_t handovers = 0;
    std::mutex uploadsLock;
    std::vector<Upload> uploads;
};

// One session's hold on its workspace gate: the command lock for the
// lifetime of the object, nothing when the session has no gate yet.
class WorkspaceHold {
public:
    explicit WorkspaceHold(WorkspaceGate* gate) : gate(gate) {
        if (gate) {
            gate->CommandLock().lock();
            gate->NoteHolder();
        }
    }
    // Waits at most wait for the lock; Held() tells whether it came (true
    // also without a gate, which orders nothing).
    WorkspaceHold(WorkspaceGate* gate, std::chrono::milliseconds wait) : gate(gate) {
        if (gate && !gate->CommandLock().try_lock_for(wait)) {
            this->gate = nullptr;
            held = false;
        } else if (gate) {
            gate->NoteHolder();
        }
    }
    [[nodiscard]] bool Held() const { return held; }
    ~WorkspaceHold() {
        if (gate)
            gate->CommandLock().unlock();
    }
    WorkspaceHold(const WorkspaceHold&) = delete;
    WorkspaceHold& operator=(const WorkspaceHold&) = delete;

private:
    WorkspaceGate* gate;
    bool held = true;
};
