// The FTP control channel: command lines read from the client with their
// limits (256-byte reads, 512 bytes buffered without a line end), replies
// sent in the wire form, the inactivity limit of an idle session, the time
// a connection is given to log in, and the traces of both directions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "ftpd/wire/FtpReply.h"
#include "ftpd/wire/FtpTimeout.h"
#include "ftpd/wire/FtpUtil.h"
#include "support/error/Error.h"
#include "support/sys/TimeValue.h"
#include "support/text/StrBuf.h"

#include "client/net/NetEndPoint.h"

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
    using TransferEvent = FtpTransferEvent;
    [[nodiscard]] TransferEvent CheckDuringTransfer();
    // The connection ended from the client's side (its close, a reset or a
    // receive failure); ReadLine's "QUIT" then stands for that.
    bool PeerEnded() const { return ended; }
    // Every reply sent so far has reached the client's system.
    bool RepliesDelivered() const;
    // The same, waiting up to waitMs for the acknowledgement while the
    // connection stays open and silent; true also when the client speaks
    // or stays connected to the end of the wait, false when it ends first.
    [[nodiscard]] bool AwaitRepliesDelivered(int waitMs);
    void SendReply(const FtpReply& reply, Error* e);
    void Close();
    // Seconds that a wait for a line may last: counted from the start of
    // the wait, so bytes that do not complete a line do not lengthen it.
    void SetIdleLimit(int32_t seconds) { timeout->SetLimit(seconds); }
    // From now, seconds after which every wait for a line ends (0: no
    // limit); and the end of that limit (the client has logged in).
    void SetLoginLimit(int32_t seconds);
    void EndLoginLimit() { timeout->SetDeadline(0); }
    // True when a wait ended because the login limit had passed.
    bool LoginLimitPassed() const { return timeout->PastDeadline(); }
    void SetClock(FtpTimeout::Clock clock) { timeout->SetClock(std::move(clock)); }
    // From another thread: ends the current or next wait for a line.
    void Interrupt() { timeout->Interrupt(); }

    NetTransport* GetTransport() const { return transport.get(); }

private:
    // Appends what one receive brought, less its Telnet commands.
    void TakeReceived(const char* chunk, int n);

    std::unique_ptr<NetTransport> transport;
    std::unique_ptr<FtpTimeout> timeout;
    TelnetFilter telnet;
    StrBuf input;
    bool ended = false;
};
