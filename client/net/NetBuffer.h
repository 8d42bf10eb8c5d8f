// NetBuffer wraps and owns another transport and gives it a send and a
// receive buffer, so that the RPC layer can write and read in small pieces
// while the wrapped transport moves large blocks. Each direction can be
// switched once to a raw deflate stream.
#pragma once

#include "client/net/NetEndPoint.h"
#include "support/text/StrBuf.h"

#include <memory>

struct z_stream_s;

class NetBuffer : public NetTransport {
public:
    explicit NetBuffer(std::unique_ptr<NetTransport> transport);
    ~NetBuffer() override;
    NetBuffer(const NetBuffer&) = delete;
    NetBuffer& operator=(const NetBuffer&) = delete;

    void SetBufferSizes(int minReceive, int minSend);

    // The largest message SendWhole copies into the buffer: one send for
    // it costs less than two, while larger ones (a large file's pieces) go
    // from the caller's memory.
    static constexpr int wholeMessageLimit = 64 << 10;

    void Send(const char* data, int length, Error* receiveError, Error* sendError);
    void Send(const char* data, int length, Error* e) override { Send(data, length, e, e); }
    // One message in two pieces, sent so that it never reaches the wire cut
    // by a send that ends inside it: up to wholeMessageLimit bytes it joins
    // the buffer (which grows to hold it; what is buffered goes first when
    // both do not fit); a larger one goes with what is buffered, its head and
    // the start of its body marked as followed at once by the rest, which is
    // sent from the caller's memory to its end. Everything buffered must have
    // come this way, so that it ends on a message.
    void SendWhole(const char* head, int headLength, const char* body, int bodyLength,
                   Error* receiveError, Error* sendError);
    // The length once all of it has arrived; 0 at end of stream or on failure.
    int Receive(char* buffer, int length, Error* receiveError, Error* sendError);
    int Receive(char* buffer, int length, Error* e) override {
        return Receive(buffer, length, e, e);
    }
    void Flush(Error* receiveError, Error* sendError);
    void RecvCompression(Error* e);
    void SendCompression(Error* e);
    // Received bytes not yet taken by Receive.
    int BufferedInput() const {
        return inputDropped ? 0 : static_cast<int>(io.receiveInto - receiveRead);
    }
    // The received bytes not yet taken, for a reader that takes what it
    // needs of them in place (then Skip) instead of through Receive: empty
    // when they are still compressed or Receive traces what it takes.
    StrPtr BufferedPlain() const;
    // Takes n bytes (at most the BufferedPlain ones) as Receive would.
    void Skip(int n) { receiveRead += n; }
    // Discards the buffered input and reads nothing more from the connection:
    // after input that cannot be decoded, nothing that follows can be trusted.
    // Receive then returns 0.
    void DropInput();

    int IsAlive() override;
    void DoHandshake(Error* e) override;
    const StrPtr* GetAddress(int flags) override { return transport->GetAddress(flags); }
    const StrPtr* GetPeerAddress(int flags) override { return transport->GetPeerAddress(flags); }
    int GetPort() override { return transport->GetPort(); }
    bool IsIPv6() override { return transport->IsIPv6(); }
    int IsAccepted() override { return transport ? transport->IsAccepted() : 0; }
    void Close() override { transport->Close(); }
    void SetKeepAlive(KeepAlive* k) override { transport->SetKeepAlive(k); }
    void SetNoDelay() override { transport->SetNoDelay(); }
    int GetSendBuffering() override { return transport->GetSendBuffering(); }
    int GetRecvBuffering() override { return transport->GetRecvBuffering(); }
    void GetPeerFingerprint(StrBuf& out) override { transport->GetPeerFingerprint(out); }

    NetTransport* GetTransport() { return transport.get(); }

    // The raw trace (net level 5): whether it is on, and its line for length
    // bytes that crossed, shown as shown ("NetBuffer snd 5: ..."), escaped
    // as the log's entries are, on one line.
    static bool RawTraceOn();
    static void TraceRaw(const char* what, const StrPtr& shown, uint32_t length);
    static void TraceRaw(const char* what, const StrPtr& bytes) {
        TraceRaw(what, bytes, bytes.Length());
    }

protected:
    // For a layer above that traces the bytes it sends and receives itself,
    // with what no trace may show masked: Send, SendWhole and Receive trace
    // nothing of them.
    void LeaveRawTraceToCaller() { rawTrace = false; }

private:
    char* SendStart() { return sendBuffer.Text(); }
    char* SendLimit() { return sendBuffer.Text() + sendBuffer.Length(); }
    char* ReceiveStart() { return receiveBuffer.Text(); }
    char* ReceiveLimit() { return receiveBuffer.Text() + receiveBuffer.Length(); }
    void CompactSend();
    void CompactReceive();
    void ResetReceive();
    // What the bytes a step sends are: whole messages (NetIoPtrs::sendWhole),
    // the start of one whose rest the next step sends at once (sendMore), or
    // a large message's body from the caller's memory, sent as a stream.
    enum class SendEnd { OnMessage, MoreFollows, Stream };
    int Step(Error* receiveError, Error* sendError, SendEnd end = SendEnd::OnMessage);
    int SendPending() const { return static_cast<int>(io.sendEnd - io.sendFrom); }
    // Room for n more bytes after the buffered ones, which must fit.
    char* SendRoom(int n);
    // Sends everything buffered; false when a step failed.
    bool PushPending(SendEnd end, Error* receiveError, Error* sendError);

    std::unique_ptr<NetTransport> transport;
    char* receiveRead;
    NetIoPtrs io;
    StrBuf sendBuffer;
    StrBuf receiveBuffer;
    int deflatePending = 0;
    bool inflatePending = false;
    bool inputDropped = false;
    bool rawTrace = true;
    std::unique_ptr<z_stream_s> inflater;
    std::unique_ptr<z_stream_s> deflater;
};
