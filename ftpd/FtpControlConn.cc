// Reading command lines and sending replies on the control connection.
#include "ftpd/FtpControlConn.h"

#include <cstring>
#include <utility>

#include "ftpd/FtpUtil.h"
#include "ftpd/MsgFtpd.h"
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
            e->Set(MsgFtpd::LineTooLong);
            return;
        }
        if (!transport) {
            input.Assign("QUIT\r\n");
            continue;
        }

        char chunk[ReadSize];
        int n = transport->Receive(chunk, static_cast<int>(sizeof chunk), e);
        if (e->Test())
            return;
        if (n <= 0) {
            input.Assign("QUIT\r\n");
            continue;
        }
        // Every byte counts, a zero byte too: the line is what comes before
        // its CR LF, and the session refuses a line that holds a zero byte.
        input.AppendBytes(chunk, static_cast<uint32_t>(n));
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
