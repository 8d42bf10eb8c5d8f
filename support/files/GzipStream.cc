// GzipStream: gzip header and trailer framing around zlib's raw deflate and
// inflate (window bits -15), one state machine per direction.
#include "support/files/GzipStream.h"

#include "support/error/Error.h"
#include "support/files/MsgFiles.h"

#include <climits>
#include <cstring>
#include <zlib.h>

// Turns a byte stream into one gzip member or back, a piece per call. Both directions are
// resumable state machines: each round of the loop first moves the pending bytes of hdr (out when
// compressing, in when decompressing), then runs the step that state names, so bytes requested
// through Collect have been moved before the next step runs. crc and total run over the
// uncompressed side and are written to, or checked against, the eight trailer bytes. Both
// directions share state, sums and zlib stream, so one object serves one direction and one member.
struct GzipZState {
    z_stream s;
};

namespace {

// Compressing states.
enum { CStart = 0, CData = 1, CFinish = 2, CTrailer = 3, CDone = 4 };
// Decompressing states.
enum {
    // Equal to CStart because a new object has state 0, whichever direction is called first.
    DStart = 0,
    DHeader = 5,
    DFields = 6,
    DExtraLen = 7,
    DExtraSkip = 8,
    DTextSkip = 9,
    DData = 10,
    // Ended() in the class compares state with the literal 11, so the two must change together.
    DEnded = 11,
    DTrailer = 12
};

// The fourth byte holds the flags; zero means no optional fields, so deflate data follows these
// ten bytes directly.
const unsigned char header[10] = {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0x03};

// zlib counts in uInt, so a longer span is offered in part and the rest waits for a later call.
uInt Room(const char* cur, const char* end) {
    size_t n = static_cast<size_t>(end - cur);
    return n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n);
}

// Low byte first, as the gzip trailer needs: 0x01020304 is stored as 04 03 02 01.
void PutLe32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t GetLe32(const unsigned char* p) {
    // The top byte is widened before its shift, since as an int a value of 0x80 or more would
    // reach the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

GzipStream::GzipStream() : z(new GzipZState) {
    // Null allocator fields make zlib use its own allocation functions; they must be set before
    // either init call.
    memset(&z->s, 0, sizeof z->s);
}

GzipStream::~GzipStream() {
    // Still true only when the stream was dropped before CFinish released it.
    if (deflateStarted)
        deflateEnd(&z->s);
    if (inflateStarted)
        inflateEnd(&z->s);
}

// Opens the pending window over the first n bytes of hdr, so n may be at most 10.
void GzipStream::Collect(int n) {
    pendCur = hdr;
    pendEnd = hdr + n;
}

int GzipStream::Compress(Error* e) {
    for (;;) {
        // Header or trailer bytes still to go out.
        while (pendCur < pendEnd) {
            // pendCur keeps its place, so the next call goes on with the first byte not yet
            // written.
            if (os >= oe)
                return 1;
            *os++ = static_cast<char>(*pendCur++);
        }
        switch (state) {
        case CStart:
            deflateStarted = true;
            crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
            if (deflateInit2(&z->s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8,
                             Z_DEFAULT_STRATEGY) != Z_OK) {
                deflateStarted = false;
                e->Set(MsgFiles::DeflateInit);
                return 0;
            }
            memcpy(hdr, header, sizeof header);
            Collect(10);
            state = CData;
            break;
        case CData: {
            // Tested before the cursors are compared. A null cursor on the very first call still
            // yields a complete member with empty content.
            if (!is) {
                state = CFinish;
                break;
            }
            if (is >= ie || os >= oe)
                return 1;
            z->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(is));
            z->s.avail_in = Room(is, ie);
            z->s.next_out = reinterpret_cast<Bytef*>(os);
            z->s.avail_out = Room(os, oe);
            int r = deflate(&z->s, Z_NO_FLUSH);
            // Z_BUF_ERROR only reports that no progress was possible and leaves the stream usable.
            if (r != Z_OK && r != Z_BUF_ERROR) {
                e->Set(MsgFiles::Deflate);
                return 0;
            }
            const char* used = reinterpret_cast<const char*>(z->s.next_in);
            // Covers just the bytes deflate consumed, which may be fewer than were offered.
            crc = static_cast<uint32_t>(
                crc32(crc, reinterpret_cast<const Bytef*>(is), static_cast<uInt>(used - is)));
            total += static_cast<uint32_t>(used - is);
            is = used;
            os = reinterpret_cast<char*>(z->s.next_out);
            return 1;
        }
        case CFinish: {
            if (os >= oe)
                return 1;
            z->s.next_in = Z_NULL;
            z->s.avail_in = 0;
            z->s.next_out = reinterpret_cast<Bytef*>(os);
            z->s.avail_out = Room(os, oe);
            int r = deflate(&z->s, Z_FINISH);
            os = reinterpret_cast<char*>(z->s.next_out);
            // Z_FINISH has to be repeated with fresh room until Z_STREAM_END; state stays CFinish
            // meanwhile, and the input cursor is no longer looked at.
            if (r == Z_OK || (r == Z_BUF_ERROR && os >= oe))
                return 1;
            if (r != Z_STREAM_END) {
                e->Set(MsgFiles::Deflate);
                return 0;
            }
            // Cleared before the call, so that the destructor does not end the stream a second
            // time even if deflateEnd reports an error.
            deflateStarted = false;
            if (deflateEnd(&z->s) != Z_OK) {
                e->Set(MsgFiles::DeflateEnd);
                return 0;
            }
            state = CTrailer;
            break;
        }
        case CTrailer:
            PutLe32(hdr, crc);
            PutLe32(hdr + 4, total);
            Collect(8);
            // The loop sends the trailer before it acts on this state, so 0 is returned only once
            // the last trailer byte is out.
            state = CDone;
            break;
        default:
            return 0;
        }
    }
}

int GzipStream::Decompress(Error* e) {
    for (;;) {
        // Header, field-length or trailer bytes still to be collected.
        while (pendCur < pendEnd) {
            // Null and exhausted input are treated alike here, so truncated input gives 1 again
            // and again; the caller tells it from a complete member by Ended().
            if (!is || is >= ie)
                return 1;
            *pendCur++ = static_cast<unsigned char>(*is++);
        }
        switch (state) {
        case DStart:
            inflateStarted = true;
            crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
            if (inflateInit2(&z->s, -15) != Z_OK) {
                inflateStarted = false;
                e->Set(MsgFiles::InflateInit);
                return 0;
            }
            Collect(10);
            state = DHeader;
            break;
        case DHeader:
            if (hdr[0] != 0x1F || hdr[1] != 0x8B || hdr[2] != 0x08) {
                e->Set(MsgFiles::GzipMagic);
                return 0;
            }
            flags = hdr[3];
            state = DFields;
            break;
        case DFields:
            // Each field's bit is cleared as it is taken up, and the state returns here until none
            // is left. The tests follow the order of the fields in the stream. With flags 12, bit
            // 4 leads through DExtraLen and DExtraSkip, then bit 8 through DTextSkip, then 0 leads
            // to DData.
            if (flags & 4) {
                flags &= ~4;
                Collect(2);
                state = DExtraLen;
            } else if (flags & 8) {
                flags &= ~8;
                state = DTextSkip;
            } else if (flags & 16) {
                flags &= ~16;
                state = DTextSkip;
            } else if (flags & 2) {
                // State stays DFields: the loop above reads the two bytes into hdr, and the next
                // round finds the bit cleared.
                flags &= ~2;
                Collect(2);
            } else {
                state = DData;
            }
            break;
        case DExtraLen:
            // Low byte first: 0x34 0x12 gives 0x1234, or 4660 bytes to skip.
            extraLength = hdr[0] | (hdr[1] << 8);
            state = DExtraSkip;
            break;
        case DExtraSkip:
            // The remainder lives in the object, so a field split over several inputs is skipped
            // across calls.
            while (extraLength > 0) {
                if (!is || is >= ie)
                    return 1;
                size_t n = static_cast<size_t>(ie - is);
                if (n > static_cast<size_t>(extraLength))
                    n = static_cast<size_t>(extraLength);
                is += n;
                extraLength -= static_cast<int>(n);
            }
            state = DFields;
            break;
        case DTextSkip:
            for (;;) {
                if (!is || is >= ie)
                    return 1;
                // The terminating zero is consumed too, leaving the cursor on the next field.
                if (*is++ == 0)
                    break;
            }
            state = DFields;
            break;
        case DData: {
            // Output room is required even if only the end of the deflate data is left to read.
            if (!is || is >= ie || os >= oe)
                return 1;
            char* start = os;
            const char* inStart = is;
            z->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(is));
            z->s.avail_in = Room(is, ie);
            z->s.next_out = reinterpret_cast<Bytef*>(os);
            z->s.avail_out = Room(os, oe);
            int r = inflate(&z->s, Z_NO_FLUSH);
            is = reinterpret_cast<const char*>(z->s.next_in);
            os = reinterpret_cast<char*>(z->s.next_out);
            // Done before r is examined, because the call that returns Z_STREAM_END may also
            // deliver output.
            crc = static_cast<uint32_t>(
                crc32(crc, reinterpret_cast<const Bytef*>(start), static_cast<uInt>(os - start)));
            total += static_cast<uint32_t>(os - start);
            if (r == Z_OK)
                return 1;
            // Z_BUF_ERROR only means "no progress possible"; with input and
            // room both offered and nothing moved, the stream is stuck.
            if (r == Z_BUF_ERROR && (os > start || is > inStart))
                return 1;
            if (r != Z_STREAM_END) {
                e->Set(MsgFiles::Inflate);
                return 0;
            }
            // inflate stops right after the deflate data, so the cursor now stands on the trailer.
            Collect(8);
            state = DTrailer;
            break;
        }
        case DTrailer:
            if (GetLe32(hdr) != crc || GetLe32(hdr + 4) != total) {
                e->Set(MsgFiles::GzipTrailer);
                return 0;
            }
            // Input after the trailer stays unread at the cursor, and later calls return 0 without
            // setting an error.
            state = DEnded;
            break;
        default:
            return 0;
        }
    }
}
