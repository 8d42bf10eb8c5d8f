// Reading command lines and sending replies on the control connection.
#include "ftpd/wire/FtpControlConn.h"

#include <cstring>
#include <utility>

#include "ftpd/wire/FtpUtil.h"
#include "ftpd/wire/MsgFtpWire.h"
#include "support/text/DebugLog.h"

namespace {

bool IsPassLine(const StrPtr& line) {
    if (line.Length() < 4 || strncasecmp(line.Text(), "PASS", 4) != 0)
        return false;
    return line.Length() == 4 || line.Text()[4] == ' ';
}

const char* FindCrLf(const StrBuf& s) {
    const char* t = s.Text();
    for (uint32_t i = 0; i + 1 < s.Length(); i++) {
        if (t[i] == '\r' && t[i + 1] == '\n')
            return t + i;
    }
    return nullptr;
}

} // namespace

int FtpTimeout::IsAlive() {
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
    transport->Close();
    transport.reset();
}

void FtpControlConn::SetLoginLimit(int32_t seconds) {
    timeout->SetDeadline(seconds > 0 ? timeout->Now() + seconds : 0);
}

void FtpControlConn::ReadLine(StrBuf* line, Error* e) {
    // The inactivity limit counts from here, once: the bytes of a line that
    // arrive one by one do not restart it.
    timeout->Restart();
    for (;;) {
        if (const char* crlf = FindCrLf(input)) {
            uint32_t n = static_cast<uint32_t>(crlf - input.Text());
            line->Clear();
            line->AppendBytes(input.Text(), n);
            StrBuf rest;
            rest.AppendBytes(crlf + 2, input.Length() - n - 2);
            input.Assign(rest);
            if (DebugLog::Level(DT_FTP) >= 6) {
                StrBuf shown;
                if (IsPassLine(*line))
                    shown.Assign("PASS XXXXXX");
                else
                    FtpUtil::AppendEscaped(*line, &shown);
                DebugLog::Printf("Client->FTP: %.*s\n", static_cast<int>(shown.Length()),
                                 shown.Text());
            }
            return;
        }
        if (input.Length() > MaxBuffered) {
            e->Set(MsgFtpWire::LineTooLong);
            return;
        }
        if (!transport || ended) {
            input.Assign("QUIT\r\n");
            continue;
        }

        char chunk[ReadSize];
        int n = transport->Receive(chunk, static_cast<int>(sizeof chunk), e);
        if (e->Test())
            return;
        if (n <= 0) {
            ended = true;
            input.Assign("QUIT\r\n");
            continue;
        }
        TakeReceived(chunk, n);
    }
}

void FtpControlConn::TakeReceived(const char* chunk, int n) {
    // Every other byte counts, a zero byte too: the line is what comes
    // before its CR LF, and the session refuses a line that holds a zero byte.
    telnet.Feed(chunk, static_cast<uint32_t>(n), &input);
}

FtpControlConn::TransferEvent FtpControlConn::CheckDuringTransfer() {
    if (!transport || ended)
        return TransferEvent::Ended;
    // A client that floods the connection is not read further here; the
    // next ReadLine refuses the overlong line.
    // A read stops at an urgent byte, so an ABOR sent as urgent data takes
    // more than one; a few are taken per look.
    for (int reads = 0; reads < 4 && input.Length() <= MaxBuffered && transport->InputWaits(0);
         reads++) {
        char chunk[ReadSize];
        Error e;
        int n = transport->Receive(chunk, static_cast<int>(sizeof chunk), &e);
        if (e.Test() || n <= 0) {
            ended = true;
            return TransferEvent::Ended;
        }
        TakeReceived(chunk, n);
    }
    const char* t = input.Text();
    const char* end = t + input.Length();
    for (const char* p = t; p + 1 < end; p++) {
        if (p[0] != '\r' || p[1] != '\n')
            continue;
        if (p - t == 4 && !strncasecmp(t, "ABOR", 4))
            return TransferEvent::Abort;
        t = p + 2;
    }
    return TransferEvent::None;
}

bool FtpControlConn::RepliesDelivered() const {
    return transport && transport->UnacknowledgedBytes() == 0;
}

bool FtpControlConn::AwaitRepliesDelivered(int waitMs) {
    // Looked at in steps: the system wakes no one at an acknowledgement.
    constexpr int step = 20;
    for (int waited = 0;; waited += step) {
        if (RepliesDelivered())
            return true;
        if (!transport || ended)
            return false;
        if (waited >= waitMs)
            return true;
        if (transport->InputWaits(step) && CheckDuringTransfer() != TransferEvent::Ended)
            return true;
    }
}

void FtpControlConn::SendReply(const FtpReply& reply, Error* e) {
    StrBuf wire;
    reply.Format(&wire);
    if (DebugLog::Level(DT_FTP) >= 6)
        DebugLog::Printf("FTP->Client: %s", wire.Text());
    if (!transport)
        return;
    transport->Send(wire.Text(), static_cast<int>(wire.Length()), e);
}
