// The ticket and trust file: line parsing, matching, and the locked
// read-change-rewrite cycle of an update.
#include "support/auth/TicketFile.h"

#include "support/auth/MsgAuth.h"
#include "support/error/Error.h"
#include "support/files/FileSys.h"

#include <cstring>

namespace {

// Looks up and changes entries of a text file through a list held in memory. A lookup opens the
// file, loads the list and takes the first match; an update does its load, change and save while
// it holds the lock file. Parsing and saving must agree on the line form, since Save writes back
// what ParseLine split. OpenOnce has to succeed before Load, Match or Save do any work, because
// without a list they return at once.
bool HasColon(const StrPtr& s) {
    return std::memchr(s.Text(), ':', s.Length()) != nullptr;
}

// A byte that would end or cut a line of the file.
bool HasLineBreak(const StrPtr& s) {
    for (uint32_t i = 0; i < s.Length(); i++)
        if (s[i] == '\r' || s[i] == '\n' || s[i] == '\0')
            return true;
    return false;
}

// Compares just the first six bytes, and the length test keeps memcmp inside the line. The user
// field need not have been split off yet.
bool IsMarker(const char* p, uint32_t n) {
    if (n < 6)
        return false;
    return !std::memcmp(p, TicketFile::AnyUser, 6) || !std::memcmp(p, TicketFile::Trusted, 6) ||
           !std::memcmp(p, TicketFile::Replacement, 6);
}

bool IsAnyUser(const StrPtr& u) {
    return u == StrPtr(TicketFile::AnyUser);
}

} // namespace

TicketFile::TicketFile(const StrPtr* p) : path(p) {}

TicketFile::~TicketFile() = default;

// An address of "1666" becomes "localhost:1666", while "host:1666" stays as it is.
void TicketFile::NormalizeServer(const StrPtr& server, StrBuf& out) {
    out.Clear();
    if (!HasColon(server))
        out.AppendCStr(LocalHostPrefix);
    out.Append(server);
}

// The server ends at the first '='. After a marker the value starts at the first ':', so
// "h:1=**++**:AA:BB" gives the value "AA:BB". For other users the last ':' counts, so "h:1=a:b:T"
// gives user "a:b" and value "T". The outputs stay untouched when false is returned.
bool TicketFile::ParseLine(const StrPtr& line, StrBuf& server, StrBuf& user, StrBuf& value) {
    const char* p = line.Text();
    const uint32_t n = line.Length();
    const char* eq = static_cast<const char*>(std::memchr(p, '=', n));
    if (!eq)
        return false;
    const char* rest = eq + 1;
    const uint32_t restLen = n - static_cast<uint32_t>(rest - p);
    const char* colon = nullptr;
    if (IsMarker(rest, restLen)) {
        colon = static_cast<const char*>(std::memchr(rest, ':', restLen));
    } else {
        for (uint32_t i = restLen; i > 0; i--)
            if (rest[i - 1] == ':') {
                colon = rest + i - 1;
                break;
            }
    }
    if (!colon)
        return false;
    server.Assign(StrPtr(p, static_cast<uint32_t>(eq - p)));
    user.Assign(StrPtr(rest, static_cast<uint32_t>(colon - rest)));
    value.Assign(StrPtr(colon + 1, static_cast<uint32_t>(p + n - colon - 1)));
    return true;
}

int TicketFile::OpenOnce() {
    // An object already opened also gives 1, which is why callers test entries before they take a
    // nonzero result as nothing to do.
    if (entries || !path || path->IsEmpty())
        return 1;
    std::unique_ptr<FileSys> f = FileSys::NewForType(TextAnyLineEnd);
    f->SetPath(*path);
    if (f->Stat() & FileStat::Dir)
        return 1;
    file = std::move(f);
    entries = std::make_unique<std::vector<Entry>>();
    return 0;
}

void TicketFile::Load(Error* e) {
    if (!entries)
        return;
    // Each load starts from an empty list, so a second one replaces the entries instead of
    // doubling them.
    entries->clear();
    if (!(file->Stat() & FileStat::Exists))
        return;
    StrBuf text;
    file->ReadWhole(&text, e);
    if (e->Test())
        return;
    const char* p = text.Text();
    const char* end = p + text.Length();
    Entry entry;
    while (p < end) {
        const char* q = p;
        while (q < end && *q != '\r' && *q != '\n')
            q++;
        // A line that doesn't parse gets no entry, and a later Save therefore leaves it out of the
        // file.
        if (ParseLine(StrPtr(p, static_cast<uint32_t>(q - p)), entry.server, entry.user,
                      entry.value))
            entries->push_back(entry);
        // Steps over the '\r' of a "\r\n" pair so that the pair ends one line, not two.
        if (q < end && *q == '\r' && q + 1 < end && q[1] == '\n')
            q++;
        p = q + 1;
    }
}

// Server addresses are compared in normalized form and without regard to case; user names must
// match exactly. AnyUser on either side matches any user. The first hit in file order wins, and
// the pointer holds until the list is loaded again or grows.
TicketFile::Entry* TicketFile::Match(const StrPtr& server, const StrPtr& user) {
    if (!entries)
        return nullptr;
    StrBuf wanted;
    NormalizeServer(server, wanted);
    for (Entry& en : *entries) {
        if (en.removed)
            continue;
        StrBuf stored;
        NormalizeServer(en.server, stored);
        if (StrPtr::CompareNoCase(stored, wanted) != 0)
            continue;
        if (StrPtr::Compare(en.user, user) == 0 || IsAnyUser(en.user) || IsAnyUser(user))
            return &en;
    }
    return nullptr;
}

// The error stays local, so for a lookup an unreadable file looks the same as one without a match.
bool TicketFile::LoadForLookup() {
    if (!entries && OpenOnce())
        return false;
    Error e;
    Load(&e);
    return !e.Test();
}

// The returned value lives inside the entry list: copy it before the object goes away or loads
// again.
const StrPtr* TicketFile::Find(const StrPtr& server, const StrPtr& user) {
    if (!LoadForLookup())
        return nullptr;
    Entry* en = Match(server, user);
    return en ? &en->value : nullptr;
}

void TicketFile::ListForUser(const StrPtr& user, StrBuf& out) {
    if (!LoadForLookup())
        return;
    for (const Entry& en : *entries) {
        if (en.removed || en.user != user)
            continue;
        out.Append(en.server);
        out.Extend(' ');
        out.Append(en.value);
        out.Extend('\n');
    }
    out.EnsureNul();
}

// The texts are checked before the file is touched, because a line break in one would turn a
// single entry into several lines at the next load. Removing an entry that isn't there still
// rewrites the file.
void TicketFile::Update(const StrPtr& server, const StrPtr& user, const StrPtr& value, bool remove,
                        Error* e) {
    if (HasLineBreak(server) || HasLineBreak(user) || HasLineBreak(value)) {
        e->Set(MsgAuth::TicketBadText) << server;
        return;
    }
    if (!entries && OpenOnce())
        return;
    // The lock object lives until the function returns and so covers the load, the change and the
    // save.
    std::unique_ptr<FileSys> lock = file->CreateLockFile(e);
    if (!lock || e->Test())
        return;
    // Reading again under the lock keeps entries that another process wrote before this one got
    // its turn.
    Load(e);
    if (e->Test())
        return;
    Entry* en = Match(server, user);
    if (remove) {
        if (en)
            en->removed = 1;
    } else if (en) {
        // The user is assigned too, since the match may have come through AnyUser; the entry then
        // takes the name given here. The server text stays as stored.
        en->value.Assign(value);
        en->user.Assign(user);
    } else {
        Entry added;
        NormalizeServer(server, added.server);
        added.user.Assign(user);
        added.value.Assign(value);
        entries->push_back(added);
    }
    Save(e);
}

// Lookups read without a lock, so the new text is written to a temporary and takes the file's name
// only once it is complete.
void TicketFile::Save(Error* e) {
    if (!entries)
        return;
    std::unique_ptr<FileSys> temp = FileSys::NewForType(TextAnyLineEnd);
    temp->SetTempPathBeside(*path);
    temp->SetRemoveOnClose();
    // The final owner-read-only mode is applied when the temporary closes, so
    // the file never appears under its name with a wider mode.
    temp->perms = 2;
    temp->Open(1, e);
    if (e->Test())
        return;
    StrBuf line;
    for (const Entry& en : *entries) {
        if (en.removed)
            continue;
        line.Assign(en.server);
        line.Extend('=');
        line.Append(en.user);
        line.Extend(':');
        line.Append(en.value);
        line.Extend('\n');
        temp->Write(line.Text(), static_cast<int>(line.Length()), e);
        if (e->Test())
            break;
    }
    // Closing has an error of its own so that it can't hide an earlier write error. A failed close
    // stops the replacement as well.
    Error closeError;
    temp->Close(&closeError);
    if (e->Test())
        return; // the temporary is removed with its object
    if (closeError.Test()) {
        *e = closeError;
        return;
    }
    // From here the temporary is to become the real file and must not be deleted on close. A
    // failed rename sets the mark again.
    temp->ClearRemoveOnClose();
    temp->Rename(file.get(), e);
    if (e->Test())
        temp->SetRemoveOnClose();
}
