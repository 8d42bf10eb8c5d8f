// RPC message framing.
#include "client/rpc/RpcTransport.h"

#include "client/rpc/MsgRpc.h"
#include "client/rpc/RpcBuffer.h"
#include "support/error/Error.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// The most a body grows by before its bytes have arrived.
constexpr uint32_t bodyChunk = 1u << 20;

} // namespace

RpcTransport::RpcTransport(std::unique_ptr<NetTransport> t) : NetBuffer(std::move(t)) {
    LeaveRawTraceToCaller();
}

void RpcTransport::SendMessage(RpcSendBuffer* message, Error* receiveError, Error* sendError) {
    message->EndVar();
    const StrBuf& body = message->Body();
    const uint32_t n = body.Length();
    if (n >= RpcSendBuffer::maxSendBody) {
        sendError->Set(MsgRpc::TooBigToSend);
        return;
    }
    char header[5];
    header[1] = static_cast<char>(n & 0xff);
    header[2] = static_cast<char>((n >> 8) & 0xff);
    header[3] = static_cast<char>((n >> 16) & 0xff);
    header[4] = static_cast<char>((n >> 24) & 0xff);
    header[0] = static_cast<char>(header[1] ^ header[2] ^ header[3] ^ header[4]);
    if (RawTraceOn()) {
        TraceRaw("snd", StrPtr(header, 5));
        StrBuf shown;
        message->ShownBody(&shown);
        TraceRaw("snd", shown, n);
    }
    SendWhole(header, 5, body.Text(), static_cast<int>(n), receiveError, sendError);
}

int RpcTransport::ReceiveMessage(StrBuf& body, Error* receiveError, Error* sendError) {
    // What has arrived already is taken in place, a header and a body at a
    // time; the rest through Receive, which waits for it.
    unsigned char header[5];
    StrPtr ready = BufferedPlain();
    if (ready.Length() >= 5) {
        std::memcpy(header, ready.Text(), 5);
        Skip(5);
    } else if (!Receive(reinterpret_cast<char*>(header), 5, receiveError, sendError)) {
        return 0;
    }
    if (RawTraceOn())
        TraceRaw("rcv", StrPtr(reinterpret_cast<const char*>(header), 5));
    const uint32_t n =
        header[1] | (header[2] << 8) | (header[3] << 16) | (static_cast<uint32_t>(header[4]) << 24);
    if (header[0] != (header[1] ^ header[2] ^ header[3] ^ header[4]) ||
        n < RpcRecvBuffer::minBody || n > RpcRecvBuffer::maxBody) {
        receiveError->Set(MsgRpc::NotAPartner);
        // Nothing after a bad header can be framed again.
        DropInput();
        return -1;
    }
    body.Clear();
    ready = BufferedPlain();
    if (ready.Length() >= n) {
        std::memcpy(body.AppendSpace(n), ready.Text(), n);
        Skip(static_cast<int>(n));
        TraceReceived(body);
        return 1;
    }
    // The body grows as it arrives, so a header alone cannot make the
    // receiver hold the most a body may claim.
    uint32_t got = 0;
    while (got < n) {
        const uint32_t step = std::min(n - got, bodyChunk);
        char* p = body.AppendSpace(step);
        if (!Receive(p, static_cast<int>(step), receiveError, sendError)) {
            body.Clear();
            receiveError->Set(MsgRpc::PartialRead);
            DropInput();
            return -1;
        }
        got += step;
    }
    TraceReceived(body);
    return 1;
}

void RpcTransport::TraceReceived(const StrPtr& body) {
    if (!RawTraceOn())
        return;
    StrBuf shown;
    RpcShownReceived(body, &shown);
    TraceRaw("rcv", shown, body.Length());
}
