// Opening the data connection and moving files and listings across it. A
// binary, file-structure download of a plain local file is handed to the
// transport to send from the file's descriptor where it can (plain TCP);
// every other transfer is read, converted and sent here block by block.
#include "ftpd/wire/FtpDataConn.h"
#include "ftpd/wire/FtpControlConn.h"

#include <cstring>

#include "client/net/MsgNet.h"
#include "ftpd/wire/FtpUtil.h"
#include "ftpd/wire/MsgFtpWire.h"
#include "support/files/FileSys.h"
#include "support/sys/Stopwatch.h"
#include "support/text/DebugLog.h"

namespace {

const char endOfFile[2] = {'\xff', '\x02'};

} // namespace

int FtpTransferWatch::IsAlive() {
    if (cut || !idle->IsAlive())
        return 0;
    return Looked() ? 0 : 1;
}

void FtpTransferWatch::Reset() {
    event = FtpControlConn::TransferEvent::None;
    lastCheck = Stopwatch::Ticks();
}

bool FtpTransferWatch::Looked() {
    if (event == FtpControlConn::TransferEvent::None) {
        const uint32_t now = Stopwatch::Ticks();
        if (!control || now - lastCheck < CheckMs)
            return false;
        lastCheck = now;
        event = control->CheckDuringTransfer();
    }
    return event != FtpControlConn::TransferEvent::None;
}

bool FtpTransferWatch::Stop(Error* e) {
    if (cut) {
        e->Set(MsgFtpWire::TransferCut);
        return true;
    }
    if (!Looked())
        return false;
    e->Set(event == FtpControlConn::TransferEvent::Abort ? MsgFtpWire::AbortRequested
                                                         : MsgFtpWire::ControlEnded);
    return true;
}

int FtpDataWait::IsAlive() {
    if (end == End::None && control) {
        // A line that came is answered before a stop ends the session.
        switch (control->CheckDuringTransfer()) {
        case FtpTransferEvent::Abort:
            end = End::Abort;
            break;
        case FtpTransferEvent::Ended:
            end = End::ControlEnded;
            break;
        case FtpTransferEvent::None:
            if (control->Interrupted()) {
                if (stopSeen)
                    end = End::Stopped;
                stopSeen = true;
            }
            break;
        }
    }
    if (end != End::None)
        return 0;
    return limit ? limit->IsAlive() : 1;
}

bool FtpDataWait::Report(Error* e) const {
    switch (end) {
    case End::None:
        return false;
    case End::Abort:
        e->Set(MsgFtpWire::AbortRequested);
        break;
    case End::ControlEnded:
        e->Set(MsgFtpWire::ControlEnded);
        break;
    case End::Stopped:
        e->Set(MsgFtpWire::DataWaitStopped);
        break;
    }
    return true;
}

FtpDataConn::FtpDataConn() = default;

FtpDataConn::~FtpDataConn() {
    Close();
}

void FtpDataConn::SetPeerAddress(const StrPtr& p) {
    peer.Assign(p);
}

void FtpDataConn::SetActive(const StrPtr& a) {
    Close();
    address.Assign(a);
    passive = 0;
}

void FtpDataConn::ListenPassive(const StrPtr& listenAddress, Error* e) {
    Close();
    StrBuf text;
    text.Assign(listenAddress);
    std::unique_ptr<NetEndPoint> endPoint(
        NetEndPoint::Create(text.Text(), NetEndPoint::AllowTcp, e));
    if (e->Test())
        return;
    endPoint->Listen(e);
    if (e->Test())
        return;
    listener = std::move(endPoint);
    address.Assign(*listener->GetListenAddress(NetAddrWithPort));
    passive = 1;
}

void FtpDataConn::Open(Error* e) {
    if (!address.Length()) {
        e->Set(MsgFtpWire::NoDataPort);
        return;
    }
    if (passive) {
        if (!listener) {
            e->Set(MsgFtpWire::NoDataPort);
            return;
        }
        // Only the control connection's own client may take the transfer; a
        // connection from anywhere else is dropped and the wait goes on,
        // within one limit for the whole wait.
        FtpTimeout limit(AcceptLimit);
        limit.SetClock(clock);
        limit.Restart();
        FtpDataWait wait(&limit, control);
        for (;;) {
            Error accepting;
            std::unique_ptr<NetTransport> t(listener->Accept(&wait, &accepting));
            // Cut short, the wait closes the data port: the client is not
            // to connect to it later.
            if (wait.Report(e)) {
                Close();
                return;
            }
            if (accepting.Test()) {
                e->CopyFrom(accepting);
                return;
            }
            const StrPtr* from = t->GetPeerAddress(0);
            if (from && from->Length() == peer.Length() &&
                !memcmp(from->Text(), peer.Text(), peer.Length())) {
                transport = std::move(t);
                break;
            }
            t->Close();
        }
        listener.reset();
    } else {
        std::unique_ptr<NetEndPoint> endPoint(
            NetEndPoint::Create(address.Text(), NetEndPoint::AllowTcp, e));
        if (e->Test())
            return;
        FtpDataWait wait(nullptr, control);
        Error connecting;
        transport = endPoint->ConnectWatched(&wait, &connecting);
        if (wait.Report(e)) {
            transport.reset();
            Close();
            return;
        }
        if (connecting.Test()) {
            transport.reset();
            e->CopyFrom(connecting);
            return;
        }
    }
    idle.Restart();
    watch.Reset();
    transport->SetKeepAlive(&watch);
}

void FtpDataConn::SetMode(Representation type, AfterTransfer after, Structure s) {
    binary = type == Representation::Image;
    keepOpen = after == AfterTransfer::KeepOpen;
    structure = s == Structure::Record;
}

void FtpDataConn::SendBlock(const StrPtr& block, Error* e) {
    if (!transport) {
        e->Set(MsgFtpWire::NoDataPort);
        return;
    }
    // A send waits on the keep-alive only while it may also read, so the
    // block goes out through combined steps with a little receive space:
    // a client that stops reading for the idle limit ends the transfer, and
    // one that closes its side is seen at once. What a client sends on a
    // download connection is dropped.
    NetIoPtrs io;
    io.sendFrom = block.Text();
    io.sendEnd = block.Text() + block.Length();
    char discard[512];
    Error receiveError;
    while (io.sendFrom < io.sendEnd) {
        idle.Restart();
        io.receiveInto = discard;
        io.receiveEnd = discard + sizeof discard;
        int moved = transport->SendOrReceive(io, e, &receiveError);
        if (watch.Stop(e))
            return;
        if (e->Test())
            return;
        if (receiveError.Test()) {
            e->CopyFrom(receiveError);
            return;
        }
        if (!moved) {
            e->Set(MsgNet::SendFailed);
            return;
        }
    }
}

// A binary, file-structure download of a plain local file goes from the
// file to the socket inside the system, in steps that keep the limits and
// failures of SendBlock; when it stops short, the file is positioned after
// what was sent.
FtpDataConn::DirectSend FtpDataConn::SendDirect(FileSys* file, Error* e) {
    const int fd = file->ZeroCopyDescriptor();
    if (fd < 0 || !transport || !transport->CanSendFromFile())
        return DirectSend::NotPossible;
    int64_t offset = file->Tell();
    const int64_t start = offset;
    char discard[512];
    Error receiveError;
    for (;;) {
        idle.Restart();
        NetIoPtrs io;
        io.receiveInto = discard;
        io.receiveEnd = discard + sizeof discard;
        const int64_t before = offset;
        const int moved = transport->SendFromFile(fd, &offset, DirectChunk, io, e, &receiveError);
        if (watch.Stop(e) || e->Test())
            return DirectSend::Failed;
        if (receiveError.Test()) {
            e->CopyFrom(receiveError);
            return DirectSend::Failed;
        }
        if (!moved)
            break;
        if (offset > before && DebugLog::Level(DT_FTP) >= 9)
            DebugLog::Printf("FTP Sent %lld bytes of binary data\n",
                             static_cast<long long>(offset - before));
    }
    const bool whole = offset >= file->Size();
    if (offset != start)
        file->Seek(offset, e);
    if (e->Test())
        return DirectSend::Failed;
    return whole ? DirectSend::Done : DirectSend::NotPossible;
}

void FtpDataConn::SendFile(FileSys* file, Error* e) {
    if (binary && !structure && SendDirect(file, e) != DirectSend::NotPossible) {
        if (!keepOpen)
            Close();
        return;
    }
    // Storage for one block, its bytes left as they are: the file's read
    // fills them.
    StrBuf buffer;
    buffer.SetLength(BlockSize);
    StrBuf converted;
    for (;;) {
        int n = file->Read(buffer.Text(), BlockSize, e);
        if (e->Test() || n <= 0)
            break;
        StrPtr block(buffer.Text(), static_cast<uint32_t>(n));
        if (binary) {
            SendBlock(block, e);
            if (e->Test())
                break;
            if (DebugLog::Level(DT_FTP) >= 9)
                DebugLog::Printf("FTP Sent %d bytes of binary data\n", n);
            continue;
        }
        if (structure)
            FtpUtil::LfToRecordMark(block, &converted);
        else
            FtpUtil::LfToCrLf(block, &converted);
        SendBlock(converted, e);
        if (e->Test())
            break;
        if (DebugLog::Level(DT_FTP) >= 9)
            DebugLog::PrintLines("FTP Send Buffer: ", converted);
    }
    if (!e->Test() && !binary && structure)
        SendBlock(StrPtr(endOfFile, 2), e);
    if (!keepOpen)
        Close();
}

void FtpDataConn::WriteReceived(FileSys* file, const StrPtr& converted, Error* e) {
    if (converted.Length())
        file->Write(converted.Text(), static_cast<int>(converted.Length()), e);
}

FtpDataConn::Received FtpDataConn::ReceiveFile(FileSys* file, Error* e) {
    // One receive block for the whole transfer, not zeroed: each receive
    // fills what it reports.
    StrBuf buffer;
    buffer.SetLength(ReceiveBlockSize);
    // A CR, or in record structure a 0xFF, at the end of a block may begin a
    // pair that the next block completes: it waits in held.
    StrBuf held;
    StrBuf pending;
    StrBuf converted;
    for (;;) {
        if (!transport) {
            e->Set(MsgFtpWire::NoDataPort);
            break;
        }
        idle.Restart();
        int n = transport->Receive(buffer.Text(), ReceiveBlockSize, e);
        if (watch.Stop(e) || e->Test() || n <= 0)
            break;
        if (binary) {
            file->Write(buffer.Text(), n, e);
            if (e->Test())
                return Received::WriteFailed;
            if (DebugLog::Level(DT_FTP) >= 9)
                DebugLog::Printf("FTP Received %d bytes of binary data\n", n);
            continue;
        }
        pending.Assign(held);
        pending.AppendBytes(buffer.Text(), static_cast<uint32_t>(n));
        held.Clear();
        char wait = structure ? '\xff' : '\r';
        uint32_t take = pending.Length();
        if (pending.Text()[take - 1] == wait) {
            take--;
            held.AppendBytes(pending.Text() + take, 1);
        }
        StrPtr part(pending.Text(), take);
        if (structure)
            FtpUtil::RecordMarkToLf(part, &converted);
        else
            FtpUtil::CrLfToLf(part, &converted);
        WriteReceived(file, converted, e);
        if (e->Test())
            return Received::WriteFailed;
        if (DebugLog::Level(DT_FTP) >= 9)
            DebugLog::PrintLines("FTP Receive Buffer: ", converted);
    }
    const bool ended = !e->Test();
    if (ended && held.Length())
        WriteReceived(file, held, e);
    if (!keepOpen)
        Close();
    return ended && e->Test() ? Received::WriteFailed : Received::Ended;
}

void FtpDataConn::DiscardRest() {
    if (transport) {
        // One limit for the whole of it, counted from here: for the waits
        // (the watch asks it) and between the reads of a client that never
        // lets them wait.
        idle.SetLimit(DiscardLimit);
        idle.SetClock(clock);
        idle.Restart();
        StrBuf buffer;
        buffer.SetLength(ReceiveBlockSize);
        uint64_t dropped = 0;
        Error e;
        while (dropped < DiscardMost && idle.IsAlive()) {
            const int n = transport->Receive(buffer.Text(), ReceiveBlockSize, &e);
            if (watch.Stop(&e) || e.Test() || n <= 0)
                break;
            dropped += static_cast<uint64_t>(n);
        }
        idle.SetLimit(IdleLimit);
        idle.SetClock(nullptr);
    }
    Close();
}

void FtpDataConn::AppendWireText(const StrPtr& text, StrBuf* wire) const {
    if (binary) {
        wire->Append(text);
        return;
    }
    const char* p = text.Text();
    const char* end = p + text.Length();
    while (p < end) {
        const char* q = p;
        while (q < end && *q != '\n' && *q != '\r')
            q++;
        wire->AppendBytes(p, static_cast<uint32_t>(q - p));
        wire->Append("\r\n");
        if (q < end)
            q += (*q == '\r' && q + 1 < end && q[1] == '\n') ? 2 : 1;
        p = q;
    }
}

void FtpDataConn::QueueText(const StrPtr& text, Error* e) {
    AppendWireText(text, &queuedText);
    if (queuedText.Length() >= TextBlockSize)
        FlushText(e);
}

void FtpDataConn::FlushText(Error* e) {
    if (!queuedText.Length())
        return;
    SendBlock(queuedText, e);
    if (!e->Test() && DebugLog::Level(DT_FTP) >= 9)
        DebugLog::PrintLines("FTP Sent Data: ", queuedText);
    queuedText.Clear();
}

void FtpDataConn::SendText(const StrPtr& text, Error* e) {
    QueueText(text, e);
    if (!e->Test())
        FlushText(e);
}

void FtpDataConn::Close() {
    if (transport) {
        // After an ABOR the client's data is not waited for.
        if (watch.Event() != FtpControlConn::TransferEvent::None)
            transport->Abandon();
        else
            transport->Close();
        transport.reset();
    }
    listener.reset();
    address.Clear();
    queuedText.Clear();
    passive = 0;
}
