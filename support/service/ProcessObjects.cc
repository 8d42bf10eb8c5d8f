// The process-wide objects, in their fixed order. All of them live in one
// holder made on first use (at the latest by the static initialiser below,
// before main runs), so no other file's initialiser can find one missing.
#include "support/service/ProcessObjects.h"

#include "support/error/Error.h"
#include "support/sys/InterruptCleanup.h"
#include "support/service/Logger.h"
#include "support/service/NtService.h"

namespace {

// The interrupt clean-up keeps its own list; its handlers are put in place
// here, in their turn (doing it again later changes nothing).
struct CatchInterrupts {
    CatchInterrupts() { InterruptCleanup::CatchInterrupts(); }
};

struct Objects {
    NtService service;
    std::mutex tlsSetup[2];
    Error spareError;
    Logger logger;
    CatchInterrupts interrupts;
};

Objects& TheObjects() {
    static Objects* objects = new Objects; // never destroyed, see the header
    return *objects;
}

struct MakeAtStart {
    MakeAtStart() { TheObjects(); }
} makeAtStart;

} // namespace

Error& SpareError() {
    return TheObjects().spareError;
}

std::mutex& TlsSetupLock(int which) {
    return TheObjects().tlsSetup[which ? 1 : 0];
}

Logger& ProcessLogger() {
    return TheObjects().logger;
}

NtService& ProcessService() {
    return TheObjects().service;
}
