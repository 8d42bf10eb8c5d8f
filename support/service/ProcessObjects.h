// The process-wide objects that exist before start-up runs, made together in
// one fixed order: the service wrapper, the two locks of the one-time TLS
// set-up, a spare Error, the Logger, and the interrupt clean-up's handlers.
// (The clean-up list itself and each thread's converter cache are kept by
// their own modules.)
//
// They are never destroyed: threads still running at exit may report
// through the Logger until the process has ended.
#pragma once

#include <mutex>

class Error;
class Logger;
class NtService;

// The spare Error reported by the abort path of the form classes.
Error& SpareError();
// Locks 0 and 1 of the one-time TLS context set-up.
std::mutex& TlsSetupLock(int which);
Logger& ProcessLogger();
NtService& ProcessService();
