// AppleFork: the stream parser, the data-fork writer and the combiner.
//
// The parser honours the descriptors' offsets: it takes the entries in the
// order of their offsets, steps over gaps, and refuses an entry that starts
// inside the descriptors, overlaps another or ends beyond 4 GiB. A stream
// that ends before its last entry is complete is an error at Finish.
#include "support/files/AppleFork.h"

#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "support/files/MsgFiles.h"

#include <algorithm>
#include <cstring>

namespace {

// Takes an Apple stream apart into calls on handlers, and builds such a stream from the same
// calls. AppleForkSplit buffers the header and descriptors, then gives each entry's handler one
// OpenEntry, a WriteEntry for each piece that arrives, and a CloseEntry. DataFork passes these on
// to its file, while AppleForkCombine gathers descriptors and data. ReadCombined comes after the
// last CloseEntry, because offsets depend on the final number of entries. On the parsing side,
// Finish ends each stream and drops the handlers.
const uint32_t HeaderSize = 26;
const uint32_t DescriptorSize = 12;

uint32_t Get32(const char* p) {
    // Plain char may be signed, and a byte of 0x80 or more would then spread its sign over the
    // higher bytes.
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) << 24 | uint32_t(u[1]) << 16 | uint32_t(u[2]) << 8 | u[3];
}

void Put32(char* p, uint32_t v) {
    p[0] = char(v >> 24);
    p[1] = char(v >> 16);
    p[2] = char(v >> 8);
    p[3] = char(v);
}

} // namespace

AppleFork::~AppleFork() = default;

// DataFork

void DataFork::OpenEntry(int, Error* e) {
    // A second data fork would start the file again and lose the first.
    if (opened) {
        e->Set(MsgFiles::AppleCorrupted);
        return;
    }
    file->Open(1, e);
    // Set only on success and not cleared by CloseEntry, so one DataFork object takes a single
    // data fork.
    opened = !e->Test();
}

void DataFork::WriteEntry(const char* bytes, int length, Error* e) {
    file->Write(bytes, length, e);
}

void DataFork::CloseEntry(Error* e) {
    file->Close(e);
}

// AppleForkCombine

AppleForkCombine::AppleForkCombine() {
    InitHeader();
}

// Defined here because destroying the unique_ptr needs the full FileSys type, which the header
// only declares.
AppleForkCombine::~AppleForkCombine() = default;

void AppleForkCombine::InitHeader() {
    // Starts with the AppleDouble magic 0x00051607 and version 0x00020000; the remaining bytes are
    // zero. ReadCombined later fills in the count and may change the magic.
    static const char start[HeaderSize] = {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00};
    header.Clear();
    header.AppendBytes(start, HeaderSize);
}

void AppleForkCombine::Reset() {
    InitHeader();
    data.Clear();
    entryCount = 0;
    position = 0;
    dataFork = false;
    spill.reset(); // removes the file
    readState = 0;
    readPos = 0;
}

StrBuf AppleForkCombine::SpillPath() const {
    return spill ? StrBuf(spill->GetPath()) : StrBuf();
}

void AppleForkCombine::AddDescriptor(int index, int id) {
    // Cuts the header to where this descriptor belongs, so index should be the number of
    // descriptors already there: index 2 starts at 26 + 24 = 50. Offset and length stay zero until
    // they are known.
    header.SetLength(HeaderSize + DescriptorSize * uint32_t(index));
    char d[DescriptorSize] = {};
    Put32(d, uint32_t(id));
    header.AppendBytes(d, DescriptorSize);
}

void AppleForkCombine::OpenEntry(int id, Error*) {
    if (id == 1)
        dataFork = true;
    AddDescriptor(int(entryCount), id);
    position = 0;
}

void AppleForkCombine::WriteEntry(const char* bytes, int length, Error* e) {
    if (length <= 0)
        return;
    // At most MemoryLimit bytes stay in memory, however large the writes.
    if (!spill && uint64_t(data.Length()) + uint64_t(length) > MemoryLimit) {
        // A total of exactly MemoryLimit still stays in memory: 102000 bytes held plus 400 new
        // ones do, plus 401 do not.
        spill = FileSys::NewForType(FileType::Binary);
        spill->SetTempPathInTempDir();
        spill->SetRemoveOnClose();
        spill->perms = 1; // stays readable and writable by its owner only
        spill->Open(1, e);
        if (e->Test())
            return;
        // The bytes held so far go first, which keeps the file in stream order; from here on data
        // stays empty.
        spill->Write(data.Text(), int(data.Length()), e);
        data.Clear();
        if (e->Test())
            return;
    }
    if (spill)
        spill->Write(bytes, length, e);
    else
        data.AppendBytes(bytes, uint32_t(length));
    position += uint32_t(length);
}

void AppleForkCombine::CloseEntry(Error*) {
    // entryCount is still the index of the open entry, so it may only be raised after the length
    // is written. For the first entry the length lands at byte 26 + 8 = 34.
    Put32(header.Text() + HeaderSize + DescriptorSize * entryCount + 8, position);
    entryCount++;
}

int AppleForkCombine::ReadCombined(char* buffer, int length, Error* e) {
    if (readState == 0) {
        // Data follows the last descriptor without gaps, in the order the entries were written.
        // Two entries of 32 and 100 bytes get offsets 26 + 24 = 50 and 50 + 32 = 82.
        uint32_t offset = HeaderSize + DescriptorSize * entryCount;
        for (uint32_t i = 0; i < entryCount; i++) {
            char* d = header.Text() + HeaderSize + DescriptorSize * i;
            Put32(d + 4, offset);
            offset += Get32(d + 8);
        }
        header.Text()[24] = char(entryCount >> 8);
        header.Text()[25] = char(entryCount);
        if (dataFork)
            header.Text()[3] = 0x00; // AppleSingle
        if (spill) {
            spill->Close(e);
            if (e->Test())
                return -1;
            spill->Open(0, e);
            if (e->Test())
                return -1;
        }
        readState = 1;
        readPos = 0;
    }
    int out = 0;
    // Crosses from header to data within one call, so a result shorter than length means the
    // stream has ended.
    while (out < length && readState < 3) {
        if (readState == 1) {
            uint32_t n = std::min<uint32_t>(header.Length() - readPos, uint32_t(length - out));
            memcpy(buffer + out, header.Text() + readPos, n);
            out += int(n);
            readPos += n;
            if (readPos == header.Length()) {
                readState = 2;
                readPos = 0;
            }
        } else if (spill) {
            int got = spill->Read(buffer + out, length - out, e);
            if (got < 0 || e->Test())
                return -1;
            if (got == 0)
                readState = 3;
            out += got;
        } else {
            uint32_t n = std::min<uint32_t>(data.Length() - readPos, uint32_t(length - out));
            memcpy(buffer + out, data.Text() + readPos, n);
            out += int(n);
            readPos += n;
            // Empty data also ends here, since readPos and the length are then both 0.
            if (readPos == data.Length())
                readState = 3;
        }
    }
    return out;
}

// AppleForkSplit

AppleForkSplit::AppleForkSplit() {
    Reset();
}

void AppleForkSplit::Reset() {
    // Handlers go too, so they must be added again before the next stream is fed.
    handlerCount = 0;
    header.Clear();
    needed = HeaderSize;
    count = 0;
    index = 0;
    streamPos = 0;
    current = nullptr;
    state = 0;
    entries.clear();
}

void AppleForkSplit::AddHandler(AppleFork* handler) {
    // Handlers are borrowed and must live until Finish, which may still call CloseEntry. Their
    // order decides who gets an entry that several accept; those beyond MaxHandlers are ignored.
    if (handlerCount < MaxHandlers)
        handlers[handlerCount++] = handler;
}

bool AppleForkSplit::TakeDescriptors(Error* e) {
    entries.clear();
    const uint64_t dataStart = HeaderSize + uint64_t(DescriptorSize) * count;
    for (uint32_t i = 0; i < count; i++) {
        const char* d = header.Text() + HeaderSize + DescriptorSize * i;
        Entry entry = {Get32(d), Get32(d + 4), Get32(d + 8)};
        // The sum is taken in 64 bits, as in 32 bits an offset of 0xFFFFFFF0 with length 0x20
        // would wrap to 0x10 and pass.
        if (entry.offset < dataStart || uint64_t(entry.offset) + entry.length > 0xFFFFFFFFu) {
            e->Set(MsgFiles::AppleCorrupted);
            return false;
        }
        entries.push_back(entry);
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
    // Once sorted, comparing neighbours is enough to find any overlap. An entry at 50 with 32
    // bytes lets the next one start at 82, but not at 81.
    for (size_t i = 1; i < entries.size(); i++) {
        if (uint64_t(entries[i - 1].offset) + entries[i - 1].length > entries[i].offset) {
            e->Set(MsgFiles::AppleCorrupted);
            return false;
        }
    }
    return true;
}

void AppleForkSplit::Feed(const char* bytes, int length, Error* e) {
    uint32_t n = length > 0 ? uint32_t(length) : 0;
    // Runs on until a state lacks bytes, so one call can pass through several states and a chunk
    // may end anywhere. It also goes on with n at 0, which lets empty entries be opened and closed
    // without further input.
    for (;;) {
        switch (state) {
        case 0:
        case 1: {
            uint32_t take = std::min(n, needed);
            header.AppendBytes(bytes, take);
            bytes += take;
            n -= take;
            streamPos += take;
            needed -= take;
            if (needed)
                return;
            if (state == 0) {
                const char* h = header.Text();
                uint32_t magic = Get32(h);
                count = uint32_t((unsigned char)h[24]) << 8 | (unsigned char)h[25];
                if (Get32(h + 4) != 0x00020000 || (magic != 0x00051600 && magic != 0x00051607) ||
                    count > MaxEntries) {
                    e->Set(MsgFiles::AppleBadHeader);
                    return;
                }
                // The descriptors are appended to the same buffer after the header. With a count
                // of 0 nothing is needed, and the next round goes straight through to state 2.
                needed = DescriptorSize * count;
                state = 1;
            } else {
                if (!TakeDescriptors(e))
                    return;
                index = 0;
                state = 2;
            }
            break;
        }
        case 2: {
            if (index == count) {
                // Bytes after the last entry are refused, while an empty rest is the normal end.
                if (n)
                    e->Set(MsgFiles::AppleCorrupted);
                return;
            }
            const Entry& entry = entries[index];
            // Bytes in a gap are dropped: at position 50 with the next entry at 64, 14 bytes are
            // skipped, over several calls if need be.
            if (streamPos < entry.offset) {
                uint32_t skip = uint32_t(std::min<uint64_t>(n, entry.offset - streamPos));
                bytes += skip;
                n -= skip;
                streamPos += skip;
                if (streamPos < entry.offset)
                    return;
            }
            current = nullptr;
            for (int i = 0; i < handlerCount && !current; i++)
                if (handlers[i]->Accepts(int(entry.id)))
                    current = handlers[i];
            if (!current) {
                e->Set(MsgFiles::AppleNoHandler);
                return;
            }
            current->OpenEntry(int(entry.id), e);
            if (e->Test())
                return;
            needed = entry.length;
            state = 3;
            break;
        }
        default: {
            uint32_t take = std::min(n, needed);
            // An entry of length 0 gets no WriteEntry, but is still opened and closed, so its
            // handler sees it.
            if (take) {
                current->WriteEntry(bytes, int(take), e);
                if (e->Test())
                    return;
            }
            bytes += take;
            n -= take;
            streamPos += take;
            needed -= take;
            if (needed)
                return;
            current->CloseEntry(e);
            if (e->Test())
                return;
            index++;
            state = 2;
            break;
        }
        }
    }
}

void AppleForkSplit::Finish(Error* e) {
    // After an earlier failure the checks are skipped and no handler is called; only the reset
    // below happens.
    if (!e->Test()) {
        // Only an empty stream or one whose last entry is complete has ended
        // where it should.
        bool cut = state == 1 || (state == 0 && header.Length()) || (state == 2 && index < count);
        if (state == 3) {
            // The stream ended inside an entry, so its handler is closed first to end what
            // OpenEntry began, and the cut is reported afterwards.
            current->CloseEntry(e);
            cut = true;
        }
        if (cut)
            e->Set(MsgFiles::ApplePremature);
    }
    Reset();
}
