// NtService: the service's main entry, status reports and the stop control.
#include "support/service/NtService.h"

#include "support/error/Error.h"
#include "support/service/Logger.h"
#include "support/service/MsgSys.h"
#include "support/sys/PosixSys.h"
#include "support/service/ProcessObjects.h"
#include "support/service/Threader.h"

#include <atomic>
#include <cstdio>

namespace {

// Process-wide: the service the static entry points forward to.
std::atomic<NtService*> currentService{nullptr};

const char kSource[] = "Vorquill Service";

void EventLine(const char* text, const StrPtr& name) {
    StrBuf line(text);
    line.Append(name);
    ProcessLogger().ReportEvent(nullptr, kSource, line);
}

void EventError(const Error& e) {
    StrBuf text;
    e.Format(text);
    ProcessLogger().ReportEvent(&e, kSource, text);
}

// Turns a ServiceStatusKind into the state number kept in ServiceStatus: SERVICE_PAUSED (4)
// becomes 7. SERVICE_AGAIN (7) has no entry, so SetStatus checks the range before it indexes.
const int kStates[] = {1, 4, 2, 3, 7, 6, 5}; // by kind 0-6

const char* StateName(int state) {
    switch (state) {
    case 1:
        return "stopped";
    case 2:
        return "start pending";
    case 3:
        return "stop pending";
    case 4:
        return "running";
    case 5:
        return "continue pending";
    case 6:
        return "pause pending";
    case 7:
        return "paused";
    }
    return "unknown";
}

void OnStopSignal(void*) {
    NtService::ControlHandler(CONTROL_STOP);
}

} // namespace

NtService::NtService() : previous(currentService.exchange(this)) {}

NtService::~NtService() {
    // Another wrapper made for a while (in tests) hands the reference back.
    NtService* self = this;
    currentService.compare_exchange_strong(self, previous);
}

NtService* NtService::Current() {
    return currentService.load();
}

ServiceStatus NtService::GetStatus() {
    std::lock_guard<std::mutex> hold(statusLock);
    return status;
}

int NtService::Start(StartupFunction fn, const char* serviceName, Error* e) {
    startup = fn;
    // The watch is installed before start-up runs, so a stop that arrives during start-up already
    // reaches ControlHandler.
    if (int rc = SysWatchStopSignal(OnStopSignal, nullptr)) {
        e->SetOsError("StartServiceCtrlDispatcher", serviceName, rc);
        e->Set(MsgSys::CantStartService);
        return 0;
    }
    char* argv[] = {const_cast<char*>(serviceName), nullptr};
    // Goes through Current(), not this, so this wrapper has to be the current one for its start-up
    // function to run. The call blocks until that function returns.
    ServiceMainEntry(1, argv);
    return 1;
}

void NtService::ServiceMainEntry(int argc, char** argv) {
    if (NtService* s = Current())
        s->ServiceMain(argc, argv);
}

void NtService::ServiceMain(int argc, char** argv) {
    name.AssignCStr(argc > 0 && argv[0] ? argv[0] : "");
    // The control handler is the stop-signal thread that Start installed.
    SetStatus(SERVICE_START_PENDING, 0, 0, 10000);
    EventLine("Starting the Vorquill Service ", name);
    if (startup)
        startup(argc, argv);
}

// Updates the record, sends it, then prepares the counters for the next report, with statusLock
// held throughout. A kind outside 0-6, such as SERVICE_AGAIN, ignores the other arguments and
// sends the record as it stands.
void NtService::SetStatus(int kind, int exitCode, int specificCode, int waitHint) {
    std::lock_guard<std::mutex> hold(statusLock);
    if (kind >= 0 && kind <= 6) {
        status.currentState = kStates[kind];
        status.exitCode = exitCode;
        status.specificExitCode = specificCode;
        // The hint only grows until running has been reported: after 10000, a report with 5000
        // still sends 10000. Stopped takes its hint as given.
        if (kind == SERVICE_STOPPED || waitHint > status.waitHint)
            status.waitHint = waitHint;
    }

    char message[256];
    const char* head = status.currentState == 4   ? "READY=1\n"
                       : status.currentState == 1 ? "STOPPING=1\n"
                       : status.currentState == 3 ? "STOPPING=1\n"
                                                  : "";
    // Even the longest state name and full-width numbers stay well under 256 bytes, so n is a
    // valid offset for the line added below.
    int n = snprintf(message, sizeof message,
                     "%sSTATUS=%s\nX_CHECKPOINT=%d\nX_WAIT_HINT_MS=%d\nX_EXIT_CODE=%d\n"
                     "X_SPECIFIC_EXIT_CODE=%d",
                     head, StateName(status.currentState), status.checkpoint, status.waitHint,
                     status.exitCode, status.specificExitCode);
    // Pending states ask the manager for more time, in microseconds: a hint of 10000 ms is sent as
    // 10000000.
    if (n > 0 && (status.currentState == 2 || status.currentState == 3 ||
                  status.currentState == 5 || status.currentState == 6))
        snprintf(message + n, sizeof message - n, "\nEXTEND_TIMEOUT_USEC=%lld",
                 static_cast<long long>(status.waitHint) * 1000);
    int rc = SysNotify(message);
    // A failed send is logged and the new state kept. statusLock is still held here, so the
    // logging must not call SetStatus or GetStatus.
    if (rc < 0) {
        Error e;
        e.SetOsError("SetServiceStatus", name, -rc);
        e.Set(MsgSys::CantTalkToServiceManager);
        EventError(e);
    }

    // Changed after the send, so the first report carries checkpoint 0 and the running report
    // still shows the hint of the start phase.
    if (kind == SERVICE_RUNNING) {
        status.checkpoint = 0;
        status.waitHint = 1000;
    } else {
        ++status.checkpoint;
    }
}

void NtService::ControlHandler(int control) {
    NtService* s = Current();
    if (!s)
        return;
    switch (control) {
    case CONTROL_STOP:
    case CONTROL_SHUTDOWN:
    case CONTROL_PRESHUTDOWN:
        s->Stop();
        break;
    case CONTROL_INTERROGATE:
        s->SetStatus(SERVICE_AGAIN, 0, 0, 0);
        break;
    default:
        break;
    }
}

void NtService::Reload(void (*work)(void*), void* arg) {
    // Read once, so that RELOADING=1 and the closing report come as a pair. The work runs in
    // either case, without statusLock held.
    const bool running = GetStatus().currentState == 4;
    if (int rc = running ? SysNotify("RELOADING=1") : 0; rc < 0) {
        Error e;
        e.SetOsError("SetServiceStatus", name, -rc);
        e.Set(MsgSys::CantTalkToServiceManager);
        EventError(e);
    }
    work(arg);
    if (running)
        SetStatus(SERVICE_AGAIN, 0, 0, 0);
}

void NtService::Stop() {
    // Logged before the cancel, because the cancel lets the start-up thread finish and the process
    // may then end.
    EventLine("End of the Vorquill Service ", name);
    Threader::CancelCurrent();
}
