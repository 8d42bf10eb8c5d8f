// Option words, thread mode, option checks and the banner.
#include "ftpd/server/FtpStartup.h"

#include <cstring>

#include "ftpd/server/MsgFtpStartup.h"
#include "ftpd/workspace/FtpManagers.h"

namespace {

// Bytes of 128 and above are never white space.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The text after the first '=', or null when the word has none.
const char* AfterEquals(const StrPtr& word, uint32_t* length) {
    const char* eq = static_cast<const char*>(memchr(word.Text(), '=', word.Length()));
    if (!eq)
        return nullptr;
    *length = static_cast<uint32_t>(word.Text() + word.Length() - eq - 1);
    return eq + 1;
}

} // namespace

void FtpOptionSwitches::Apply(const StrPtr& word, Source source) {
    bool settings = source == FromSettings;
    auto whole = [&](const char* name) {
        return settings ? word == StrPtr(name) : StrPtr::CompareNoCase(word, StrPtr(name)) == 0;
    };
    uint32_t restLength = 0;
    const char* rest = nullptr;

    if (whole("dwlocking")) {
        dwLocking++;
    } else if (whole("dw4locking")) {
        dw4Locking++;
    } else if (settings ? word.StartsWith("keepfiles")
                        : StrPtr::CompareNoCase(word, StrPtr("keepfiles")) == 0) {
        keepFiles++;
    } else if (whole("autosync")) {
        autoSync++;
    } else if (word.StartsWith("submitatonce")) {
        submitAtOnce++;
    } else if (word.StartsWith("syncdelay") && (rest = AfterEquals(word, &restLength))) {
        StrBuf number;
        number.AppendBytes(rest, restLength);
        int64_t v = StrPtr::ParseInt64(number);
        syncDelay = v < 1 || v > 0x7fffffff ? DefaultSyncDelay : static_cast<int>(v);
        autoSync++;
    } else if (word.StartsWith("syncspec") && (rest = AfterEquals(word, &restLength))) {
        syncSpec.Clear();
        syncSpec.AppendBytes(rest, restLength);
        hasSyncSpec = true;
        autoSync++;
    }
}

int FtpOptionSwitches::SessionBits() const {
    int bits = 0;
    if (keepFiles)
        bits |= FtpManagers::KeepFiles;
    if (dw4Locking)
        bits |= FtpManagers::Dw4Locking;
    if (dwLocking)
        bits |= FtpManagers::DwLocking;
    if (submitAtOnce)
        bits |= FtpManagers::SubmitAtOnce;
    return bits;
}

// For each word: skip white space (the end of the text ends the splitting),
// then scan to the end of the word: a double quote switches quoting and is
// cut out; outside quotes white space or ',' ends the word (and is used up).
// The word's text runs from its first byte that is not a cut quote to the
// first cut quote or the end of the word, so a whole word may be quoted but
// a quote opened inside a word ends that word's text. A word of quotes alone
// (or an empty one, between two commas) yields no word.
void FtpStartup::SplitWords(const StrPtr& value, std::vector<StrBuf>* words) {
    words->clear();
    const char* p = value.Text();
    const char* end = p + value.Length();
    while (static_cast<int>(words->size()) < MaxWords) {
        while (p < end && IsBlank(*p))
            p++;
        if (p >= end)
            break;
        bool quoted = false;
        const char* textStart = nullptr;
        const char* textEnd = nullptr;
        const char* q = p;
        for (; q < end; q++) {
            char c = *q;
            if (c == '"') {
                quoted = !quoted;
                if (textStart && !textEnd)
                    textEnd = q;
                continue;
            }
            if (!quoted && (IsBlank(c) || c == ','))
                break;
            if (!textStart)
                textStart = q;
        }
        const char* wordEnd = q;
        p = q < end ? q + 1 : end;
        if (!textStart)
            continue;
        if (!textEnd)
            textEnd = wordEnd;
        StrBuf word;
        word.AppendBytes(textStart, static_cast<uint32_t>(textEnd - textStart));
        words->push_back(word);
    }
}

int FtpStartup::ThreadMode(bool single, bool inetd, bool detached) {
    if (single || inetd)
        return 0;
    return detached ? 2 : 1;
}

void FtpStartup::CheckOptions(FtpOptionSwitches* s, int threadMode, Error* warning, Error* e) {
    if (s->dwLocking && s->dw4Locking) {
        e->Set(MsgFtpStartup::BothDwLockings);
        return;
    }
    if ((s->dwLocking || s->dw4Locking) && s->submitAtOnce) {
        e->Set(MsgFtpStartup::SubmitAtOnceWithDw);
        return;
    }
    if (s->autoSync && threadMode == 0) {
        warning->Set(MsgFtpStartup::AutoSyncSingleThread);
        s->autoSync = 0;
    }
}

void FtpStartup::CheckTemplate(const FtpOptionSwitches& s, const StrBuf* tmpl,
                               const StrPtr& syncWorkspace, Error* e) {
    if (s.autoSync && tmpl && tmpl->Length() == syncWorkspace.Length() &&
        memcmp(tmpl->Text(), syncWorkspace.Text(), tmpl->Length()) == 0)
        e->Set(MsgFtpStartup::TemplateIsAutoSync);
}

void FtpStartup::Banner(const StrPtr& listen, const StrPtr& server, const StrPtr& prefix,
                        const StrBuf* tmpl, const StrPtr& rootBase, Error* out) {
    // Messages are shown newest first: the root base is set first so that
    // its line comes last.
    out->Set(MsgFtpStartup::RootBase) << rootBase;
    if (tmpl)
        out->Set(MsgFtpStartup::StartBannerTemplate) << listen << server << prefix << *tmpl;
    else
        out->Set(MsgFtpStartup::StartBanner) << listen << server << prefix;
}

const char* FtpStartup::ProgramName() {
    return "vqftpd";
}

const char* FtpStartup::ProgramVersion() {
    return "2016.2/LINUXX64/1457671";
}
