// FtpProcess and FtpThread: what start-up hands the job launcher. FtpProcess
// owns the listening endpoint, and the launcher's cancel (a service stop)
// stops it listening so that a blocked accept returns. FtpThread owns one
// FTP session and runs it; every FtpThread alive is listed process-wide, so
// that a stop can end the sessions' waits and wait, up to a bound, for their
// running transfers to finish.
#pragma once

#include <memory>

#include "support/service/Threader.h"

class FtpService;
class NetEndPoint;

class FtpProcess : public Process {
public:
    explicit FtpProcess(std::unique_ptr<NetEndPoint> endpoint);
    ~FtpProcess() override;

    void Child() override;
    void Cancel() override;

    NetEndPoint* EndPoint() const { return endpoint.get(); }

private:
    std::unique_ptr<NetEndPoint> endpoint;
};

class FtpThread : public Thread {
public:
    explicit FtpThread(std::unique_ptr<FtpService> session);
    ~FtpThread() override;

    void Run() override;

    // Process-wide: ends the wait for the next command of every running
    // session (each ends as if its client had closed the connection, after
    // the command it is running).
    static void StopAll();
    // Process-wide, at the end of a stop: the client of every session still
    // running is told that it ends (FtpService::SayStopped), before the
    // process ends without them.
    static void SayStoppedToAll();
    // Waits until no FtpThread is left or the time has passed; true when none
    // is left.
    [[nodiscard]] static bool WaitAllEnded(int milliseconds);
    static int Count();

private:
    std::unique_ptr<FtpService> session;
};
