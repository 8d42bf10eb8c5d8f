// Reading command lines and sending replies on the control connection.
#include "ftpd/wire/FtpControlConn.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "client/net/MsgNet.h"
#include "ftpd/wire/FtpUtil.h"
#include "ftpd/wire/MsgFtpWire.h"
#include "support/sys/Stopwatch.h"
#include "support/text/DebugLog.h"

namespace {

bool IsPassLine(const StrPtr& line) {
    if (line.Length() < 4 || strncasecmp(line.Text(), "PASS", 4) != 0)
        return false;
    return line.Length() == 4 || line.Text()[4] == ' ';
}

} // namespace

int FtpTimeout::IsAlive() {
    if (readingHeld) {
        readingHeld = false;
        return 1;
    }
    if (interrupted)
        return 0;
    int64_t now = Now();
    if (!start.seconds)
        start.seconds = now;
    if (deadline && now > deadline)
        return 0;
    return now <= start.seconds + limit;
}

void FtpTimeout::Restart() {
    start.seconds = Now();
}

FtpControlConn::FtpControlConn(std::unique_ptr<NetTransport> t)
    : transport(std::move(t)), timeout(std::make_unique<FtpTimeout>(300)) {
    if (transport) {
        transport->SetKeepAlive(timeout.get());
        // A 150 reply and the 226 after the transfer would otherwise wait
        // for the client's delayed acknowledgement of the first.
        transport->SetNoDelay();
        // ABOR may come as urgent data (its last byte, or a Telnet Synch
        // before it), which belongs to the line it ends.
        transport->SetUrgentInline();
    }
}

FtpControlConn::~FtpControlConn() {
    Close();
}

void FtpControlConn::Close() {
    if (!transport)
        return;
    {
        // From here on the last word leaves the transport alone.
        std::lock_guard<std::timed_mutex> hold(sendLock);
        closing = true;
    }
    if (ended) {
        transport->Close();
    } else {
        transport->EndSending();
        // A bounded wait that ran out closes at once.
        if (DropUntilPeerEnds())
            transport->Close();
        else
            transport->Abandon();
    }
    transport.reset();
}

bool FtpControlConn::DropUntilPeerEnds() {
    const uint32_t start = Ticks();
    // What a client sent before it read the reply arrives within a round
    // trip or so of what came before it.
    const int64_t tripMs = transport->LeastRoundTripUs() / 1000;
    const int quietMs =
        static_cast<int>(std::min<int64_t>(std::max<int64_t>(2 * tripMs, 1), LingerMs));
    uint64_t dropped = 0;
    char chunk[ReadSize];
    for (;;) {
        const int waited = static_cast<int>(Ticks() - start);
        if (waited >= LingerMs || dropped > MaxQueued ||
            !transport->InputWaits(std::min(quietMs, LingerMs - waited)))
            return false;
        Error e;
        // The input is there: the read does not wait, whatever a stop says.
        timeout->SetReadingHeld(true);
        const int n = transport->Receive(chunk, static_cast<int>(sizeof chunk), &e);
        timeout->SetReadingHeld(false);
        if (e.Test() || n <= 0)
            return !e.Test();
        dropped += static_cast<uint64_t>(n);
    }
}

void FtpControlConn::SetLoginLimit(int32_t seconds) {
    timeout->SetDeadline(seconds > 0 ? timeout->Now() + seconds : 0);
}

void FtpControlConn::ReadLine(StrBuf* line, Error* e) {
    // The inactivity limit counts from here, once: the bytes of a line that
    // arrive one by one do not restart it.
    timeout->Restart();
    for (;;) {
        if (TakeLine(line)) {
            if (DebugLog::Level(DT_FTP) >= 6)
                DebugLog::PrintLine("Client->FTP: ",
                                    IsPassLine(*line) ? StrPtr("PASS XXXXXX") : StrPtr(*line));
            return;
        }
        if (input.Length() - head > MaxBuffered) {
            e->Set(MsgFtpWire::LineTooLong);
            return;
        }
        if (!transport || ended) {
            input.Assign("QUIT\r\n");
            head = scanned = 0;
            continue;
        }

        char chunk[ReadSize];
        int n = transport->Receive(chunk, static_cast<int>(sizeof chunk), e);
        if (e->Test())
            return;
        if (n <= 0) {
            ended = closedByPeer = true;
            input.Assign("QUIT\r\n");
            head = scanned = 0;
            continue;
        }
        TakeReceived(chunk, n);
    }
}

bool FtpControlConn::TakeLine(StrBuf* line) {
    const char* t = input.Text();
    const uint32_t length = input.Length();
    for (uint32_t i = head; i + 1 < length; i++) {
        if (t[i] != '\r' || t[i + 1] != '\n')
            continue;
        line->Clear();
        line->AppendBytes(t + head, i - head);
        head = i + 2;
        if (scanned < head)
            scanned = head;
        if (head == length) {
            input.Clear();
            head = scanned = 0;
        } else if (head >= 4096 && head > length / 2) {
            // What was read goes once it is most of the buffer, so that
            // reading many queued lines stays linear.
            StrBuf rest;
            rest.AppendBytes(t + head, length - head);
            input.Assign(rest);
            scanned -= head;
            head = 0;
        }
        return true;
    }
    return false;
}

void FtpControlConn::TakeReceived(const char* chunk, int n) {
    takenIn += static_cast<uint64_t>(n);
    // Every other byte counts, a zero byte too: the line is what comes
    // before its CR LF, and the session refuses a line that holds a zero byte.
    telnet.Feed(chunk, static_cast<uint32_t>(n), &input);
}

bool FtpControlConn::ReceiveSome() {
    char chunk[ReadSize];
    Error e;
    // Only called once the system holds input, so the read does not wait:
    // a stop does not cut it short, and a line that the client sent before
    // a reset is taken before the reset.
    timeout->SetReadingHeld(true);
    int n = transport->Receive(chunk, static_cast<int>(sizeof chunk), &e);
    timeout->SetReadingHeld(false);
    if (e.Test() || n <= 0) {
        ended = true;
        closedByPeer = !e.Test();
        // A read that our own interrupt (a stop) cut short read nothing of
        // what the client's system sent: the connection's state tells.
        endedByUs = e.MatchesId(MsgNet::Interrupted);
        return false;
    }
    TakeReceived(chunk, n);
    return true;
}

FtpControlConn::TransferEvent FtpControlConn::CheckDuringTransfer() {
    if (!transport)
        return TransferEvent::Ended;
    // Lines that came with the command that started the transfer, or
    // behind it, wait in the input already, unread by any look.
    if (AbortQueued())
        return TransferEvent::Abort;
    // A stop lets a running transfer finish: a look that it cut short ends
    // the looking, not the transfer.
    if (ended)
        return endedByUs ? TransferEvent::None : TransferEvent::Ended;
    // A client that floods the connection is not read further here: past
    // MaxQueued bytes of lines, or MaxBuffered bytes without a line end
    // (which the next ReadLine refuses).
    // A read stops at an urgent byte, so an ABOR sent as urgent data takes
    // more than one; a few are taken per look.
    for (int reads = 0; reads < 64 && input.Length() - head <= MaxQueued &&
                        input.Length() - scanned <= MaxBuffered && transport->InputWaits(0);
         reads++) {
        if (!ReceiveSome())
            return endedByUs ? TransferEvent::None : TransferEvent::Ended;
        if (AbortQueued())
            return TransferEvent::Abort;
    }
    return TransferEvent::None;
}

bool FtpControlConn::AbortQueued() {
    // Each line is looked at once, however many wait before it; an ABOR
    // found stays where the next look finds it again.
    const char* t = input.Text();
    const uint32_t length = input.Length();
    for (uint32_t i = scanned; i + 1 < length; i++) {
        if (t[i] != '\r' || t[i + 1] != '\n')
            continue;
        if (i - scanned == 4 && !strncasecmp(t + scanned, "ABOR", 4))
            return true;
        scanned = i + 2;
    }
    return false;
}

int FtpControlConn::SettleWindowMs() const {
    const int64_t tripUs = transport ? transport->LeastRoundTripUs() : -1;
    if (tripUs < 0)
        return 0;
    // The two ends of a killed client leave its host together and travel
    // one path: they arrive apart by that path's jitter, which grows with
    // its round trip.
    const int64_t ms = SettleFloorMs + tripUs / 1000;
    return static_cast<int>(std::min<int64_t>(ms, SettleCapMs));
}

bool FtpControlConn::RepliesAcknowledged() const {
    return transport && transport->UnacknowledgedBytes() == 0;
}

bool FtpControlConn::PeerLeftUnread() {
    switch (transport ? transport->PeerSide() : NetPeerSide::Unknown) {
    case NetPeerSide::Reset:
        return true;
    case NetPeerSide::Closed:
        return !RepliesAcknowledged();
    case NetPeerSide::Open:
    case NetPeerSide::Unknown:
        break;
    }
    return false;
}

uint32_t FtpControlConn::Ticks() const {
    return ticks ? ticks() : Stopwatch::Ticks();
}

bool FtpControlConn::ReplyLeftUnread(uint64_t takenAtReply, bool quietUntilReply, int spentMs) {
    constexpr int LateToleranceMs = 2;
    const uint32_t start = Ticks();
    // Worked out when the first look has not told (a look that finds the
    // client's next line, as after most uploads, needs no window).
    int waitMs = -1;
    int length = 0;
    bool linesTell = quietUntilReply;
    if (!transport)
        return false;
    for (;;) {
        (void)CheckDuringTransfer();
        // A killed client's system still sends what the client wrote
        // before: held back until the reply acknowledged what came before
        // it, or late on a busy host, and then acknowledging the reply as
        // the next command of a live client does. So a line after the
        // reply tells of a client that read it only when nothing came
        // during the upload and the reply is acknowledged. It counts
        // before an end found in the same look: a client may reset its
        // connection at once after its command (the reset's own
        // acknowledgement is not taken, so the count tells what the line's
        // arrival acknowledged).
        if (takenIn > takenAtReply) {
            if (linesTell && RepliesAcknowledged())
                return false;
            linesTell = false;
        }
        // A dead client's system resets the connection as it closes it
        // over the unread reply, or the reply reaches a connection already
        // closed; a close that acknowledges every reply came after they
        // were read. (The count of bytes unacknowledged outlasts a reset.)
        if (ended)
            return endedByUs ? PeerLeftUnread() : !(closedByPeer && RepliesAcknowledged());
        if (waitMs < 0)
            waitMs = length = std::max(0, SettleWindowMs() - spentMs);
        const int waited = static_cast<int>(Ticks() - start);
        // A flood the look no longer reads waits as input: the watch ends.
        if (waited >= length || input.Length() - head > MaxQueued ||
            input.Length() - scanned > MaxBuffered)
            return false;
        const int asked = length - waited;
        const uint32_t before = Ticks();
        if (transport->InputWaits(asked))
            continue;
        // A wait that ran late tells of a busy host, where a killed
        // client's two connections may also close further apart: the
        // watch lasts as much longer, up to SettleCapMs.
        // (Lateness within the tick's rounding does not count.)
        const int late = static_cast<int>(Ticks() - before) - asked;
        if (late > LateToleranceMs)
            length = std::min(length + late, std::max(waitMs, SettleCapMs));
    }
}

void FtpControlConn::SendReply(const FtpReply& reply, Error* e) {
    StrBuf wire;
    reply.Format(&wire);
    if (DebugLog::Level(DT_FTP) >= 6)
        DebugLog::PrintLines("FTP->Client: ", wire);
    std::lock_guard<std::timed_mutex> hold(sendLock);
    if (!transport || lastWordSent)
        return;
    transferOpen = reply.Number() >= 100 && reply.Number() < 200;
    transport->Send(wire.Text(), static_cast<int>(wire.Length()), e);
    // The session's own last reply: a stop's last word never follows it,
    // whatever the session's state says (a QUIT before the login is a
    // login command until its dispatch has returned).
    if (reply.IsLastReply())
        lastWordSent = true;
}

bool FtpControlConn::SendLastWord(const FtpReply& reply, const FtpReply& duringTransfer) {
    // A session that sends a reply is done within moments, unless its
    // client leaves its replies unread: then the last word cannot go.
    std::unique_lock<std::timed_mutex> hold(sendLock, std::chrono::milliseconds(LastWordWaitMs));
    if (!hold.owns_lock() || closing || lastWordSent || !transport)
        return false;
    StrBuf wire;
    (transferOpen ? duringTransfer : reply).Format(&wire);
    if (DebugLog::Level(DT_FTP) >= 6)
        DebugLog::PrintLines("FTP->Client: ", wire);
    lastWordSent = true;
    const int length = static_cast<int>(wire.Length());
    return transport->SendAtOnce(wire.Text(), length) == length;
}
