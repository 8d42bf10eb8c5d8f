// Ignore rules: reading ignore files into rule blocks, building the rule list
// for a directory, and testing paths against it.
//
// Local paths use '/' only, so a pattern's separators are '/' as written and an
// ignore name holding '/' names one file rather than a name looked for in every
// directory.

#include "support/map/IgnoreRules.h"

#include <cstring>

#include "support/text/DebugLog.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"
#include "support/files/PathSys.h"
#include "support/map/MapRuleTable.h"
#include "support/text/StrUtil.h"

namespace {

// Files are read as text with CR LF line endings.
constexpr int kIgnoreFileType = 0x3001;

bool EndsWithText(const StrPtr& s, const char* what) {
    return s.EndsWith(what, static_cast<uint32_t>(strlen(what)));
}

// Equal under the case mode.
bool SameText(const StrPtr& a, uint32_t n, const StrPtr& b) {
    for (uint32_t i = 0; i < n; i++)
        if (StrPtr::CompareChar(a[i], b[i]) != 0)
            return false;
    return true;
}

// True when dir is ancestor or equal, compared at a '/' boundary, so that
// "/ws/ab" does not count as lying below "/ws/a".
bool AtOrBelow(const StrPtr& path, const StrPtr& dir) {
    // The length test comes first because SameText reads dir.Length() characters of path.
    if (dir.Length() > path.Length() || !SameText(dir, dir.Length(), path))
        return false;
    // An empty dir lies above every path, and a dir that ends in '/' already ends at a boundary.
    // The equal-length test must precede the last one, which reads the character after dir: for
    // "/ws/a" and "/ws/a/b" that is path[5], a '/'.
    return dir.Length() == path.Length() || dir.Length() == 0 || dir[dir.Length() - 1] == '/' ||
           path[dir.Length()] == '/';
}

void Add(StrBufArray* block, const StrBuf& rule) {
    StrBuf* r = block->AppendNew();
    StrUtil::ReplaceAll(*r, rule, "**", "...");
}

} // namespace

// BuildRules collects a flat list of texts through Entry, ReadFile and AddPattern, and Test walks
// it from the top until a rule decides. Order is therefore priority, and "#FILE " and "#LINE "
// entries between the rules tell where the following ones come from.
IgnoreRules::IgnoreRules() = default;
IgnoreRules::~IgnoreRules() = default;

void IgnoreRules::SetFileNames(const StrPtr& setting) {
    if (setting == setting_)
        return;
    names_.clear();
    const char* p = setting.Text();
    const char* end = p + setting.Length();
    // Without a ';' the whole setting is one name. Otherwise empty parts are dropped, so ";a;;b"
    // gives "a" and "b".
    if (!memchr(p, ';', setting.Length())) {
        if (setting.Length())
            names_.emplace_back(setting);
    } else {
        while (p < end) {
            const char* q = static_cast<const char*>(memchr(p, ';', end - p));
            if (!q)
                q = end;
            if (q > p)
                names_.emplace_back(StrPtr(p, static_cast<uint32_t>(q - p)));
            p = q + 1;
        }
    }
    setting_.Assign(setting);
}

// Turns one line into up to four rules: a is the pattern directly in dir, u the pattern at any
// depth below it, and each is repeated with "/..." for what lies beneath a match. In "/ws" the
// pattern "build" gives "/ws/build", "/ws/.../build", "/ws/build/..." and "/ws/.../build/...". The
// rooted "/build" gives only the first and third.
void IgnoreRules::AddPattern(StrBufArray* block, const StrPtr& pattern, const StrPtr& dir,
                             int line) {
    StrBuf p(pattern);
    StrBuf a, u;
    // Such rules can never match a path, so the line has no effect.
    if (p.Contains("*****") || p.Contains("..."))
        a.AppendCStr("### SENSELESS JUXTAPOSITION ");
    if (p.StartsWith("!")) {
        // The '!' goes in front of the directory, as in "!/ws/keep.o", because Test looks for it
        // at the start of the rule.
        a.AppendCStr("!");
        p.Assign(StrPtr(pattern.Text() + 1, pattern.Length() - 1));
    }
    a.Append(dir);
    // An empty dir gets no '/', so the rules of the defaults are not tied to a directory.
    if (dir.Length() && dir[dir.Length() - 1] != '/')
        a.AppendCStr("/");
    u.Assign(a);
    u.AppendCStr("...");

    bool rooted = p.StartsWith("/");
    if (rooted) {
        StrBuf rest(StrPtr(p.Text() + 1, p.Length() - 1));
        p.Assign(rest);
    }
    a.Append(p);
    bool hadStar = memchr(p.Text(), '*', p.Length()) != nullptr;
    if (rooted || !p.StartsWith("*")) {
        u.AppendCStr("/");
    } else {
        // Leading stars are absorbed by the "..." that u already ends in: "*.o" in "/ws" becomes
        // "/ws/....o", that is "..." followed by ".o".
        uint32_t k = 0;
        while (k < p.Length() && p[k] == '*')
            k++;
        StrBuf rest(StrPtr(p.Text() + k, p.Length() - k));
        p.Assign(rest);
    }
    u.Append(p);
    bool dirPattern = EndsWithText(p, "/");
    if (dirPattern) {
        a.AppendCStr("...");
        u.AppendCStr("...");
    }
    // True when the only stars were the leading ones just removed. The u form then covers a as
    // well, so a is left out.
    bool s = !rooted && hadStar && !memchr(p.Text(), '*', p.Length());
    if (!s)
        Add(block, a);
    if (!rooted)
        Add(block, u);
    // A pattern ending in '/' already had "..." added, and a final "**" becomes "..." in Add, so
    // neither needs the second set of rules.
    if (!dirPattern && !EndsWithText(a, "**")) {
        a.AppendCStr("/...");
        u.AppendCStr("/...");
        if (!s) {
            Add(block, a);
            if (!rooted)
                Add(block, u);
        } else {
            Add(block, u);
        }
    }
    // Added after its rules because the callers copy the list backwards, which puts this entry in
    // front of them, where Test expects it.
    StrBuf* entry = block->AppendNew();
    entry->AppendCStr("#LINE ");
    entry->AppendInt(line);
    entry->AppendCStr(":");
    entry->Append(pattern);
}

void IgnoreRules::AddDefaults(StrBufArray* block, const StrPtr* configName) {
    StrBufArray rules;
    int line = 1;
    StrBuf skip;
    if (configName && configName->Length()) {
        StrBuf p("**/");
        p.Append(*configName);
        AddPattern(&rules, p, StrPtr(), line++);
        // For the name "cfg" the pattern yields ".../cfg" and ".../cfg/...". The second is
        // filtered out below, so a file of that name is ignored but not the contents of a
        // directory called so.
        skip.AppendCStr(".../");
        skip.Append(*configName);
        skip.AppendCStr("/...");
    }
    AddPattern(&rules, "**/.vqroot", StrPtr(), line);
    block->AppendNew()->AppendCStr("#FILE - defaults");
    for (int i = rules.Count() - 1; i >= 0; i--)
        if (!skip.Length() || !(*rules.Get(i) == skip))
            block->AppendNew()->Assign(*rules.Get(i));
}

int IgnoreRules::ReadFile(const StrPtr& file, const StrPtr& dir, StrBufArray* block) {
    std::unique_ptr<FileSys> f = FileSys::NewForType(kIgnoreFileType);
    if (!f)
        return 0;
    Error e;
    f->SetPath(file);
    f->Open(0, &e);
    if (e.Test())
        return 0;
    StrBufArray rules;
    StrBuf line;
    int number = 0;
    for (;;) {
        int r = f->ReadOneLine(&line, &e);
        if (e.Test() || r == 0)
            break;
        // Counted before blank lines and comments are skipped, so that the number is the line's
        // place in the file.
        number++;
        line.StripNewline();
        line.TrimBlanks();
        if (!line.Length() || line[0] == '#')
            continue;
        // A leading "\#" stands for a pattern that begins with '#'. It is resolved after the
        // comment test, which would otherwise drop the line.
        if (line.Length() >= 2 && line[0] == '\\' && line[1] == '#') {
            StrBuf rest(StrPtr(line.Text() + 1, line.Length() - 1));
            line.Assign(rest);
        }
        AddPattern(&rules, line, dir, number);
    }
    Error closing;
    f->Close(&closing);
    StrBuf* head = block->AppendNew();
    head->AppendCStr("#FILE ");
    head->Append(file);
    // Copied last line first, because Test stops at the first match: with "*.o" followed by
    // "!keep.o", the later line is tried first and keep.o is kept.
    for (int i = rules.Count() - 1; i >= 0; i--)
        block->AppendNew()->Assign(*rules.Get(i));
    return 1;
}

const IgnoreRules::Cached& IgnoreRules::Entry(const StrPtr& file, const StrPtr& dir) {
    for (const auto& c : cache_)
        if (c->file == file)
            return *c;
    auto c = std::make_unique<Cached>();
    c->file.Assign(file);
    // A file that could not be opened is cached too, with found false and an empty block, so later
    // builds do not try it again.
    c->found = ReadFile(file, dir, &c->block) != 0;
    cache_.push_back(std::move(c));
    // The reference survives later additions, since cache_ holds pointers and its growth does not
    // move the entries.
    return *cache_.back();
}

void IgnoreRules::BuildRules(const StrPtr& path, const StrPtr& setting, const StrPtr* configName) {
    if (setting == StrPtr("unset")) {
        if (!rules_ || rules_->Count() == 0) {
            rules_ = std::make_unique<StrBufArray>();
            AddDefaults(rules_.get(), configName);
        }
        return;
    }
    std::unique_ptr<PathSys> d = PathSys::NewLocal();
    d->Assign(path);
    d->StripLast();

    if (rules_ && current_.Length()) {
        if (SameText(*d, d->Length(), current_) && d->Length() == current_.Length())
            return;
        // Moving up from current_ without passing deepest_ leaves the list valid, as no ignore
        // file was found in the directories left behind. With current_ "/ws/a/b/c" and deepest_
        // "/ws/a", the list also serves "/ws/a/b", but "/ws" needs a new one.
        if (AtOrBelow(current_, *d) && AtOrBelow(*d, deepest_)) {
            current_.Assign(*d);
            return;
        }
    }

    SetFileNames(setting);
    current_.Assign(*d);
    auto list = std::make_unique<StrBufArray>();
    // The defaults come first, so for a path they match no rule from an ignore file is reached.
    AddDefaults(list.get(), configName);
    deepest_.Clear();
    auto append = [&](const Cached& c) {
        for (int i = 0; i < c.block.Count(); i++)
            list->AppendNew()->Assign(*c.block.Get(i));
    };
    // Names are taken one after another, each through all directories, so the files of an earlier
    // name outrank those of a later one even when they lie higher up.
    for (const StrBuf& name : names_) {
        if (memchr(name.Text(), '/', name.Length())) {
            // Such a file is used for every directory, so it does not count towards deepest_.
            append(Entry(name, StrPtr()));
            continue;
        }
        std::unique_ptr<PathSys> dir = PathSys::NewLocal();
        dir->Assign(*d);
        std::unique_ptr<PathSys> candidate = PathSys::NewLocal();
        // Walks from the directory of the path upwards, so the rules of a nearer file come before
        // those of an outer one and win.
        for (;;) {
            candidate->SetFromLocal(*dir, name);
            const Cached& c = Entry(*candidate, *dir);
            append(c);
            // The directories tried all lie on one path, so the longest is the deepest.
            if (c.found && dir->Length() > deepest_.Length())
                deepest_.Assign(*dir);
            if (!dir->StripLast())
                break;
        }
    }
    rules_ = std::move(list);

    if (DebugLog::Level(DT_MAP) >= 4) {
        DebugLog::Printf("\n\tIgnore list:\n\n");
        for (int i = 0; i < rules_->Count(); i++)
            DebugLog::Printf("\t%s\n", rules_->Get(i)->Text());
        DebugLog::Printf("\n");
    }
}

int IgnoreRules::Test(const StrPtr& path, int isDir, StrBuf* where) {
    if (!rules_)
        return 0;
    StrBuf p(path);
    // A rule such as "/ws/build/..." requires the '/' after the name, which a bare directory path
    // lacks.
    if (isDir && !EndsWithText(p, "/"))
        p.AppendCStr("/");
    // Used as a pattern for everything below the directory, with the rule in the place of the
    // path: for "/ws/build" it finds the rule "!/ws/build/keep.o".
    StrBuf pd(p);
    pd.AppendCStr("...");

    StrPtr file, line;
    for (int i = 0; i < rules_->Count(); i++) {
        const StrBuf& entry = *rules_->Get(i);
        if (entry.StartsWith("#FILE ")) {
            file = StrPtr(entry.Text() + 6, entry.Length() - 6);
            continue;
        }
        if (entry.StartsWith("#LINE ")) {
            line = StrPtr(entry.Text() + 6, entry.Length() - 6);
            continue;
        }
        bool keep = entry.StartsWith("!");
        StrPtr rule = keep ? StrPtr(entry.Text() + 1, entry.Length() - 1) : StrPtr(entry);
        bool decides = MapRuleTable::Match(rule, p);
        // A taken-back file inside the directory keeps the directory.
        if (!decides && isDir && keep)
            decides = MapRuleTable::Match(pd, rule);
        if (!decides)
            continue;
        if (DebugLog::Level(DT_MAP) >= 3)
            DebugLog::Printf("\n\t%s[%s]\n\tmatch[%s%.*s]%s\n\tignore[%.*s]\n\n",
                             isDir ? "dir" : "file", p.Text(), keep ? "+" : "-",
                             static_cast<int>(rule.Length()), rule.Text(), keep ? "KEEP" : "REJECT",
                             static_cast<int>(file.Length()), file.Text());
        // The line text already holds number and pattern, so the result reads like
        // "/ws/.ignore:3:*.o".
        if (where) {
            where->Assign(file);
            where->AppendCStr(":");
            where->Append(line);
        }
        return keep ? 0 : 1;
    }
    return 0;
}

int IgnoreRules::IsIgnored(const StrPtr& path, const StrPtr& setting, const StrPtr* configName,
                           StrBuf* where) {
    BuildRules(path, setting, configName);
    return Test(path, 0, where);
}

int IgnoreRules::IsIgnoredDir(const StrPtr& path, const StrPtr& setting, const StrPtr* configName,
                              StrBuf* where) {
    // The rules come from the directory that holds path: for "/ws/build" the search starts in
    // "/ws", so an ignore file inside "build" has no say.
    BuildRules(path, setting, configName);
    return Test(path, 1, where);
}
