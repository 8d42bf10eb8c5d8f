// AppleFork: the AppleSingle / AppleDouble stream of a file of the Apple
// kinds, a 26-byte header, entry descriptors (id, offset, length, all
// big-endian) and the entries' data. AppleForkSplit parses a stream that
// arrives in any chunking and hands each entry to the first of its AppleFork
// handlers that accepts the entry's id; DataFork writes the data fork (id 1)
// to a file; AppleForkCombine collects entries (in memory up to a limit, then
// in a temporary file) and gives them back as one stream.
#pragma once

#include "support/text/StrBuf.h"

#include <cstdint>
#include <memory>
#include <vector>

class Error;
class FileSys;

class AppleFork {
public:
    virtual ~AppleFork();
    virtual bool Accepts(int id) = 0;
    virtual void OpenEntry(int id, Error* e) = 0;
    virtual void WriteEntry(const char* bytes, int length, Error* e) = 0;
    virtual void CloseEntry(Error* e) = 0;
};

// The data fork: entry 1 written to a borrowed file.
class DataFork : public AppleFork {
public:
    explicit DataFork(FileSys* dataFile) : file(dataFile) {}
    bool Accepts(int id) override { return id == 1; }
    void OpenEntry(int id, Error* e) override;
    void WriteEntry(const char* bytes, int length, Error* e) override;
    void CloseEntry(Error* e) override;
    // Whether the data file was opened for the entry.
    bool Opened() const { return opened; }

private:
    FileSys* file;
    bool opened = false;
};

class AppleForkCombine : public AppleFork {
public:
    // Entry data beyond this many bytes goes to a temporary file.
    static constexpr uint32_t MemoryLimit = 102400;

    AppleForkCombine();
    ~AppleForkCombine() override;

    bool Accepts(int) override { return true; }
    void OpenEntry(int id, Error* e) override;
    void WriteEntry(const char* bytes, int length, Error* e) override;
    void CloseEntry(Error* e) override;

    // The combined stream: header, descriptors and data; 0 at the end, -1 on
    // failure.
    int ReadCombined(char* buffer, int length, Error* e);
    void AddDescriptor(int index, int id);
    void InitHeader();
    // Back to a new combiner (a spill file is removed).
    void Reset();

    bool HasDataFork() const { return dataFork; }
    // The spill file's path, empty while the data is in memory.
    StrBuf SpillPath() const;

private:
    StrBuf header;
    StrBuf data;
    uint32_t entryCount = 0;
    uint32_t position = 0;
    bool dataFork = false;
    std::unique_ptr<FileSys> spill;
    int readState = 0; // 0 not started, 1 header, 2 data, 3 finished
    uint32_t readPos = 0;
};

class AppleForkSplit {
public:
    static constexpr int MaxHandlers = 5;
    static constexpr uint32_t MaxEntries = 1000;

    AppleForkSplit();

    void AddHandler(AppleFork* handler);
    void Feed(const char* bytes, int length, Error* e);
    // Ends the stream: a stream cut before its last entry ends is an error.
    // The parser is reset for the next use (its handlers too).
    void Finish(Error* e);
    // True while nothing was fed since the last Finish or Reset.
    bool NothingFed() const { return state == 0 && header.Length() == 0; }
    void Reset();

private:
    struct Entry {
        uint32_t id;
        uint32_t offset;
        uint32_t length;
    };
    // Checks the descriptors and orders the entries by offset.
    bool TakeDescriptors(Error* e);

    AppleFork* handlers[MaxHandlers] = {};
    int handlerCount = 0;
    StrBuf header;
    uint32_t needed = 26;
    uint32_t count = 0;
    uint32_t index = 0;
    uint64_t streamPos = 0; // bytes of the stream seen so far
    AppleFork* current = nullptr;
    int state = 0;              // 0 header, 1 descriptors, 2 next entry, 3 entry data
    std::vector<Entry> entries; // in the order of their offsets
};
