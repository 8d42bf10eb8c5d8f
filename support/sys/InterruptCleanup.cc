// InterruptCleanup: the clean-up list, the interrupt handler and the
// signal-waiting thread that runs the clean-ups.
//
// Process-wide state, all in List below: the entries (guarded by the mutex),
// the disabled flag, the handlers replaced, and the wake-up pipe between the
// signal handler and the waiting thread.
#include "support/sys/InterruptCleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <forward_list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

const int caughtSignals[] = {SIGINT, SIGTERM};
const int signalCount = 2;

struct List {
    std::recursive_mutex mutex;
    std::forward_list<std::pair<InterruptCleanup::Callback, void*>> entries;
    std::atomic<bool> disabled{false};

    std::mutex handlerMutex;
    bool installed[signalCount] = {false, false};
    struct sigaction previous[signalCount];
    bool started = false;
    int wakeRead = -1;
    int wakeWrite = -1;
    // Set by the waiting thread once it runs its own code.
    std::mutex runningMutex;
    std::condition_variable runningCv;
    bool running = false;
};

List& TheList() {
    static List* list = new List; // never destroyed: the waiting thread outlives main
    return *list;
}

std::atomic<int> wakeFd{-1};
std::atomic<pid_t> ownerPid{0};

extern "C" void OnSignal(int sig) {
    int saved = errno;
    // A forked child shares the wake-up pipe but not the waiting thread: it
    // must not wake its parent's. It gets the default behaviour instead.
    if (getpid() != ownerPid.load()) {
        signal(sig, SIG_DFL);
        raise(sig);
        errno = saved;
        return;
    }
    unsigned char byte = (unsigned char)sig;
    int fd = wakeFd.load();
    if (fd >= 0) {
        ssize_t n = write(fd, &byte, 1);
        (void)n;
    }
    errno = saved;
}

void WaitForInterrupts(int fd, List* list) {
    {
        std::lock_guard<std::mutex> hold(list->runningMutex);
        list->running = true;
    }
    list->runningCv.notify_all();
    for (;;) {
        unsigned char byte;
        ssize_t n = read(fd, &byte, 1);
        if (n == 1)
            InterruptCleanup::OnInterrupt();
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
    }
}

// Called with handlerMutex held.
bool StartWaiter(List& list) {
    if (list.started)
        return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    list.wakeRead = fds[0];
    list.wakeWrite = fds[1];
    ownerPid.store(getpid());
    wakeFd.store(fds[1]);
    // Wait until the thread runs its own code: a thread still being set up
    // may hold allocator locks, and a process that forks right after start-up
    // would copy them held into the child.
    std::thread(WaitForInterrupts, fds[0], &list).detach();
    std::unique_lock<std::mutex> hold(list.runningMutex);
    list.runningCv.wait(hold, [&list] { return list.running; });
    list.started = true;
    return true;
}

// Installed once at start-up, before main runs.
struct CatchAtStart {
    CatchAtStart() { InterruptCleanup::CatchInterrupts(); }
} catchAtStart;

} // namespace

void InterruptCleanup::Add(Callback callback, void* argument) {
    List& list = TheList();
    if (list.disabled)
        return;
    std::lock_guard<std::recursive_mutex> hold(list.mutex);
    list.entries.emplace_front(callback, argument);
}

void InterruptCleanup::Remove(void* argument) {
    List& list = TheList();
    if (list.disabled)
        return;
    std::lock_guard<std::recursive_mutex> hold(list.mutex);
    auto before = list.entries.before_begin();
    for (auto it = list.entries.begin(); it != list.entries.end(); before = it++) {
        if (it->second == argument) {
            list.entries.erase_after(before);
            return;
        }
    }
}

void InterruptCleanup::CatchInterrupts() {
    List& list = TheList();
    std::lock_guard<std::mutex> hold(list.handlerMutex);
    if (!StartWaiter(list))
        return;
    for (int i = 0; i < signalCount; i++) {
        struct sigaction now;
        if (sigaction(caughtSignals[i], nullptr, &now) != 0)
            continue;
        bool ours = !(now.sa_flags & SA_SIGINFO) && now.sa_handler == OnSignal;
        if (ours)
            continue;
        // A handler of the program's own stays in force.
        if ((now.sa_flags & SA_SIGINFO) || (now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN))
            continue;
        struct sigaction act = {};
        act.sa_handler = OnSignal;
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESTART;
        // Back from IgnoreInterrupts: the handler replaced first is kept.
        struct sigaction replaced;
        if (sigaction(caughtSignals[i], &act, &replaced) != 0)
            continue;
        if (!list.installed[i])
            list.previous[i] = replaced;
        list.installed[i] = true;
    }
}

void InterruptCleanup::IgnoreInterrupts() {
    List& list = TheList();
    std::lock_guard<std::mutex> hold(list.handlerMutex);
    for (int i = 0; i < signalCount; i++) {
        if (!list.installed[i])
            continue;
        struct sigaction act = {};
        act.sa_handler = SIG_IGN;
        sigemptyset(&act.sa_mask);
        sigaction(caughtSignals[i], &act, nullptr);
    }
}

void InterruptCleanup::SetDisabled(bool disabled) {
    TheList().disabled = disabled;
}

bool InterruptCleanup::IsDisabled() {
    return TheList().disabled;
}

void InterruptCleanup::RunCleanups() {
    List& list = TheList();
    std::lock_guard<std::recursive_mutex> hold(list.mutex);
    // A callback may remove its own entry (or add one); run over a copy.
    std::vector<std::pair<Callback, void*>> entries(list.entries.begin(), list.entries.end());
    for (auto& entry : entries)
        entry.first(entry.second);
}

void InterruptCleanup::OnInterrupt() {
    List& list = TheList();
    if (!list.disabled) {
        {
            // A second interrupt during the clean-ups gets the old behaviour.
            std::lock_guard<std::mutex> hold(list.handlerMutex);
            for (int i = 0; i < signalCount; i++)
                if (list.installed[i])
                    sigaction(caughtSignals[i], &list.previous[i], nullptr);
        }
        RunCleanups();
    }
    fflush(nullptr);
    _exit(255);
}
