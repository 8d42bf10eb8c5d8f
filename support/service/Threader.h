// Job launching. Thread is a runnable job (an FTP session, the autosync job);
// Process owns the listener, and its Cancel stops it; Threader runs each job
// in-line on the calling thread, MultiThreader starts one thread per job and
// keeps every running job in the process-wide NtThreadList, so that a service
// stop can freeze the jobs still running. One launcher is current for the
// whole process (Threader::Current); the service's stop cancels it.
//
// Freezing is cooperative: a frozen job starts no further server command and
// skips its end-of-session step; the process then ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class Thread {
public:
    virtual ~Thread();
    virtual void Run() = 0;

    bool IsFrozen() const { return frozen.load(); }
    void Freeze() { frozen.store(true); }

private:
    std::atomic<bool> frozen{false};
};

class Process {
public:
    virtual ~Process();
    virtual void Child() {}
    // Called by the launcher's Cancel and Restart: stops the listener.
    virtual void Cancel() = 0;
};

// The running jobs, newest first, with their thread identifiers.
class NtThreadList {
public:
    NtThreadList();
    ~NtThreadList();
    NtThreadList(const NtThreadList&) = delete;
    NtThreadList& operator=(const NtThreadList&) = delete;

    void AddThread(Thread* job, uint64_t threadId);
    // Records the identifier of a job added before its thread ran.
    void SetThreadId(Thread* job, uint64_t threadId);
    // 1 when found and removed, else 0.
    int RemoveThread(Thread* job);
    bool IsEmpty();
    int GetCount();
    // Freezes every listed job.
    void SuspendAll();

private:
    struct Entry;
    std::mutex lock;
    Entry* head = nullptr;
    int count = 0;
};

class Threader {
public:
    // Mode 0: a Threader; modes 1, 2 and 3: a MultiThreader. The new launcher
    // becomes the current one.
    static std::unique_ptr<Threader> Create(int mode, Process* process);
    // The current launcher, or null.
    static Threader* Current();
    // Cancels the current launcher; with none yet, the next one made starts
    // cancelled, so that a stop asked for during start-up is not lost.
    static void CancelCurrent();

    explicit Threader(Process* process);
    virtual ~Threader();
    Threader(const Threader&) = delete;
    Threader& operator=(const Threader&) = delete;

    // Runs the job, then destroys it.
    virtual void Launch(std::unique_ptr<Thread> job);
    virtual void Cancel();
    virtual void Restart();
    virtual void Quiesce() {}
    virtual void SuspendRemaining() {}
    virtual int GetThreadCount();

    bool IsCancelled() const { return cancelled.load(); }
    bool IsRestarted() const { return restarted.load(); }

protected:
    // Written by the thread that cancels, read by the accept loop.
    std::atomic<int> cancelled{0};
    std::atomic<int> restarted{0};
    Process* process;
    std::atomic<int> running{0};
};

class MultiThreader : public Threader {
public:
    // Replaces the process-wide thread list with a new empty one.
    explicit MultiThreader(Process* process);

    // Starts the job on a thread of its own, which destroys it at its end.
    void Launch(std::unique_ptr<Thread> job) override;
    void Quiesce() override;
    void SuspendRemaining() override;
    int GetThreadCount() override;

    // The process-wide thread list of the current MultiThreader.
    static std::shared_ptr<NtThreadList> List();

private:
    std::shared_ptr<NtThreadList> list;
};
