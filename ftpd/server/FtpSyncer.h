// FtpSyncer: the autosync job. On a thread of its own it connects to the
// depot server every few seconds (the sync delay), syncs one workspace (the
// VQCLIENT setting) to the sync file pattern, logs what failed under the
// tag "vqftpd(autosync)", and disconnects. Between runs it waits on a
// condition variable, so a stop ends the wait at once; the job then returns
// and the launcher deletes it.
//
// Start-up keeps the job's Control (shared with the job) to stop it and to
// wait for its end, since the job itself is gone once it has ended.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "ftpd/depot/VQClient.h"
#include "support/service/Threader.h"
#include "support/text/StrBuf.h"

class EnvSettings;

class FtpSyncer : public Thread, public VQClient {
public:
    static constexpr const char* LogTag = "vqftpd(autosync)";

    // What start-up and the job share.
    struct Control {
        std::mutex lock;
        std::condition_variable changed;
        bool stopRequested = false;
        bool ended = false;
        int runs = 0; // completed runs, for tests

        void Stop();
        // True when the job ended within the time.
        [[nodiscard]] bool WaitEnded(int milliseconds);
    };

    // The workspace, user and password come from the settings when set (the
    // password from the file named by VQFTPSYNCPASSWDFILE when that is set,
    // else from VQPASSWD); otherwise the client library's defaults apply.
    FtpSyncer(int syncDelay, const StrPtr& serverAddress, EnvSettings* settings);
    ~FtpSyncer() override;

    void SetSyncSpec(const StrPtr& spec) { syncSpec = spec; }
    const StrBuf& GetSyncSpec() const { return syncSpec; }
    int GetSyncDelay() const { return syncDelay; }
    std::shared_ptr<Control> GetControl() const { return control; }

    // The job: runs until stopped.
    void Run() override;
    // One run: connect, sync, disconnect, with every failure logged.
    void SyncOnce();

private:
    int syncDelay;
    StrBuf syncSpec;
    std::shared_ptr<Control> control;
};
