// DiffSequence and the Sequencer family: one diff input read once and kept
// as a table of token hashes and start offsets. The token text itself is not
// kept; equality checks and output read it back from the file by offset.
//
// The six readers decide what a token is and which differences do not count:
//   LineReader    lines, every byte counts
//   WordReader    words ending in one white-space byte
//   DifflReader   lines, line-end style ignored
//   DiffbReader   lines, amounts of blanks and trailing blanks ignored
//   DiffwReader   lines, all blanks ignored
//   WClassReader  runs of one character class
#pragma once

#include "support/diff/DiffFileReader.h"
#include "support/diff/DiffOptions.h"

#include <cstdint>
#include <cstdio>
#include <memory>

class DiffSequence;
class FileSys;

class Sequencer {
public:
    Sequencer(DiffSequence* s, DiffFileReader* r) : seq(s), reader(r) {}
    virtual ~Sequencer() = default;
    Sequencer(const Sequencer&) = delete;
    Sequencer& operator=(const Sequencer&) = delete;

    // True when token i of this sequence and token j of the other count as
    // equal under this reader's rule. Moves both readers' positions.
    virtual bool TokensEqual(int i, DiffSequence* other, int j) = 0;
    // Reads the whole input, adding every token.
    virtual void ReadTokens(Error* e) = 0;

protected:
    // Positions both readers at the two tokens; gives their lengths.
    void SeekBoth(int i, DiffSequence* other, int j, int64_t* lenA, int64_t* lenB);

    DiffSequence* seq;
    DiffFileReader* reader;
};

class LineReader : public Sequencer {
public:
    using Sequencer::Sequencer;
    bool TokensEqual(int i, DiffSequence* other, int j) override;
    void ReadTokens(Error* e) override;
};

class WordReader : public LineReader {
public:
    using LineReader::LineReader;
    void ReadTokens(Error* e) override;
};

class WClassReader : public LineReader {
public:
    using LineReader::LineReader;
    void ReadTokens(Error* e) override;
};

class DifflReader : public Sequencer {
public:
    using Sequencer::Sequencer;
    bool TokensEqual(int i, DiffSequence* other, int j) override;
    void ReadTokens(Error* e) override;
};

class DiffbReader : public DifflReader {
public:
    using DifflReader::DifflReader;
    bool TokensEqual(int i, DiffSequence* other, int j) override;
    void ReadTokens(Error* e) override;
};

class DiffwReader : public DiffbReader {
public:
    using DiffbReader::DiffbReader;
    bool TokensEqual(int i, DiffSequence* other, int j) override;
    void ReadTokens(Error* e) override;
};

class DiffSequence {
public:
    // Opens the file, reads it with the reader of the options' kind and
    // keeps the file open for reading token text back. On failure the Error
    // says why (the file cannot be opened or read, or the table cannot grow).
    DiffSequence(FileSys* file, const DiffOptions& options, Error* e);
    ~DiffSequence();
    DiffSequence(const DiffSequence&) = delete;
    DiffSequence& operator=(const DiffSequence&) = delete;

    // Stores a token that ends at the reader's current offset.
    void AddLine(int32_t hash, Error* e) {
        if (count + 1 >= capacity) {
            Grow(e);
            if (e->Test())
                return;
        }
        hashes[count] = hash;
        offsets[++count] = reader->Offset();
    }
    void Grow(Error* e);

    // Copies the bytes of tokens [first, last) to the stream with line ends
    // translated by the line mode; the caller has sought the reader to token
    // first. True when nothing was copied or the last byte copied was LF.
    bool CopyLines(FILE* out, int first, int last, int lineMode);

    int Count() const { return count; }
    int32_t Hash(int i) const { return hashes[i]; }
    const int32_t* Hashes() const { return hashes.get(); }
    // Offset where token i starts; Offset(Count()) is just past the last one.
    int64_t Offset(int i) const { return offsets[i]; }
    int GrowthCount() const { return growthCount; }
    Sequencer* GetSequencer() const { return sequencer.get(); }
    DiffFileReader* Reader() const { return reader.get(); }

private:
    std::unique_ptr<int32_t[]> hashes;
    std::unique_ptr<int64_t[]> offsets;
    int count = 0;
    int capacity = 0;
    int growthCount = 0;
    std::unique_ptr<DiffFileReader> reader;
    std::unique_ptr<Sequencer> sequencer;
};
