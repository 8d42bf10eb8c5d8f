// Threader, MultiThreader and the thread list.
#include "support/service/Threader.h"

#include "support/error/Error.h"
#include "support/service/Logger.h"
#include "support/service/MsgSys.h"
#include "support/sys/PosixSys.h"
#include "support/sys/TimeValue.h"

namespace {

// Process-wide: the current launcher (set by Create, read by the service's
// stop) and the thread list of the current MultiThreader.
std::atomic<Threader*> currentLauncher{nullptr};
// A cancel that came while no launcher was current.
std::atomic<bool> cancelPending{false};
// Guards the processList pointer, not the list's entries, which NtThreadList protects with its own
// lock.
std::mutex listLock;
std::shared_ptr<NtThreadList> processList;

// What a new thread is handed. It shares the list, so a job that outlives its MultiThreader can
// still remove itself.
struct Job {
    std::unique_ptr<Thread> thread;
    std::shared_ptr<NtThreadList> list;
};

// The job leaves the list before it is destroyed, with the Job.
void ThreadProc(void* p) {
    std::unique_ptr<Job> job(static_cast<Job*>(p));
    // Launch listed the job with identifier 0; the real one is taken here, on the new thread
    // itself.
    job->list->SetThreadId(job->thread.get(), SysThreadId());
    job->thread->Run();
    if (!job->list->RemoveThread(job->thread.get())) {
        Error e;
        e.Set(MsgSys::CantRemoveThread).AddArgInt(static_cast<int>(SysThreadId()));
        ProcessLogger().Report(&e);
    }
}

} // namespace

Thread::~Thread() = default;

Process::~Process() = default;

// The job pointer is borrowed: an entry is deleted without touching the job.
struct NtThreadList::Entry {
    Thread* job;
    uint64_t threadId;
    Entry* prev;
    Entry* next;
};

NtThreadList::NtThreadList() = default;

NtThreadList::~NtThreadList() {
    while (head) {
        Entry* next = head->next;
        delete head;
        head = next;
    }
}

void NtThreadList::AddThread(Thread* job, uint64_t threadId) {
    std::lock_guard<std::mutex> hold(lock);
    head = new Entry{job, threadId, nullptr, head};
    if (head->next)
        head->next->prev = head;
    ++count;
}

void NtThreadList::SetThreadId(Thread* job, uint64_t threadId) {
    std::lock_guard<std::mutex> hold(lock);
    for (Entry* e = head; e; e = e->next)
        if (e->job == job) {
            e->threadId = threadId;
            return;
        }
}

int NtThreadList::RemoveThread(Thread* job) {
    std::lock_guard<std::mutex> hold(lock);
    for (Entry* e = head; e; e = e->next) {
        if (e->job != job)
            continue;
        if (e->prev)
            e->prev->next = e->next;
        else
            head = e->next;
        if (e->next)
            e->next->prev = e->prev;
        delete e;
        --count;
        return 1;
    }
    return 0;
}

bool NtThreadList::IsEmpty() {
    std::lock_guard<std::mutex> hold(lock);
    return count == 0;
}

int NtThreadList::GetCount() {
    std::lock_guard<std::mutex> hold(lock);
    return count;
}

void NtThreadList::SuspendAll() {
    // RemoveThread needs the same lock before ThreadProc can destroy a job, so no listed job can
    // disappear while it is being frozen.
    std::lock_guard<std::mutex> hold(lock);
    for (Entry* e = head; e; e = e->next)
        e->job->Freeze();
}

std::unique_ptr<Threader> Threader::Create(int mode, Process* process) {
    std::unique_ptr<Threader> t;
    if (mode == 0)
        t = std::make_unique<Threader>(process);
    else
        t = std::make_unique<MultiThreader>(process);
    // The launcher is published before the flag is tested, while CancelCurrent raises the flag
    // before it looks for a launcher again. Whichever comes second sees the other, so a stop
    // during start-up is not lost.
    currentLauncher.store(t.get());
    if (cancelPending.exchange(false))
        t->Cancel();
    return t;
}

void Threader::CancelCurrent() {
    if (Threader* current = currentLauncher.load()) {
        current->Cancel();
        return;
    }
    cancelPending.store(true);
    // A launcher made meanwhile may have missed the flag: take it back and
    // cancel that one here.
    Threader* made = currentLauncher.load();
    // The exchange lets just one side take the flag, so Create and this call do not both act on
    // it.
    if (made && cancelPending.exchange(false))
        made->Cancel();
}

Threader* Threader::Current() {
    return currentLauncher.load();
}

Threader::Threader(Process* p) : process(p) {}

Threader::~Threader() {
    Threader* self = this;
    // Clears the pointer only if it still names this launcher, not one made since.
    currentLauncher.compare_exchange_strong(self, nullptr);
}

void Threader::Launch(std::unique_ptr<Thread> job) {
    ++running;
    job->Run();
    --running;
}

void Threader::Cancel() {
    // Set before the listener is stopped, so an accept loop woken by process->Cancel() finds the
    // flag.
    cancelled.store(1);
    if (process)
        process->Cancel();
}

void Threader::Restart() {
    restarted.store(1);
    if (process)
        process->Cancel();
}

int Threader::GetThreadCount() {
    return running.load();
}

MultiThreader::MultiThreader(Process* p) : Threader(p), list(std::make_shared<NtThreadList>()) {
    std::lock_guard<std::mutex> hold(listLock);
    processList = list;
}

std::shared_ptr<NtThreadList> MultiThreader::List() {
    std::lock_guard<std::mutex> hold(listLock);
    return processList;
}

void MultiThreader::Launch(std::unique_ptr<Thread> job) {
    // Kept because job is empty after the move, and the error path still needs the address.
    Thread* listed = job.get();
    // Listed before it runs, so that a stop arriving now cannot miss it.
    list->AddThread(listed, 0);
    auto start = std::make_unique<Job>(Job{std::move(job), list});
    if (int rc = SysStartThread(ThreadProc, start.get())) {
        // No thread was started, so the clean-up of ThreadProc is done here in the same order: out
        // of the list, then destroyed.
        list->RemoveThread(listed);
        start.reset();
        Error e;
        e.SetOsError("_beginthreadex()", "NtThreadProc", rc);
        e.Set(MsgSys::CantCreateProcess);
        ProcessLogger().Report(&e);
        return;
    }
    (void)start.release(); // the thread owns it now
}

int MultiThreader::GetThreadCount() {
    return list->GetCount();
}

void MultiThreader::Quiesce() {
    StrBuf date;
    TimeValue::NowText(&date);
    Error e;
    e.Set(MsgSys::Quiescing).AddArg(date).AddArgInt(SysProcessId()).AddArgInt(GetThreadCount());
    ProcessLogger().Report(&e);
    // Polls once a second, for at most 15 rounds, and leaves as soon as the last job is gone.
    for (int i = 0; i < 15 && !list->IsEmpty(); ++i)
        SysSleepSeconds(1);
    if (!list->IsEmpty()) {
        Error failed;
        // The date is the one taken at the start, so both log lines carry the same time.
        failed.Set(MsgSys::QuiesceFailed).AddArg(date).AddArgInt(SysProcessId());
        ProcessLogger().Report(&failed);
    }
}

void MultiThreader::SuspendRemaining() {
    if (list->IsEmpty())
        return;
    // Jobs are still running, so a restart becomes a shutdown: cancelled is raised as well, and
    // restarted stays at 1. With an empty list the early return above keeps the restart.
    if (restarted.load()) {
        StrBuf date;
        TimeValue::NowText(&date);
        Error e;
        e.Set(MsgSys::RestartDowngraded).AddArg(date).AddArgInt(SysProcessId());
        ProcessLogger().Report(&e);
        cancelled.store(1);
    }
    list->SuspendAll();
}
