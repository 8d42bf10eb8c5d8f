// Buffered, optionally deflated transport.
#include "client/net/NetBuffer.h"

#include "client/net/MsgNet.h"
#include "support/text/DebugLog.h"
#include "support/text/TunableTable.h"
#include "support/error/Error.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <zlib.h>

namespace {

// Collects small writes in one buffer and serves small reads from another, moving both through
// Step, one transport call that handles the two directions together. In io, sendFrom to sendEnd
// are the bytes waiting to go and receiveInto to receiveEnd the space for arrivals; receiveRead
// marks the first byte not yet taken. Large plain transfers point io at the caller's memory for a
// time and then back at the buffers. With compression on, zlib can hold output back, so Flush must
// follow the last Send.
bool NetOn(int level) {
    return DebugLog::Level(DT_NET) >= level;
}

// The buffer's Length serves as its capacity in SendLimit and ReceiveLimit; how much of it is in
// use is known only from the io pointers.
void Allocate(StrBuf& buf, int size) {
    buf.Clear();
    buf.AppendSpace(static_cast<uint32_t>(size));
}

} // namespace

bool NetBuffer::RawTraceOn() {
    return NetOn(5);
}

void NetBuffer::TraceRaw(const char* what, const StrPtr& shown, uint32_t length) {
    StrBuf head("NetBuffer ");
    head.AppendCStr(what);
    head.Extend(' ');
    head.AppendInt(static_cast<int>(length));
    head.Append(": ");
    DebugLog::PrintLine(head, shown);
}

NetBuffer::NetBuffer(std::unique_ptr<NetTransport> t) : transport(std::move(t)) {
    // At least one byte, because with an empty buffer a compressed Send would have no room to
    // write into.
    Allocate(sendBuffer, std::max(1, TunableTable::Get(TUN_NET_BUFSIZE)));
    Allocate(receiveBuffer, std::max(1, TunableTable::Get(TUN_NET_RCVBUFSIZE)));
    io.sendFrom = io.sendEnd = SendStart();
    receiveRead = io.receiveInto = ReceiveStart();
    io.receiveEnd = ReceiveLimit();
}

NetBuffer::~NetBuffer() {
    // zlib's inner state is freed here; the unique_ptr releases only the outer struct.
    if (inflater)
        inflateEnd(inflater.get());
    if (deflater)
        deflateEnd(deflater.get());
}

// Grows the buffers and never shrinks them. Pending bytes are copied to the start of the new
// buffer before the old one is replaced, and the pointers are then set again because they pointed
// into the old one. With 10 unread bytes and minReceive 8192, receiveInto ends at offset 10 and
// receiveEnd at 8192.
void NetBuffer::SetBufferSizes(int minReceive, int minSend) {
    if (minReceive > static_cast<int>(receiveBuffer.Length())) {
        StrBuf grown;
        Allocate(grown, minReceive);
        const int pending = BufferedInput();
        std::memcpy(grown.Text(), receiveRead, static_cast<size_t>(pending));
        receiveBuffer = std::move(grown);
        receiveRead = ReceiveStart();
        io.receiveInto = receiveRead + pending;
        io.receiveEnd = ReceiveLimit();
    }
    if (minSend > static_cast<int>(sendBuffer.Length())) {
        StrBuf grown;
        Allocate(grown, minSend);
        const size_t pending = static_cast<size_t>(io.sendEnd - io.sendFrom);
        std::memcpy(grown.Text(), io.sendFrom, pending);
        sendBuffer = std::move(grown);
        io.sendFrom = SendStart();
        io.sendEnd = SendStart() + pending;
    }
}

// Moves bytes only when the end of the buffer is reached and there is space in front. In a buffer
// of 10 with bytes 4 to 10 pending, the 6 bytes move to the start and leave room for 4. A
// completely full buffer stays as it is.
void NetBuffer::CompactSend() {
    if (io.sendFrom == io.sendEnd) {
        io.sendFrom = io.sendEnd = SendStart();
    } else if (io.sendEnd == SendLimit() && io.sendFrom != SendStart()) {
        const size_t pending = static_cast<size_t>(io.sendEnd - io.sendFrom);
        std::memmove(SendStart(), io.sendFrom, pending);
        io.sendFrom = SendStart();
        io.sendEnd = SendStart() + pending;
    }
}

// Runs before send steps, since such a step may also receive. After DropInput it throws away
// whatever has arrived in the meantime.
void NetBuffer::CompactReceive() {
    if (receiveRead == io.receiveInto || inputDropped) {
        ResetReceive();
    } else if (io.receiveInto == ReceiveLimit() && receiveRead != ReceiveStart()) {
        const size_t pending = static_cast<size_t>(io.receiveInto - receiveRead);
        std::memmove(ReceiveStart(), receiveRead, pending);
        receiveRead = ReceiveStart();
        io.receiveInto = ReceiveStart() + pending;
        io.receiveEnd = ReceiveLimit();
    }
}

void NetBuffer::ResetReceive() {
    receiveRead = io.receiveInto = ReceiveStart();
    io.receiveEnd = ReceiveLimit();
}

int NetBuffer::Step(Error* receiveError, Error* sendError, SendEnd end) {
    // The flags describe this one call only and are cleared after it, so a later step does not
    // inherit them.
    io.sendMore = end == SendEnd::MoreFollows;
    io.sendWhole = end == SendEnd::OnMessage;
    const int r = transport->SendOrReceive(io, sendError, receiveError);
    io.sendMore = io.sendWhole = false;
    return r;
}

char* NetBuffer::SendRoom(int n) {
    if (io.sendFrom == io.sendEnd) {
        io.sendFrom = io.sendEnd = SendStart();
    } else if (SendLimit() - io.sendEnd < n) {
        // Unlike CompactSend, this moves the bytes as soon as the tail is too short for n. In a
        // buffer of 100 with bytes 60 to 90 pending and n 50, the tail has 10, and after the move
        // 70.
        const size_t pending = static_cast<size_t>(io.sendEnd - io.sendFrom);
        std::memmove(SendStart(), io.sendFrom, pending);
        io.sendFrom = SendStart();
        io.sendEnd = SendStart() + pending;
    }
    return const_cast<char*>(io.sendEnd);
}

bool NetBuffer::PushPending(SendEnd end, Error* receiveError, Error* sendError) {
    // One step may send only part, hence the loop; on failure the unsent bytes stay between the
    // pointers.
    while (io.sendFrom < io.sendEnd) {
        CompactReceive();
        if (!Step(receiveError, sendError, end))
            return false;
    }
    io.sendFrom = io.sendEnd = SendStart();
    return true;
}

void NetBuffer::SendWhole(const char* head, int headLength, const char* body, int bodyLength,
                          Error* receiveError, Error* sendError) {
    if (deflater) {
        // Compressed bytes end where the stream is flushed, not per message.
        Send(head, headLength, receiveError, sendError);
        if (!sendError->Test())
            Send(body, bodyLength, receiveError, sendError);
        return;
    }
    if (rawTrace && NetOn(5)) {
        TraceRaw("snd", StrPtr(head, static_cast<uint32_t>(headLength)));
        TraceRaw("snd", StrPtr(body, static_cast<uint32_t>(bodyLength)));
    }
    const int whole = headLength + bodyLength;
    const int had = static_cast<int>(sendBuffer.Length());
    // Doubling avoids growing again for each slightly larger message: 5000 bytes in a buffer of
    // 4096 give 8192. The cap cannot cut below the message, as whole is within the limit here.
    if (whole <= wholeMessageLimit && whole > had)
        SetBufferSizes(0, std::min(wholeMessageLimit, std::max(whole, 2 * had)));
    const int size = static_cast<int>(sendBuffer.Length());
    const bool fits = whole <= size;
    const int buffered = fits ? whole : headLength;
    // Only the head must fit when the message is too large for the buffer; its body is then split
    // below.
    if (SendPending() + buffered > size &&
        !PushPending(SendEnd::OnMessage, receiveError, sendError))
        return;
    if (fits) {
        char* at = SendRoom(whole);
        std::memcpy(at, head, static_cast<size_t>(headLength));
        std::memcpy(at + headLength, body, static_cast<size_t>(bodyLength));
        io.sendEnd = at + whole;
        return;
    }
    // The head and the start of the body fill the buffer (no send of a few
    // bytes alone, no TLS record of them), which goes marked as followed at
    // once by the rest of the body.
    const int start = size - SendPending() - headLength;
    char* at = SendRoom(headLength + start);
    std::memcpy(at, head, static_cast<size_t>(headLength));
    std::memcpy(at + headLength, body, static_cast<size_t>(start));
    io.sendEnd = at + headLength + start;
    if (!PushPending(SendEnd::MoreFollows, receiveError, sendError))
        return;
    CompactReceive();
    io.sendFrom = body + start;
    io.sendEnd = body + bodyLength;
    while (io.sendFrom < io.sendEnd && Step(receiveError, sendError, SendEnd::Stream))
        CompactReceive();
    // Reached on failure too: io must not keep pointing into the caller's body once this method
    // returns.
    io.sendFrom = io.sendEnd = SendStart();
}

void NetBuffer::Send(const char* data, int length, Error* receiveError, Error* sendError) {
    if (rawTrace && NetOn(5))
        TraceRaw("snd", StrPtr(data, static_cast<uint32_t>(length)));
    const int sendSize = static_cast<int>(sendBuffer.Length());
    while (length > 0) {
        if (io.sendFrom == io.sendEnd && length >= sendSize && !deflater) {
            // Large plain writes bypass the buffer.
            CompactReceive();
            io.sendFrom = data;
            io.sendEnd = data + length;
            const int r = Step(receiveError, sendError, SendEnd::Stream);
            // Counted before the pointers go back to the buffer, because the step may have taken
            // only part of the data.
            const int moved = static_cast<int>(io.sendFrom - data);
            data += moved;
            length -= moved;
            io.sendFrom = io.sendEnd = SendStart();
            if (!r)
                return;
            continue;
        }
        if (io.sendEnd - io.sendFrom >= sendSize) {
            CompactReceive();
            // A compressed stream goes on until its flush: what it has made
            // so far may wait for more of it.
            if (!Step(receiveError, sendError,
                      deflater ? SendEnd::MoreFollows : SendEnd::OnMessage))
                return;
            continue;
        }
        // Fewer than sendSize bytes are pending here, so after compacting there is at least one
        // byte of room and the loop makes progress.
        CompactSend();
        char* space = const_cast<char*>(io.sendEnd);
        const int room = static_cast<int>(SendLimit() - space);
        if (deflater) {
            z_stream_s* z = deflater.get();
            z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
            z->avail_in = static_cast<uInt>(length);
            z->next_out = reinterpret_cast<Bytef*>(space);
            z->avail_out = static_cast<uInt>(room);
            const int r = deflate(z, Z_NO_FLUSH);
            // Z_BUF_ERROR only means that no progress was possible with this input and room, so it
            // does not end the send.
            if (r != Z_OK && r != Z_BUF_ERROR) {
                sendError->Set(MsgNet::DeflateFailed);
                return;
            }
            // zlib counts down what is left: of 1000 bytes with avail_in 200 left, 800 were
            // consumed. The output size follows from avail_out in the same way.
            const int consumed = length - static_cast<int>(z->avail_in);
            data += consumed;
            length -= consumed;
            io.sendEnd = space + (room - static_cast<int>(z->avail_out));
            // deflate may have taken input without writing it out yet; only Flush clears this
            // mark.
            deflatePending = 1;
        } else {
            const int n = std::min(room, length);
            std::memcpy(space, data, static_cast<size_t>(n));
            io.sendEnd = space + n;
            data += n;
            length -= n;
        }
    }
}

void NetBuffer::Flush(Error* receiveError, Error* sendError) {
    if (NetOn(4))
        DebugLog::Printf("NetBuffer flush\n");
    while (deflatePending || io.sendFrom < io.sendEnd) {
        CompactSend();
        char* space = const_cast<char*>(io.sendEnd);
        const int room = static_cast<int>(SendLimit() - space);
        if (deflatePending && room > 0) {
            z_stream_s* z = deflater.get();
            z->next_in = nullptr;
            z->avail_in = 0;
            z->next_out = reinterpret_cast<Bytef*>(space);
            z->avail_out = static_cast<uInt>(room);
            // A full flush brings out everything taken so far and ends on a byte boundary, so the
            // peer can decode all of it without waiting for more.
            const int r = deflate(z, Z_FULL_FLUSH);
            if (r != Z_OK && r != Z_BUF_ERROR) {
                sendError->Set(MsgNet::DeflateFailed);
                return;
            }
            io.sendEnd = space + (room - static_cast<int>(z->avail_out));
            // Space left over shows that the flush is complete. With avail_out 0 more output may
            // be waiting, so the loop sends what it has and calls deflate again.
            if (z->avail_out != 0)
                deflatePending = 0;
        }
        // Nothing was produced, so a step would have nothing to send.
        if (io.sendFrom == io.sendEnd)
            continue;
        CompactReceive();
        if (!Step(receiveError, sendError))
            return;
    }
}

int NetBuffer::Receive(char* buffer, int length, Error* receiveError, Error* sendError) {
    if (inputDropped)
        return 0;
    char* out = buffer;
    int want = length;
    const int receiveSize = static_cast<int>(receiveBuffer.Length());
    while (want > 0) {
        // inflatePending lets the loop call inflate without new input, to fetch bytes it could not
        // deliver into a full output.
        if (inflater && (receiveRead < io.receiveInto || inflatePending)) {
            z_stream_s* z = inflater.get();
            z->next_in = reinterpret_cast<Bytef*>(receiveRead);
            z->avail_in = static_cast<uInt>(io.receiveInto - receiveRead);
            z->next_out = reinterpret_cast<Bytef*>(out);
            z->avail_out = static_cast<uInt>(want);
            const int r = inflate(z, Z_NO_FLUSH);
            if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
                receiveError->Set(MsgNet::InflateFailed);
                DropInput();
                return 0;
            }
            receiveRead = reinterpret_cast<char*>(z->next_in);
            // A full output may leave inflated bytes inside the stream
            // even when all input has been taken.
            inflatePending = z->avail_out == 0;
            const int produced = want - static_cast<int>(z->avail_out);
            out += produced;
            want -= produced;
            if (r == Z_STREAM_END) {
                // The peer ended its stream, which it does only when the
                // connection ends: whatever follows is not part of it.
                DropInput();
                return 0;
            }
            continue;
        }
        if (receiveRead < io.receiveInto) {
            const int n = std::min(want, static_cast<int>(io.receiveInto - receiveRead));
            std::memcpy(out, receiveRead, static_cast<size_t>(n));
            receiveRead += n;
            out += n;
            want -= n;
            continue;
        }
        if (!inflater && want >= receiveSize) {
            // Large plain reads go straight into the caller's memory.
            io.receiveInto = out;
            // The limit is one buffer's worth and not want; since want is at least that large, it
            // stays inside the caller's memory. For 10000 bytes and a buffer of 4096, the last
            // part below 4096 goes through the buffer.
            io.receiveEnd = out + receiveSize;
            const int r = Step(receiveError, sendError);
            const int got = static_cast<int>(io.receiveInto - out);
            // The receive buffer was empty on this path, so the reset loses nothing and takes io
            // off the caller's memory.
            ResetReceive();
            if (!r)
                return 0;
            out += got;
            want -= got;
            continue;
        }
        if (deflater) {
            // The peer cannot answer output still held in the deflate stream.
            Flush(receiveError, sendError);
            // The steps inside Flush may already have received input, which must be used before
            // the reset below would discard it.
            if (receiveRead < io.receiveInto)
                continue;
        }
        ResetReceive();
        if (!Step(receiveError, sendError))
            return 0;
    }
    if (rawTrace && NetOn(5))
        TraceRaw("rcv", StrPtr(buffer, static_cast<uint32_t>(length)));
    return length;
}

StrPtr NetBuffer::BufferedPlain() const {
    // The caller takes these bytes without Receive, so nothing is offered that Receive would have
    // to inflate or trace.
    if (inflater || inputDropped || (rawTrace && NetOn(5)))
        return StrPtr();
    return StrPtr(receiveRead, static_cast<uint32_t>(io.receiveInto - receiveRead));
}

void NetBuffer::DropInput() {
    ResetReceive();
    inflatePending = false;
    // Nothing in this class clears this again, so the input stays closed for the life of the
    // object.
    inputDropped = true;
}

// Bytes still in the receive buffer go to inflate from the next Receive on, so the switch must
// come right after the last plain byte has been taken.
void NetBuffer::RecvCompression(Error* e) {
    if (inflater)
        return;
    if (NetOn(4))
        DebugLog::Printf("NetBuffer recv compressing\n");
    auto z = std::make_unique<z_stream_s>();
    // Zeroed allocator fields make zlib use its default allocation functions.
    std::memset(z.get(), 0, sizeof(z_stream_s));
    if (inflateInit2(z.get(), -15) != Z_OK) {
        e->Set(MsgNet::InflateInitFailed);
        return;
    }
    // Stored only after a successful init, so the destructor never ends a stream that was not set
    // up.
    inflater = std::move(z);
}

// Plain bytes already buffered still go out first and unchanged, because deflate writes behind
// them.
void NetBuffer::SendCompression(Error* e) {
    if (deflater)
        return;
    if (NetOn(4))
        DebugLog::Printf("NetBuffer send compressing\n");
    auto z = std::make_unique<z_stream_s>();
    std::memset(z.get(), 0, sizeof(z_stream_s));
    // The negative window size selects raw deflate without header or checksum, matching the
    // inflateInit2 call of RecvCompression.
    if (deflateInit2(z.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        e->Set(MsgNet::DeflateInitFailed);
        return;
    }
    deflater = std::move(z);
}

// A dead connection also discards the received bytes not yet taken, so callers that still need
// them must read them before asking.
int NetBuffer::IsAlive() {
    const int alive = transport ? transport->IsAlive() : 0;
    if (!alive)
        ResetReceive();
    return alive;
}

void NetBuffer::DoHandshake(Error* e) {
    if (transport)
        transport->DoHandshake(e);
}
