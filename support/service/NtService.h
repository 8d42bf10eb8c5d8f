// NtService: runs the program as a service. Start hands it the real start-up
// function; the stop signal (SIGTERM) becomes the stop control, handled on a
// signal-waiting thread; status reports go to the service manager through
// its notification socket (NOTIFY_SOCKET: READY=1, STOPPING=1, STATUS=...,
// EXTEND_TIMEOUT_USEC=... for a wait hint) and nowhere when none is set.
// Start and stop lines go to the event log. A stop cancels the current job
// launcher, which ends the accept loop; start-up then reports stopped.
//
// There is one NtService (ProcessService()); it is the process-wide service
// that the static entry points forward to.
#pragma once

#include "support/text/StrBuf.h"

#include <mutex>

class Error;

// Status kinds of SetStatus.
enum ServiceStatusKind {
    SERVICE_STOPPED = 0,
    SERVICE_RUNNING = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_PAUSED = 4,
    SERVICE_PAUSE_PENDING = 5,
    SERVICE_CONTINUE_PENDING = 6,
    SERVICE_AGAIN = 7, // the current status again
};

// Control codes of ControlHandler.
enum ServiceControl {
    CONTROL_STOP = 1,
    CONTROL_INTERROGATE = 4,
    CONTROL_SHUTDOWN = 5,
    CONTROL_PRESHUTDOWN = 15,
};

// The status record, as the service manager of the home platform defines it.
struct ServiceStatus {
    int serviceType = 16; // own process
    int currentState = 2; // start pending
    int controlsAccepted = 5;
    int exitCode = 0;
    int specificExitCode = 0;
    int checkpoint = 0;
    int waitHint = 1000; // milliseconds
};

class NtService {
public:
    using StartupFunction = int (*)(int argc, char** argv);

    NtService();
    virtual ~NtService();
    NtService(const NtService&) = delete;
    NtService& operator=(const NtService&) = delete;

    // Runs the service (its main entry on this thread) and returns when it has
    // stopped: non-zero on success.
    virtual int Start(StartupFunction startup, const char* name, Error* e);
    virtual void SetStatus(int kind, int exitCode, int specificCode, int waitHint);
    virtual void ServiceMain(int argc, char** argv);
    virtual void Stop();
    // Runs work(arg) (the hang-up signal's reopening) as the service manager
    // sees a reload: RELOADING=1 before it while the service runs, the
    // current status (READY=1) again after it.
    void Reload(void (*work)(void*), void* arg);

    static void ServiceMainEntry(int argc, char** argv);
    static void ControlHandler(int control);
    // The process-wide service, or null.
    static NtService* Current();

    ServiceStatus GetStatus();
    const StrBuf& GetName() const { return name; }

private:
    std::mutex statusLock; // status reports come from two threads
    ServiceStatus status;
    StartupFunction startup = nullptr;
    StrBuf name;
    NtService* previous;
};
