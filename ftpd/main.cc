// The vqftpd program. Named with a base name that begins "vqftps" (any case,
// for example a link "vqftpsvc"), it runs as a service: in the foreground
// under the service manager, logging to syslog unless told otherwise,
// reporting its state when the manager gives it a notification socket, and
// stopping in order at SIGTERM or SIGINT. Otherwise it is a console program.
// In every form the hang-up signal is held from the program's first step
// until start-up takes it over (FtpSysWatchHangup).
#include <cstring>
#include <vector>

#include "ftpd/server/FtpServerMain.h"
#include "ftpd/wire/PosixFtpd.h"
#include "support/error/Error.h"
#include "support/service/Logger.h"
#include "support/service/NtService.h"
#include "support/service/ProcessObjects.h"
#include "support/text/StrBuf.h"

namespace {

// The service's start arguments: the command line, led by the base name.
std::vector<char*> serviceArgs;

int ServiceStart(int, char**) {
    return FtpUtil::ServerMain(static_cast<int>(serviceArgs.size()) - 1, serviceArgs.data());
}

const char* BaseName(const char* path) {
    const char* slash = strrchr(path, '/');
    if (slash)
        return slash + 1;
    const char* backslash = strrchr(path, '\\');
    return backslash ? backslash + 1 : path;
}

// The program's first step, before any library's start-up runs (the
// executable's pre-initialisation array): the hang-up signal (a log
// rotation's, a super-server's reload) is held until start-up takes it
// over, so that none ends a program that is still starting, in any form.
void HoldHangupFirst(int, char**, char**) {
    FtpSysHoldHangup();
}

using PreInit = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".preinit_array")]] PreInit holdHangupFirst = HoldHangupFirst;

} // namespace

int main(int argc, char** argv) {
    if (argc < 1 || !argv[0])
        return FtpUtil::ServerMain(argc, argv);
    const char* base = BaseName(argv[0]);
    if (strlen(base) >= 6 && StrPtr::CompareNoCase(StrPtr(base, 6), StrPtr("vqftps")) == 0) {
        ProcessLogger().SetDestination(LOG_TO_EVENTLOG);
        FtpUtil::SetServiceMode(true);
        FtpSysInterruptStops();
        serviceArgs.assign(argv, argv + argc);
        serviceArgs[0] = const_cast<char*>(base);
        serviceArgs.push_back(nullptr);
        Error e;
        if (!ProcessService().Start(ServiceStart, base, &e))
            ProcessLogger().Abort(&e);
        return 0;
    }
    return FtpUtil::ServerMain(argc, argv);
}
