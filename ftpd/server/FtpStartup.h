// Start-up's settings: the option words of VQFTPOPTIONS and -O with the
// switches they set, the word splitter shared with VQFTPDEBUG, the checks
// that the chosen options go together, and the start banner.
#pragma once

#include <vector>

#include "support/error/Error.h"
#include "support/text/StrBuf.h"

class FtpOptionSwitches {
public:
    static constexpr int DefaultSyncDelay = 300;

    // Where an option word came from; the two sources match words by
    // different rules.
    enum Source { FromSettings, FromCommandLine };

    // Tests the word against the seven option rows in order; the first match
    // counts and any other word is ignored.
    void Apply(const StrPtr& word, Source source);

    // The session option bits of the switches that are on.
    int SessionBits() const;

    int dwLocking = 0;
    int dw4Locking = 0;
    int keepFiles = 0;
    int autoSync = 0;
    int submitAtOnce = 0;
    int syncDelay = DefaultSyncDelay;
    bool hasSyncSpec = false;
    StrBuf syncSpec;
};

struct FtpStartup {
    static constexpr int MaxWords = 10;

    // Cuts value into at most MaxWords words, split at white space and ','
    // outside double quotes (which are cut out); see the .cc for how a quote
    // inside a word ends that word's text.
    static void SplitWords(const StrPtr& value, std::vector<StrBuf>* words);

    // Thread modes: 0 one connection on the start-up thread, 1 and 2 one
    // thread per connection.
    static int ThreadMode(bool single, bool inetd, bool detached);

    // The combinations that end start-up go to e (fatal); autosync with
    // thread mode 0 is switched off with a warning in *warning.
    static void CheckOptions(FtpOptionSwitches* switches, int threadMode, Error* warning, Error* e);

    // With autosync on, a template that names the autosync workspace ends
    // start-up (fatal in e).
    static void CheckTemplate(const FtpOptionSwitches& switches, const StrBuf* tmpl,
                              const StrPtr& syncWorkspace, Error* e);

    // The start banner (info): the second form when a template is given,
    // then the directory below which every workspace root must lie.
    static void Banner(const StrPtr& listen, const StrPtr& server, const StrPtr& prefix,
                       const StrBuf* tmpl, const StrPtr& rootBase, Error* out);

    // The program's identity, given to every session and to autosync.
    static const char* ProgramName();
    static const char* ProgramVersion();
};
