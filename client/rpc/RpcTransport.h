// The RPC framing over a NetBuffer: a message is a 5-byte header (a check
// byte, the exclusive-or of the next four, then the body length as four
// little-endian bytes) followed by the body.
#pragma once

#include "client/net/NetBuffer.h"

class RpcSendBuffer;

class RpcTransport : public NetBuffer {
public:
    // The raw trace of what crosses is the messages' own, with their secret
    // values masked (RpcSendBuffer::ShownBody, RpcShownReceived).
    explicit RpcTransport(std::unique_ptr<NetTransport> transport);

    // Header and body as one piece (NetBuffer::SendWhole): buffered while
    // they fit, they reach the wire when the next message does not fit, a
    // receive waits or the buffer is flushed.
    void SendMessage(RpcSendBuffer* message, Error* receiveError, Error* sendError);
    // 1 for a message, 0 when no header came (end of stream or a failure in
    // receiveError), -1 for a bad header or a short body.
    int ReceiveMessage(StrBuf& body, Error* receiveError, Error* sendError);

private:
    void TraceReceived(const StrPtr& body);
};
