// The autosync job.
#include "ftpd/server/FtpSyncer.h"

#include <chrono>

#include "ftpd/server/MsgFtpStartup.h"
#include "ftpd/wire/PosixFtpd.h"
#include "support/config/EnvSettings.h"
#include "support/error/Error.h"
#include "support/service/Logger.h"

// Repeats connect, sync and disconnect on the job's thread, while start-up steers it through a
// shared Control. The flags and run count of that Control change under its lock, and each change
// wakes the waiters. Whoever holds the Control can still read the end after the job itself is
// deleted.
void FtpSyncer::Control::Stop() {
    std::lock_guard<std::mutex> hold(lock);
    stopRequested = true;
    changed.notify_all();
}

bool FtpSyncer::Control::WaitEnded(int milliseconds) {
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, std::chrono::milliseconds(milliseconds),
                            [this] { return ended; });
}

FtpSyncer::FtpSyncer(int delay, const StrPtr& serverAddress, EnvSettings* settings)
    : syncDelay(delay), syncSpec("//..."), control(std::make_shared<Control>()) {
    SetPort(serverAddress);
    if (const char* v = settings->Get("VQCLIENT"))
        SetClient(StrPtr(v));
    if (const char* v = settings->Get("VQUSER"))
        SetUser(StrPtr(v));
    const char* file = settings->Get("VQFTPSYNCPASSWDFILE");
    // A file that is refused leaves the password unset: VQPASSWD is read only when no file is
    // named.
    if (file) {
        StrBuf secret;
        FtpSecretResult r = FtpSysReadSecretFile(file, &secret);
        if (r == FTP_SECRET_OK) {
            SetPassword(secret);
        } else {
            Error e;
            e.Set(r == FTP_SECRET_INSECURE ? MsgFtpStartup::PasswordFileInsecure
                                           : MsgFtpStartup::PasswordFileUnreadable)
                << file;
            ProcessLogger().Report(&e);
        }
        secret.Fill("\0", secret.Length());
    } else if (const char* v = settings->Get("VQPASSWD")) {
        SetPassword(StrPtr(v));
    }
}

FtpSyncer::~FtpSyncer() {
    // The end is signalled here, not when Run returns, so WaitEnded also waits for the job's
    // deletion.
    std::lock_guard<std::mutex> hold(control->lock);
    control->ended = true;
    control->changed.notify_all();
}

void FtpSyncer::SyncOnce() {
    Error e;
    Connect(&e);
    if (!e.Test()) {
        (void)Sync(syncSpec, StrPtr(), &e); // reported either way
        ProcessLogger().Report(&e, LOG_HEADING | LOG_HOOK);
        // Cleared so that a failed sync, already reported, is not reported again with Disconnect's
        // result.
        e.Clear();
        Disconnect(&e);
    }
    ProcessLogger().Report(&e);
}

void FtpSyncer::Run() {
    Logger::SetThreadTag(LogTag);
    std::unique_lock<std::mutex> hold(control->lock);
    while (!control->stopRequested) {
        // The lock is free during the sync, so Stop need not wait for it; the sync under way
        // finishes, then the wait below sees the stop and returns at once.
        hold.unlock();
        SyncOnce();
        hold.lock();
        control->runs++;
        control->changed.notify_all();
        control->changed.wait_for(hold, std::chrono::seconds(syncDelay),
                                  [this] { return control->stopRequested; });
    }
    hold.unlock();
    Logger::SetThreadTag(nullptr);
}
