// The FTP control channel: command lines read from the client with their
// limits (256-byte reads, 512 bytes buffered without a line end, 1 MiB of
// lines taken in during a transfer), replies
// sent in the wire form, the inactivity limit of an idle session, the time
// a connection is given to log in, and the traces of both directions.
//
// One thread, the session's, reads and sends; another (the server's stop)
// may interrupt its waits and send the connection's last reply
// (SendLastWord), which the send lock orders with the session's replies
// and its close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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
    static constexpr uint32_t MaxQueued = 1 << 20;

    // Takes the transport over; the timeout becomes its keep-alive.
    explicit FtpControlConn(std::unique_ptr<NetTransport> transport);
    ~FtpControlConn();

    FtpControlConn(const FtpControlConn&) = delete;
    FtpControlConn& operator=(const FtpControlConn&) = delete;

    // The next command line without its CRLF and its Telnet commands. A
    // client that closes the connection yields "QUIT".
    void ReadLine(StrBuf* line, Error* e);
    // While a transfer runs: takes in what the client has sent without
    // waiting (kept, in order, for ReadLine) and tells whether one of the
    // lines waiting, however many, asks for ABOR or the connection has
    // ended (closed, reset or failed). A look that the session's own
    // interrupt (a stop) cuts short ends the looking, not the transfer.
    using TransferEvent = FtpTransferEvent;
    [[nodiscard]] TransferEvent CheckDuringTransfer();
    // The window, counted from an upload's clean data end, within which the
    // control connection's end shows a client that died mid-upload: a
    // killed client ends its data connection as cleanly as a finished one,
    // and its control connection a moment later (later on a busy host).
    // SettleFloorMs and the connection's least measured round trip (the
    // smoothed one counts the client's delayed acknowledgements of
    // replies), at most SettleCapMs; 0 where the connection cannot be
    // watched (not a TCP socket).
    static constexpr int SettleFloorMs = 250;
    static constexpr int SettleCapMs = 2000;
    [[nodiscard]] int SettleWindowMs() const;
    // The connection ended from the client's side (its close, a reset or a
    // receive failure); ReadLine's "QUIT" then stands for that.
    bool PeerEnded() const { return ended; }
    // Bytes taken in from the client so far.
    uint64_t TakenIn() const { return takenIn; }
    // After the reply that completes an upload, sent when TakenIn() was
    // takenAtReply: watches the connection for what is left of the settle
    // window after spentMs (counted from the data's end), taking in the
    // lines that come as CheckDuringTransfer does, and tells whether the
    // client died before reading the reply: its connection reset, failed,
    // or closed before its system had acknowledged every reply. A close
    // that acknowledges them and the watch's end show a client that lived
    // on; so does a line that comes after the reply, acknowledging it,
    // when the client sent nothing during the upload (quietUntilReply),
    // even with a reset found after it in the same look: a killed client's
    // system still sends what the client wrote before.
    // The watch lasts longer by what its own waits run late (a busy host),
    // up to SettleCapMs.
    [[nodiscard]] bool ReplyLeftUnread(uint64_t takenAtReply, bool quietUntilReply, int spentMs);
    // Sends the reply; nothing once the last word has gone (SendLastWord,
    // or the session's own last reply: FtpReply::IsLastReply).
    void SendReply(const FtpReply& reply, Error* e);
    // From another thread (the server's stop): the connection's last reply,
    // unless the session is sending one now (for longer than LastWordWaitMs),
    // has sent its own last reply or has begun to close the connection:
    // duringTransfer while a
    // transfer's preliminary reply (1xx)
    // awaits the one that ends it, else reply. Only what the system takes
    // at once is sent, so that a client that leaves its replies unread
    // holds up no stop. The session's replies after it go nowhere. True
    // when it went (the whole of it).
    static constexpr int LastWordWaitMs = 20;
    bool SendLastWord(const FtpReply& reply, const FtpReply& duringTransfer);
    // Ends the connection. While the client's side is still open (a 421, a
    // QUIT answered) the end of the stream follows the last reply, and
    // what the client still sends is read and dropped, while it keeps
    // coming (within two of the connection's round trips of the last), up
    // to its own end and within LingerMs and MaxQueued bytes: a close over
    // unread input resets the connection, and the reset can take the
    // reply with it. A client that sends nothing more is not waited for.
    static constexpr int LingerMs = 1000;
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
    // The millisecond tick count that the watch after an upload's reply
    // measures its window on (Stopwatch::Ticks); tests give their own.
    using TickClock = std::function<uint32_t()>;
    void SetTickClock(TickClock clock) { ticks = std::move(clock); }
    // From another thread: ends the current or next wait for a line.
    void Interrupt() { timeout->Interrupt(); }
    // Interrupt has been called: the session is stopping (or, before its
    // login, has given way to a newer connection).
    bool Interrupted() const { return timeout->Interrupted(); }

    NetTransport* GetTransport() const { return transport.get(); }

private:
    // Appends what one receive brought, less its Telnet commands.
    void TakeReceived(const char* chunk, int n);
    // One receive into the input; false when the connection has ended.
    bool ReceiveSome();
    // Moves the first complete line of the input into *line.
    bool TakeLine(StrBuf* line);
    // Looks at the lines not yet looked at for ABOR; true when one is.
    bool AbortQueued();
    bool RepliesAcknowledged() const;
    // What the system knows of the client's end, unread: a reset, or a
    // close before every reply was acknowledged.
    bool PeerLeftUnread();
    // Reads and drops input until the client's end or Close's bounds;
    // true at the client's end.
    bool DropUntilPeerEnds();
    uint32_t Ticks() const;

    std::unique_ptr<NetTransport> transport;
    std::unique_ptr<FtpTimeout> timeout;
    // Held by the session's sends and by the last word; guards the three
    // flags below, which the other thread reads.
    std::timed_mutex sendLock;
    bool lastWordSent = false;
    bool closing = false;
    // A preliminary reply (1xx) was the last one sent.
    bool transferOpen = false;
    TickClock ticks;
    TelnetFilter telnet;
    // Bytes received: input[head..] is what ReadLine has not yet taken, and
    // input[scanned..] the part not yet looked at for ABOR (the bytes after
    // the last line end seen).
    StrBuf input;
    uint32_t head = 0;
    uint32_t scanned = 0;
    bool ended = false;
    // The end was the client's close (not a reset or a failure).
    bool closedByPeer = false;
    // The end was a read that the session's own interrupt cut short.
    bool endedByUs = false;
    uint64_t takenIn = 0;
};
