// The FTP data connection of one session: where the next transfer goes (an
// address given by PORT, or a listener opened by PASV), opening it when a
// transfer starts, moving a file or listing text in ASCII or binary type with
// file or record structure, and closing it after each transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "ftpd/wire/FtpTimeout.h"
#include "support/error/Error.h"
#include "support/text/StrBuf.h"

#include "client/net/NetEndPoint.h"

class FileSys;
class FtpControlConn;

// The keep-alive of a data connection: its wait gives up at the idle limit,
// when the control connection asks for ABOR or ends, or once the server's
// stop has cut the transfer. Between waits the transfer loops ask Stop.
// Both look at the control connection at most every CheckMs, so a transfer
// that never waits still hears an ABOR and one that waits often makes no
// more system calls for it.
class FtpTransferWatch : public KeepAlive {
public:
    static constexpr uint32_t CheckMs = 100;

    FtpTransferWatch(FtpTimeout* idle) : idle(idle) {}
    int IsAlive() override;

    void SetControl(FtpControlConn* c) { control = c; }
    // A new transfer: nothing seen yet (a cut stays).
    void Reset();
    // From any thread (the server's stop): every wait and look from now on
    // ends the transfer.
    void Cut() { cut = true; }
    // True when the transfer is to end; e then says why.
    [[nodiscard]] bool Stop(Error* e);
    // What ended the transfer from the control connection, if anything.
    FtpTransferEvent Event() const { return event; }

private:
    // Looks at the control connection when CheckMs have passed since the
    // last look; true once the transfer is to end.
    [[nodiscard]] bool Looked();

    FtpTimeout* idle;
    FtpControlConn* control = nullptr;
    FtpTransferEvent event = FtpTransferEvent::None;
    uint32_t lastCheck = 0;
    std::atomic<bool> cut{false};
};

// The keep-alive of the wait for a data connection (the client's to a
// passive listener, or ours to a PORT address): gives up at its limit (if
// any), once the control connection asks for ABOR or ends, and once the
// session is stopped (a stop lets a running transfer finish, but does not
// wait for a connection not yet made). The wait asks it seldom, so every
// poll looks at the control connection. A stop ends the wait at the look
// after the one that found it: the slice of waiting between them takes a
// connection already made (a passive one waiting to be accepted).
class FtpDataWait : public KeepAlive {
public:
    // What ended the wait other than its limit.
    enum class End { None, Abort, ControlEnded, Stopped };

    // A null limit: none but the system's.
    FtpDataWait(FtpTimeout* limit, FtpControlConn* control) : limit(limit), control(control) {}
    int IsAlive() override;
    End Ended() const { return end; }
    // When the control connection or a stop ended the wait, sets e to say
    // which and answers true.
    [[nodiscard]] bool Report(Error* e) const;

private:
    FtpTimeout* limit;
    FtpControlConn* control;
    End end = End::None;
    bool stopSeen = false;
};

class FtpDataConn {
public:
    static constexpr int BlockSize = 8192;
    // An upload is read in large blocks: a system call and a file write for
    // every 8 KiB cost more than the copying.
    static constexpr int ReceiveBlockSize = 256 * 1024;
    // The most one step of a zero-copy send hands the system.
    static constexpr int64_t DirectChunk = 1 << 20;
    // How long a passive listener waits for the client's connection.
    static constexpr int32_t AcceptLimit = 60;
    // How long an open data connection may move no byte.
    static constexpr int32_t IdleLimit = 300;
    // The most DiscardRest reads of what a client still sends, and for how
    // long, before it closes the connection all the same.
    static constexpr uint64_t DiscardMost = 64u << 20;
    static constexpr int32_t DiscardLimit = 15;

    FtpDataConn();
    ~FtpDataConn();

    FtpDataConn(const FtpDataConn&) = delete;
    FtpDataConn& operator=(const FtpDataConn&) = delete;

    // The control connection's peer: a passive listener accepts data
    // connections from this address only.
    void SetPeerAddress(const StrPtr& peer);
    // The control connection whose ABOR or end stops a transfer, or the
    // wait for a passive connection.
    void WatchControl(FtpControlConn* c) {
        control = c;
        watch.SetControl(c);
    }
    // The clock of the wait for a passive connection; tests give their own.
    void SetClock(FtpTimeout::Clock c) { clock = std::move(c); }
    FtpTransferEvent StopEvent() const { return watch.Event(); }
    // From any thread (the server's stop): the running transfer, and any
    // later one, fails at its next wait or block.
    void Cut() { watch.Cut(); }

    void SetActive(const StrPtr& address);
    void ListenPassive(const StrPtr& listenAddress, Error* e);
    // Connects to the PORT address (within the system's limit), or awaits
    // the client's connection to the PASV listener for AcceptLimit seconds.
    // A wait that an ABOR, the control connection's end or a stop cuts
    // short forgets the address and closes the listener; e then says which
    // (MsgFtpWire::AbortRequested, ControlEnded, DataWaitStopped).
    void Open(Error* e);
    // The representation type (TYPE A or I), whether the connection stays
    // open after a transfer, and the structure (STRU F or R).
    enum class Representation { Ascii, Image };
    enum class AfterTransfer { Close, KeepOpen };
    enum class Structure { File, Record };
    void SetMode(Representation type, AfterTransfer after, Structure structure);

    void SendFile(FileSys* file, Error* e);
    // How a receive ended: at the data's end or a failure of the transfer
    // (the connection closed), or at a failure to write into the file
    // (WriteFailed, e says why): the connection is then left open with
    // what the client still sends unread, since a close now would reset
    // it and the client could lose the reply; DiscardRest ends it once the
    // reply has gone.
    enum class Received { Ended, WriteFailed };
    Received ReceiveFile(FileSys* file, Error* e);
    // Reads and drops what the client still sends until its end (within
    // DiscardMost bytes and DiscardLimit seconds, an ABOR, the control
    // connection's end or a cut), then closes the connection: a close
    // after the client's end resets nothing.
    void DiscardRest();
    // Listing text, each piece's line ends made CR LF in ASCII type. Queued
    // pieces are gathered and sent in blocks of about TextBlockSize (a send
    // per line costs more than the line); FlushText sends what is left.
    // SendText is the two at once.
    static constexpr uint32_t TextBlockSize = 64 * 1024;
    void QueueText(const StrPtr& text, Error* e);
    void FlushText(Error* e);
    void SendText(const StrPtr& text, Error* e);
    void Close();

    const StrBuf& GetAddress() const { return address; }
    int IsPassive() const { return passive; }
    bool HasListener() const { return listener != nullptr; }
    bool IsOpen() const { return transport != nullptr; }

private:
    friend class FtpDataConnProbe; // tests hand it an open transport

    void SendBlock(const StrPtr& block, Error* e);
    // What a direct send did: not possible (or stopped short without a
    // failure: the ordinary loop sends the rest from the file's position),
    // done (the whole file went), or failed (e holds why).
    enum class DirectSend { NotPossible, Done, Failed };
    [[nodiscard]] DirectSend SendDirect(FileSys* file, Error* e);
    void WriteReceived(FileSys* file, const StrPtr& converted, Error* e);
    void AppendWireText(const StrPtr& text, StrBuf* wire) const;

    std::unique_ptr<NetTransport> transport;
    std::unique_ptr<NetEndPoint> listener;
    int binary = 0;
    int keepOpen = 0;
    int structure = 0;
    StrBuf address;
    int passive = 0;
    StrBuf peer;
    StrBuf queuedText;
    FtpControlConn* control = nullptr;
    FtpTimeout::Clock clock;
    FtpTimeout idle{IdleLimit};
    FtpTransferWatch watch{&idle};
};
