#pragma once
// Ignore rules: whether a local file must never be added to the depot. The
// rules come from the ignore files named by the ignore setting, found in the
// file's directory and each directory above it, plus built-in defaults (the
// workspace marker ".vqroot" and the configuration file). The rule list is
// ordered so that the first matching rule decides: the defaults, then for each
// ignore name the files from the deepest directory upward, each file's lines
// last line first. A rule starting with '!' keeps the file.
//
// One object per client connection; it reads each ignore file once and keeps
// the rule list until the directory changes beyond what the list covers.

#include <memory>
#include <vector>

#include "support/text/StrBuf.h"
#include "support/text/VarArray.h"

class IgnoreRules {
public:
    IgnoreRules();
    ~IgnoreRules();
    IgnoreRules(const IgnoreRules&) = delete;
    IgnoreRules& operator=(const IgnoreRules&) = delete;

    // 1 when the file (or directory) is ignored, else 0. setting is the ignore
    // setting's value, or "unset" when it has none; configName the
    // configuration file's name or null. where, when given, receives the
    // deciding ignore file, ':', the line number, ':' and the pattern.
    int IsIgnored(const StrPtr& path, const StrPtr& setting, const StrPtr* configName,
                  StrBuf* where);
    int IsIgnoredDir(const StrPtr& path, const StrPtr& setting, const StrPtr* configName,
                     StrBuf* where);

    void BuildRules(const StrPtr& path, const StrPtr& setting, const StrPtr* configName);
    void SetFileNames(const StrPtr& setting);
    // Turns one pattern into its rules, followed by its "#LINE " entry.
    static void AddPattern(StrBufArray* block, const StrPtr& pattern, const StrPtr& dir, int line);
    static void AddDefaults(StrBufArray* block, const StrPtr* configName);
    // 1 when the file was read into the block, 0 when it cannot be opened.
    static int ReadFile(const StrPtr& file, const StrPtr& dir, StrBufArray* block);
    int Test(const StrPtr& path, int isDir, StrBuf* where);

    const StrBufArray* RuleList() const { return rules_.get(); }

private:
    struct Cached {
        StrBuf file;
        StrBufArray block;
        bool found = false;
    };
    const Cached& Entry(const StrPtr& file, const StrPtr& dir);

    std::vector<std::unique_ptr<Cached>> cache_;
    std::unique_ptr<StrBufArray> rules_;
    StrBuf current_;
    StrBuf deepest_;
    std::vector<StrBuf> names_;
    StrBuf setting_;
};
