// The FTP control channel: command lines read from the client with their
// limits (256-byte reads, 512 bytes buffered without a line end), replies
// sent in the wire form, the inactivity limit of an idle session and the
// traces of both directions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ftpd/FtpReply.h"
#include "support/error/Error.h"
#include "support/sys/TimeValue.h"
#include "support/text/StrBuf.h"

#include "client/net/NetEndPoint.h"

// Gives up a transport's wait once the limit has passed since the start; a
// start of 0 means not started, and the first poll starts it.
class FtpTimeout : public KeepAlive {
public:
    explicit FtpTimeout(int32_t limitSeconds = 300) : limit(limitSeconds) {}
    ~FtpTimeout() override = default;

    int IsAlive() override;

    void Restart();
    void StartAt(int64_t seconds) { start.seconds = seconds; }
    int32_t Limit() const { return limit; }
    void SetLimit(int32_t seconds) { limit = seconds; }
    // From any thread: the next check answers "not alive", so a blocked
    // wait ends at once.
    void Interrupt() { interrupted = true; }

private:
    int32_t limit;
    TimeValue start;
    std::atomic<bool> interrupted{false};
};

class FtpControlConn {
public:
    static constexpr uint32_t ReadSize = 256;
    static constexpr uint32_t MaxBuffered = 512;

    // Takes the transport over; the timeout becomes its keep-alive.
    explicit FtpControlConn(std::unique_ptr<NetTransport> transport);
    ~FtpControlConn();

    FtpControlConn(const FtpControlConn&) = delete;
    FtpControlConn& operator=(const FtpControlConn&) = delete;

    // The next command line without its CRLF and its Telnet commands. A
    // client that closes the connection yields "QUIT".
    void ReadLine(StrBuf* line, Error* e);
    // While a transfer runs: takes in what the client has sent without
    // waiting (kept for ReadLine) and tells whether a line asks for ABOR or
    // the connection has ended (closed, reset or failed).
    enum class TransferEvent { None, Abort, Ended };
    TransferEvent CheckDuringTransfer();
    // The connection ended from the client's side (its close, a reset or a
    // receive failure); ReadLine's "QUIT" then stands for that.
    bool PeerEnded() const { return ended; }
    // Every reply sent so far has reached the client's system.
    bool RepliesDelivered() const;
    // The same, waiting up to waitMs for the acknowledgement while the
    // connection stays open and silent; true also when the client speaks
    // or stays connected to the end of the wait, false when it ends first.
    bool AwaitRepliesDelivered(int waitMs);
    void SendReply(const FtpReply& reply, Error* e);
    void Close();
    // Seconds of silence from the client that end a wait for a line.
    void SetIdleLimit(int32_t seconds) { timeout->SetLimit(seconds); }
    // From another thread: ends the current or next wait for a line.
    void Interrupt() { timeout->Interrupt(); }

    NetTransport* GetTransport() const { return transport.get(); }

private:
    // Appends what one receive brought; a zero byte ends what is taken.
    void TakeReceived(const char* chunk, int n);

    std::unique_ptr<NetTransport> transport;
    std::unique_ptr<FtpTimeout> timeout;
    StrBuf input;
    bool ended = false;
};
