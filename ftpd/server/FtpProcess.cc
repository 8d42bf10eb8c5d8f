// The listener's owner, the session job and the list of running sessions.
#include "ftpd/server/FtpProcess.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "client/net/NetEndPoint.h"
#include "ftpd/session/FtpService.h"

namespace {

// Process-wide: every FtpThread alive, guarded by its lock.
struct SessionList {
    std::mutex lock;
    std::condition_variable emptied;
    std::set<FtpThread*> threads; // those whose session StopAll may reach
    int alive = 0;                // made and not yet fully deleted
};

SessionList& Sessions() {
    static SessionList* list = new SessionList; // threads may outlive exit-time clean-up
    return *list;
}

} // namespace

FtpProcess::FtpProcess(std::unique_ptr<NetEndPoint> ep) : endpoint(std::move(ep)) {}

FtpProcess::~FtpProcess() = default;

void FtpProcess::Child() {
    if (endpoint)
        endpoint->StopListening();
}

void FtpProcess::Cancel() {
    if (endpoint)
        endpoint->StopListening();
}

FtpThread::FtpThread(std::unique_ptr<FtpService> s) : session(std::move(s)) {
    SessionList& list = Sessions();
    std::lock_guard<std::mutex> hold(list.lock);
    list.threads.insert(this);
    list.alive++;
}

FtpThread::~FtpThread() {
    SessionList& list = Sessions();
    {
        std::lock_guard<std::mutex> hold(list.lock);
        list.threads.erase(this);
    }
    // Deleted outside the lock (it closes connections); counted out after.
    session.reset();
    std::lock_guard<std::mutex> hold(list.lock);
    if (--list.alive == 0)
        list.emptied.notify_all();
}

void FtpThread::Run() {
    session->Run();
}

void FtpThread::StopAll() {
    SessionList& list = Sessions();
    std::lock_guard<std::mutex> hold(list.lock);
    for (FtpThread* t : list.threads)
        t->session->Stop();
}

void FtpThread::SayStoppedToAll() {
    SessionList& list = Sessions();
    std::lock_guard<std::mutex> hold(list.lock);
    for (FtpThread* t : list.threads)
        t->session->SayStopped();
}

bool FtpThread::WaitAllEnded(int milliseconds) {
    SessionList& list = Sessions();
    std::unique_lock<std::mutex> hold(list.lock);
    return list.emptied.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                 [&] { return list.alive == 0; });
}

int FtpThread::Count() {
    SessionList& list = Sessions();
    std::lock_guard<std::mutex> hold(list.lock);
    return list.alive;
}
