// The state of the reconcile handlers: the paths a command has answered
// ("client-ReconcileEdit") kept under the handle "skipAdd" until
// "client-ReconcileFlush", and the parameters and results of one add scan of
// "client-ReconcileAdd".
#pragma once

#include "support/files/HandleTable.h"
#include "support/text/StrBuf.h"
#include "support/text/VarArray.h"

#include <memory>

class ViewMap;

class ReconcileHandle : public LastChance {
public:
    static constexpr const char* HandleName = "skipAdd";

    ReconcileHandle() : skipped(std::make_unique<StrBufArray>()) {}
    ~ReconcileHandle() override = default;

    // The local paths already answered.
    std::unique_ptr<StrBufArray> skipped;
    // The number of files found missing.
    int missing = 0;
};

// One add scan: what to look at, what to leave out, and what was found (local
// paths; the handler converts them for the server).
struct ReconcileScan {
    bool traverse = false;
    bool skipIgnore = false;
    bool sendDigest = false;
    bool skipCurrent = false;
    ViewMap* view = nullptr;
    // The server's case rule for the view test (a case mode).
    int viewCaseMode = 0;
    const StrPtr* configName = nullptr;

    StrBufArray paths;
    StrBufArray sizes;
    StrBufArray digests;

    // Paths to leave out (sorted), and the walk's position in them.
    StrBufArray* skip = nullptr;
    int skipPos = 0;

    // Summary form: the top directory, the visited top-level directories,
    // the directories the depot knows (joined to the top, '/' appended,
    // sorted) and the files it knows (sorted), each with its position.
    StrBuf top;
    StrBufArray visited;
    int visitedPos = 0;
    StrBufArray depotDirs;
    int depotPos = 0;
    StrBufArray* known = nullptr;
    int knownPos = 0;
};
