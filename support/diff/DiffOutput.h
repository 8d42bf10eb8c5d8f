// DiffOutput: analyses two files with DiffOptions and writes their
// difference in one of six forms: normal, context, unified, RCS, HTML and a
// summary of counts. Output goes to a file opened here or to a stream the
// caller owns.
//
// Calling order: construct, Analyze, CreateOutputFile or UseStream, Write
// (or WriteAllDeleted), Finish, destroy.
#pragma once

#include "support/diff/DiffEngine.h"
#include "support/diff/DiffOptions.h"
#include "support/diff/DiffSequence.h"
#include "support/error/Error.h"
#include "support/text/StrBuf.h"

#include <cstdio>
#include <memory>

class FileSys;

class DiffOutput {
public:
    DiffOutput() = default;
    ~DiffOutput();
    DiffOutput(const DiffOutput&) = delete;
    DiffOutput& operator=(const DiffOutput&) = delete;

    // Reads both files and finds their difference; keeps the options.
    void Analyze(FileSys* fileA, FileSys* fileB, const DiffOptions& options, Error* e);
    // Writes to the named file, replacing it; line ends are copied unchanged
    // and headers end with CR LF.
    void CreateOutputFile(const StrPtr& name, Error* e);
    // Writes to the caller's stream: CR LF line ends of the inputs become LF
    // and headers end with LF. The stream is not closed here.
    void UseStream(FILE* stream);

    // Writes the form the options choose.
    void Write(const DiffOptions& options);
    void WriteNormal();
    void WriteContext(int count);
    void WriteUnified(int count);
    void WriteRcs();
    void WriteHtml();
    void WriteSummary();
    // Unified text showing the whole file as deleted, for when the analysis
    // failed (the second file cannot be read, say). Clears the failure the
    // Error holds on entry.
    void WriteAllDeleted(FileSys* file, Error* e);
    // Flushes and closes a stream opened here, reporting a write failure and
    // a read failure of either input met while writing.
    void Finish(Error* e);

private:
    void WriteLines(const char* prefix, DiffSequence* seq, int first, int last, bool unified);
    void WriteText(const char* text);
    void WriteNewline();
    // The end of the hunk that starts at p.
    static const Snake* HunkEnd(const Snake* p, int k);
    static bool ChangeIsEmpty(const Snake* p, const Snake* n) {
        return p->xEnd == n->xStart && p->yEnd == n->yStart;
    }

    std::unique_ptr<DiffSequence> seqA, seqB;
    std::unique_ptr<DiffEngine> engine;
    const DiffOptions* options = nullptr;
    FILE* out = nullptr;
    bool ownStream = false;
    int lineMode = 0;
    // Header line end: the local one (LF) for files and for streams.
    const char* newline = "\n";
    int engineFlag = 0;
};
