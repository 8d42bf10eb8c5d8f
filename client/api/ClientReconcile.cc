// The reconcile and match handlers: the server compares the workspace on
// local disk with what it knows without transferring files.
//
// "client-ReconcileEdit" answers, file by file, whether a known file exists
// and changed; the answered paths are kept under the handle "skipAdd" so
// that "client-ReconcileAdd", which lists the local files under a
// directory (honouring the client view and the ignore rules), leaves them
// out; "client-ReconcileFlush" forgets them. "client-ExactMatch" picks the
// candidate file with the server's digest; for a best match the server
// sends the depot text ("client-OpenMatch" .. "client-CloseMatch", in the
// file handlers, which call StoreMatchCandidates and PickClosestMatch) and
// "client-AckMatch" returns the candidate with the most lines in common.
//
// Every directory scanned and every candidate read passes the permitted-path
// rule of the file handlers. Scans are in the local path syntax; entries are
// walked in the order of their full paths (a directory sorts as its name
// followed by '/'), so known paths are matched by walking sorted lists. The
// view test compares under the server's case rule on this thread alone.
#include "client/api/Client.h"
#include "client/api/ClientReconcile.h"

#include "client/api/ClientFile.h"
#include "client/api/ClientUser.h"
#include "client/api/MsgClientTrust.h"
#include "support/text/MsgText.h"
#include "support/config/EnvSettings.h"
#include "support/diff/DiffEngine.h"
#include "support/diff/DiffOptions.h"
#include "support/diff/DiffSequence.h"
#include "support/files/FileSys.h"
#include "support/files/PathSys.h"
#include "support/files/PosixFs.h"
#include "support/i18n/CharSetCvt.h"
#include "support/i18n/TransDict.h"
#include "support/map/IgnoreRules.h"
#include "support/map/ViewMap.h"
#include "support/text/IndexedName.h"

namespace {

StrBuf Copy(const StrPtr* p) {
    return p ? StrBuf(*p) : StrBuf();
}

// The match dictionary's local names of the candidates.
constexpr const char* LocalCandidate = "localFile";

bool ExactOrder() {
    return StrPtr::caseMode.load(std::memory_order_relaxed) == 0;
}

ReconcileHandle* FindSkipAdd(Client* c) {
    return c->GetHandles().Get<ReconcileHandle>(StrPtr(ReconcileHandle::HandleName), nullptr);
}

ReconcileHandle* MakeSkipAdd(Client* c, Error* e) {
    auto h = std::make_unique<ReconcileHandle>();
    ReconcileHandle* kept = h.get();
    c->GetHandles().Put(StrPtr(ReconcileHandle::HandleName), std::move(h), e);
    return e->Test() ? nullptr : kept;
}

std::unique_ptr<FileSys> NewFile(Client* c, int type) {
    std::unique_ptr<FileSys> f = c->GetUi()->CreateFileSys(type);
    if (!f)
        f = FileSys::NewForType(type);
    f->SetContentCharSet(c->GetContentCharset());
    return f;
}

// The name a local path is reported by: in UTF-8 while the client
// translates, unchanged without translation or when it does not convert.
StrBuf Reported(Client* c, const StrPtr& path) {
    if (!c->IsTranslating())
        return StrBuf(path);
    TransDict* td = dynamic_cast<TransDict*>(c->GetFileNameDict());
    CharSetCvt* cvt = td ? td->ToUtf8() : nullptr;
    if (!cvt)
        return StrBuf(path);
    cvt->ClearError();
    uint32_t n = 0;
    const char* out = cvt->ConvertToBuffer(path.Text(), path.Length(), &n);
    return out ? StrBuf(StrPtr(out, n)) : StrBuf(path);
}

bool InView(ReconcileScan& s, const StrPtr& name) {
    if (!s.view)
        return false;
    StrBuf out;
    Error e;
    return s.view->Translate(name, &out, 0, s.viewCaseMode, &e);
}

bool Ignored(Client* c, ReconcileScan& s, const StrPtr& path, bool dir) {
    if (s.skipIgnore)
        return false;
    IgnoreRules* r = c->GetIgnore();
    return dir ? r->IsIgnoredDir(path, c->GetIgnoreFile(), s.configName, nullptr) != 0
               : r->IsIgnored(path, c->GetIgnoreFile(), s.configName, nullptr) != 0;
}

// Entry kinds of a listing.
enum { EntryFile = 0, EntryDir = 1, EntryLinkDir = 2, EntryOther = 3 };

int EntryKind(FileSys* f) {
    int st = f->Stat();
    if (st & FileStat::Link) {
        PosixStat ps;
        return PosixFs::Stat(f->GetPath().Text(), &ps) == 0 && ps.IsDir() ? EntryLinkDir
                                                                          : EntryFile;
    }
    if (!(st & FileStat::Exists))
        return EntryOther;
    if (st & FileStat::Dir)
        return EntryDir;
    return (st & FileStat::NotRegular) ? EntryOther : EntryFile;
}

// The entries of a directory as name + suffix ("/" a directory, "//" a link
// to one; other kinds but files and links dropped), sorted, so that a
// depth-first walk visits paths in the order of a sorted list of them.
[[nodiscard]] bool ListSorted(Client* c, const StrPtr& dir, StrBufArray& out) {
    std::unique_ptr<FileSys> d = NewFile(c, FileType::Binary);
    d->SetPath(dir);
    Error le;
    std::unique_ptr<StrBufArray> names = d->ListDir(&le);
    if (le.Test() || !names) {
        c->ReportError(&le);
        return false;
    }
    std::unique_ptr<FileSys> probe = NewFile(c, FileType::Binary);
    for (int i = 0; i < names->Count(); ++i) {
        PathUNIX child;
        child.SetFromLocal(dir, *names->Get(i));
        probe->SetPath(child);
        int kind = EntryKind(probe.get());
        if (kind == EntryOther)
            continue;
        StrBuf* e = out.AppendNew();
        e->Assign(*names->Get(i));
        if (kind == EntryDir)
            e->AppendCStr("/");
        else if (kind == EntryLinkDir)
            e->AppendCStr("//");
    }
    out.Sort(ExactOrder());
    return true;
}

int SplitSuffix(const StrBuf& entry, StrBuf& name) {
    uint32_t n = entry.Length();
    if (n >= 2 && entry[n - 1] == '/' && entry[n - 2] == '/') {
        name.Assign(StrPtr(entry.Text(), n - 2));
        return EntryLinkDir;
    }
    if (n >= 1 && entry[n - 1] == '/') {
        name.Assign(StrPtr(entry.Text(), n - 1));
        return EntryDir;
    }
    name.Assign(entry);
    return EntryFile;
}

// Advances pos through the sorted list while its entries sort below path;
// true when path is in the list.
[[nodiscard]] bool WalkTo(StrBufArray* list, int& pos, const StrPtr& path) {
    if (!list)
        return false;
    while (pos < list->Count() && StrPtr::Compare(*list->Get(pos), path) < 0)
        ++pos;
    return pos < list->Count() && StrPtr::Compare(*list->Get(pos), path) == 0;
}

// The size and, when asked, the digest of a found file. A link is read as
// the link itself (its target text), never through it.
void AddFound(Client* c, ReconcileScan& s, const StrPtr& path, bool isLink) {
    s.paths.AppendNew()->Assign(path);
    std::unique_ptr<FileSys> f = NewFile(c, isLink ? FileType::Symlink : FileType::Binary);
    f->SetPath(path);
    s.sizes.AppendNew()->AppendInt(f->Size());
    if (s.sendDigest) {
        StrBuf digest;
        Error de;
        f->ComputeDigest(&digest, &de);
        s.digests.AppendNew()->Assign(digest);
    }
}

[[nodiscard]] bool IsLink(Client* c, const StrPtr& path) {
    std::unique_ptr<FileSys> f = NewFile(c, FileType::Binary);
    f->SetPath(path);
    return (f->Stat() & FileStat::Link) != 0;
}

// A listing entry's kind, with its path beneath dir.
int ChildEntry(const StrPtr& dir, const StrBuf& entry, PathUNIX& child) {
    StrBuf name;
    const int kind = SplitSuffix(entry, name);
    child.SetFromLocal(dir, name);
    return kind;
}

// Whether a file entry may be added: inside the view by the name it is
// reported by ('/' after a link to a directory), and not ignored.
[[nodiscard]] bool MayAdd(Client* c, ReconcileScan& s, const StrPtr& child, int kind) {
    StrBuf shown = Reported(c, child);
    if (kind == EntryLinkDir)
        shown.AppendCStr("/");
    return InView(s, shown) && !Ignored(c, s, child, false);
}

// One entry of the summary form.
void AddSummaryEntry(ReconcileScan& s, const StrPtr& path) {
    s.paths.AppendNew()->Assign(path);
    s.sizes.AppendNew();
}

void SetNumbered(Client* c, const char* name, int i, const StrPtr& value) {
    IndexedName n(StrPtr(name), i);
    c->SetVar(n, value);
}

} // namespace

CharSetCvt* Client::GetContentConverter(int direction) {
    const int cs = GetContentCharset();
    if (direction == 0)
        return CharSetCvt::GetCached(CharSetApi::Utf8, cs);
    if (direction == 1)
        return CharSetCvt::GetCached(cs, CharSetApi::Utf8);
    return nullptr;
}

bool ClientUtil::MatchDepotDir(PathSys* path, const StrPtr& top, StrBufArray& visited, int& pos,
                               bool skipCurrent) {
    if (skipCurrent) {
        path->SetFromLocal(top, StrPtr("..."));
        return true;
    }
    path->StripLast();
    if (StrPtr::Compare(*path, top) == 0)
        return false;
    while (pos < visited.Count()) {
        StrBuf dir(*visited.Get(pos++));
        if (path->LiesUnder(dir)) {
            path->SetFromLocal(dir, StrPtr("..."));
            return true;
        }
    }
    return false;
}

void Client::ScanDirForAdd(ReconcileScan& s, const StrPtr& path) {
    std::unique_ptr<FileSys> f = NewFile(this, FileType::Binary);
    f->SetPath(path);
    const int kind = EntryKind(f.get());
    if (kind == EntryDir) {
        if (Ignored(this, s, path, true))
            return;
        StrBufArray entries;
        if (!ListSorted(this, path, entries))
            return;
        for (int i = 0; i < entries.Count(); ++i) {
            PathUNIX child;
            const int k = ChildEntry(path, *entries.Get(i), child);
            if (k == EntryDir) {
                if (s.traverse)
                    ScanDirForAdd(s, child);
                continue;
            }
            if (WalkTo(s.skip, s.skipPos, child) || !MayAdd(this, s, child, k))
                continue;
            AddFound(this, s, child, IsLink(this, child));
        }
        return;
    }
    // The top path itself: a file, a link or a link to a directory.
    if (kind == EntryOther || Ignored(this, s, path, false))
        return;
    AddFound(this, s, path, IsLink(this, path));
}

bool Client::ScanDirForAddSummary(ReconcileScan& s, const StrPtr& path, bool topLevel,
                                  bool newDir) {
    std::unique_ptr<FileSys> f = NewFile(this, FileType::Binary);
    f->SetPath(path);
    const int kind = EntryKind(f.get());
    if (kind != EntryDir) {
        if (kind == EntryOther || Ignored(this, s, path, false))
            return false;
        AddSummaryEntry(s, path);
        return true;
    }
    StrBufArray entries;
    if (!ListSorted(this, path, entries))
        return false;
    bool reported = false;
    auto add = [&](const StrPtr& p) {
        AddSummaryEntry(s, p);
        reported = true;
    };
    for (int i = 0; i < entries.Count(); ++i) {
        PathUNIX child;
        const int k = ChildEntry(path, *entries.Get(i), child);
        if (k == EntryDir) {
            if (!s.traverse)
                continue;
            bool isNew = newDir;
            if (topLevel) {
                s.visited.AppendNew()->Assign(child);
                StrBuf slashed(child);
                slashed.AppendCStr("/");
                isNew = !WalkTo(&s.depotDirs, s.depotPos, slashed);
            }
            if (ScanDirForAddSummary(s, child, false, isNew)) {
                reported = true;
                if (!topLevel || s.skipCurrent)
                    return true;
            }
            continue;
        }
        if (!MayAdd(this, s, child, k))
            continue;
        if (newDir) {
            PathUNIX folded;
            folded.Assign(child);
            ClientUtil::MatchDepotDir(&folded, s.top, s.visited, s.visitedPos, s.skipCurrent);
            add(folded);
            return true;
        }
        if (WalkTo(s.known, s.knownPos, child))
            continue;
        PathUNIX folded;
        folded.Assign(child);
        if (topLevel && s.skipCurrent) {
            PathUNIX all;
            all.SetFromLocal(path, StrPtr("..."));
            add(all);
        } else if (ClientUtil::MatchDepotDir(&folded, s.top, s.visited, s.visitedPos,
                                             s.skipCurrent)) {
            add(folded);
        } else {
            add(child);
        }
        if (!topLevel || s.skipCurrent)
            return true;
    }
    return reported;
}

void Client::HandleReconcileEdit(Client* c, Error* e) {
    c->ResetTransDicts();
    StrBuf confirm = Copy(c->GetRequiredVar("confirm", e));
    const StrPtr* typeVar = c->GetVar("type");
    StrBuf type = typeVar ? StrBuf(*typeVar) : StrBuf("text");
    const StrPtr* digestVar = c->GetVar("digest");
    const bool hasDigest = digestVar != nullptr;
    StrBuf digest = Copy(digestVar);
    const StrPtr* sizeVar = c->GetVar("fileSize");
    const int64_t fileSize = sizeVar ? StrPtr::ParseInt64(*sizeVar) : 0;
    const StrPtr* timeVar = c->GetVar("time");
    const bool hasTime = timeVar != nullptr;
    const int64_t time = hasTime ? StrPtr::ParseInt64(*timeVar) : 0;
    if (e->IsFatal())
        return;
    if (e->Test()) {
        c->ReportError(e);
        return;
    }

    StrBuf path = Copy(c->GetFileNameDict()->GetVar("path"));
    std::unique_ptr<FileSys> f = c->MakeFileSys("path", PathUse::Reads, e);
    if (!f)
        return;
    ReconcileHandle* h = FindSkipAdd(c);
    if (!h && !(h = MakeSkipAdd(c, e)))
        return;

    const char* status = "exists";
    const int st = f->Stat();
    const bool isLink = (st & FileStat::Link) != 0;
    const bool wantsLink = FileType::Kind(f->GetType()) == FileType::Symlink;
    if (!(st & (FileStat::Exists | FileStat::Link))) {
        h->missing++;
        status = "missing";
    } else if (isLink != wantsLink) {
        h->skipped->AppendNew()->Assign(path);
    } else if (hasDigest) {
        h->skipped->AppendNew()->Assign(path);
        if (!(sizeVar && fileSize != 0 && fileSize != f->Size())) {
            f->SetContentConverter(c->GetContentConverter(1));
            if (hasTime && time == f->GetModTime()) {
                status = "same";
            } else {
                StrBuf local;
                Error de;
                f->ComputeDigest(&local, &de);
                if (!de.Test() && local.Length() && StrPtr::CompareNoCase(local, digest) == 0)
                    status = "same";
            }
            f->SetContentConverter(nullptr);
        }
    }
    c->SetVar(StrPtr("type"), type);
    c->SetVar(StrPtr("status"), StrPtr(status));
    c->Confirm(confirm);
    c->ReportError(e);
}

namespace {

// The client view the server sent ("mapTable"#i), each line mapping onto
// itself.
void ReadClientView(Client* c, ViewMap& view) {
    for (int i = 0;; ++i) {
        const StrPtr* line = c->GetVar(IndexedName(StrPtr("mapTable"), i));
        if (!line)
            break;
        const ViewLineMark mark = ReadViewLineMark(*line);
        Error ve;
        view.Insert(mark.side, mark.side, mark.type, &ve);
    }
}

// The summary scan: one entry per directory beneath dir that holds a file
// neither the depot ("depotFiles", "depotDirs") nor an earlier answer knows.
void ScanForAddSummary(Client* c, ReconcileScan& s, ReconcileHandle* h, const StrPtr& dir) {
    StrBufArray known;
    for (int i = 0;; ++i) {
        const StrPtr* v = c->GetFileNameDict()->GetVar(IndexedName(StrPtr("depotFiles"), i));
        if (!v)
            break;
        known.AppendNew()->Assign(*v);
    }
    for (int i = 0; h && i < h->skipped->Count(); ++i)
        known.AppendNew()->Assign(*h->skipped->Get(i));
    known.Sort(ExactOrder());
    s.known = &known;
    for (int i = 0;; ++i) {
        const StrPtr* v = c->GetFileNameDict()->GetVar(IndexedName(StrPtr("depotDirs"), i));
        if (!v)
            break;
        PathUNIX d;
        d.SetFromLocal(dir, *v);
        d.AppendCStr("/");
        s.depotDirs.AppendNew()->Assign(d);
    }
    s.depotDirs.Sort(ExactOrder());
    s.top = dir;
    c->ScanDirForAddSummary(s, dir, true, false);
    s.known = nullptr;
}

// The found paths into the reply, numbered; the paths an earlier answer
// named are left out, in the order of their sorted list.
void AddFoundPaths(Client* c, const ReconcileScan& s, ReconcileHandle* h, bool summary) {
    if (summary || !h) {
        for (int i = 0; i < s.paths.Count(); ++i) {
            SetNumbered(c, "file", i, Reported(c, *s.paths.Get(i)));
            if (s.sendDigest && !summary)
                SetNumbered(c, "digest", i, *s.digests.Get(i));
        }
        return;
    }
    int k = 0, pos = 0;
    for (int i = 0; i < s.paths.Count(); ++i) {
        if (WalkTo(h->skipped.get(), pos, *s.paths.Get(i)))
            continue;
        SetNumbered(c, "file", k, Reported(c, *s.paths.Get(i)));
        if (s.sendDigest)
            SetNumbered(c, "digest", k, *s.digests.Get(i));
        else if (h->missing > 0)
            SetNumbered(c, "fileSize", k, *s.sizes.Get(i));
        ++k;
    }
}

} // namespace

void Client::HandleReconcileAdd(Client* c, Error* e) {
    c->ResetTransDicts();
    StrBuf dir = Copy(c->GetFileNameDict()->GetRequiredVar("dir", e));
    StrBuf confirm = Copy(c->GetRequiredVar("confirm", e));
    if (e->Test())
        return;
    ReconcileScan s;
    s.traverse = c->GetVar("traverse") != nullptr;
    const bool summary = c->GetVar("summary") != nullptr;
    s.skipIgnore = c->GetVar("skipIgnore") != nullptr;
    s.skipCurrent = c->GetVar("skipCurrent") != nullptr;
    s.sendDigest = c->GetVar("sendDigest") != nullptr;

    // A server names only directories inside the permitted area.
    if (!c->CheckPermittedPath(dir, PathUse::Lists, e)) {
        c->ReportError(e);
        c->Confirm(confirm);
        return;
    }
    ViewMap view;
    ReadClientView(c, view);
    s.view = &view;
    s.viewCaseMode = c->GetNocase() ? 1 : 0;

    ReconcileHandle* h = FindSkipAdd(c);
    if (h)
        h->skipped->Sort(ExactOrder());
    else if (summary && !(h = MakeSkipAdd(c, e)))
        return;

    const char* config = c->GetSettings() ? c->GetSettings()->Get("VQCONFIG") : nullptr;
    StrPtr configName(config);
    s.configName = config ? &configName : nullptr;
    if (summary) {
        ScanForAddSummary(c, s, h, dir);
    } else {
        s.skip = h ? h->skipped.get() : nullptr;
        c->ScanDirForAdd(s, dir);
    }
    AddFoundPaths(c, s, h, summary);
    c->Confirm(confirm);
}

void Client::HandleReconcileFlush(Client* c, Error*) {
    c->GetHandles().Take<ReconcileHandle>(StrPtr(ReconcileHandle::HandleName), nullptr);
}

void Client::HandleExactMatch(Client* c, Error* e) {
    c->ResetTransDicts();
    StrBuf confirm = Copy(c->GetRequiredVar("confirm", e));
    const StrPtr* digestVar = c->GetVar("digest");
    StrBuf digest = Copy(digestVar);
    if (e->Test())
        return;
    int found = -1;
    StrBuf foundFile;
    for (int i = 0;; ++i) {
        IndexedName var(StrPtr("toFile"), i);
        const StrPtr* value = c->GetVar(var);
        if (!value)
            break;
        StrBuf candidate(*value);
        Error fe;
        std::unique_ptr<FileSys> f = c->MakeFileSys(var, PathUse::Reads, &fe);
        if (!f)
            continue;
        const int st = f->Stat();
        const bool isLink = (st & FileStat::Link) != 0;
        const bool wantsLink = FileType::Kind(f->GetType()) == FileType::Symlink;
        if (!(st & (FileStat::Exists | FileStat::Link)) || isLink != wantsLink || !digestVar)
            continue;
        f->SetContentConverter(c->GetContentConverter(1));
        StrBuf local;
        Error de;
        f->ComputeDigest(&local, &de);
        f->SetContentConverter(nullptr);
        if (!de.Test() && local.Length() && StrPtr::CompareNoCase(local, digest) == 0) {
            found = i;
            foundFile = candidate;
            break;
        }
    }
    if (found >= 0) {
        if (const StrPtr* index = c->GetVar(IndexedName(StrPtr("index"), found))) {
            StrBuf idx(*index);
            c->SetVar(StrPtr("toFile"), foundFile);
            c->SetVar(StrPtr("index"), idx);
        }
    }
    c->Confirm(confirm);
}

void Client::StoreMatchCandidates(ClientFile* file, Error* e) {
    StrBuf from = Copy(GetRequiredVar("fromFile", e));
    StrBuf key = Copy(GetRequiredVar("key", e));
    const StrPtr* flags = GetVar("diffFlags");
    if (e->Test())
        return;
    auto dict = std::make_unique<StrBufDict>();
    dict->SetVar(StrPtr("fromFile"), from);
    dict->SetVar(StrPtr("key"), key);
    if (flags)
        dict->SetVar(StrPtr("diffFlags"), *flags);
    for (int i = 0;; ++i) {
        IndexedName index(StrPtr("index"), i);
        IndexedName toFile(StrPtr("toFile"), i);
        const StrPtr* iv = GetVar(index);
        const StrPtr* tv = GetVar(toFile);
        if (!iv || !tv)
            break;
        StrBuf ivCopy(*iv), tvCopy(*tv);
        dict->SetVar(index, ivCopy);
        dict->SetVar(toFile, tvCopy);
        // The candidate's local name, for reading it; "toFile" goes back
        // to the server as it came.
        if (const StrPtr* local = GetFileNameDict()->GetVar(toFile)) {
            StrBuf localCopy(*local);
            dict->SetVar(IndexedName(StrPtr(LocalCandidate), i), localCopy);
        }
    }
    file->matchVars = std::move(dict);
}

void Client::PickClosestMatch(ClientFile* file, Error* e) {
    // The file stays under its handle for "client-AckMatch".
    StrBufDict* dict = file->matchVars.get();
    if (!dict) {
        e->Set(MsgText::RequiredParameterNotSet) << "clientCloseMatch";
        return;
    }
    DiffOptions options;
    options.Parse(StrPtr());
    options.ParseOptional(dict->GetVar("diffFlags"));
    FileSys* received = file->target.get();
    int best = -1;
    int bestScore = 0;
    int lines = 0;
    for (int i = 0;; ++i) {
        if (!dict->GetVar(IndexedName(StrPtr("toFile"), i)))
            break;
        const StrPtr* path = dict->GetVar(IndexedName(StrPtr(LocalCandidate), i));
        if (!path)
            continue; // its name does not convert
        StrBuf candidatePath(*path);
        // Candidates are read, so a link among them must stay inside too.
        Error pe;
        if (!CheckPermittedPath(candidatePath, PathUse::Reads, &pe))
            continue;
        std::unique_ptr<FileSys> candidate = NewFile(this, received->GetType());
        candidate->SetContentCharSet(received->GetContentCharSet());
        candidate->SetPath(candidatePath);
        Error de;
        DiffSequence a(received, options, &de);
        if (de.Test())
            continue;
        DiffSequence b(candidate.get(), options, &de);
        if (de.Test())
            continue;
        DiffEngine engine(&a, &b, 0);
        int score = 0;
        for (const Snake* p = engine.Head(); p; p = p->next) {
            score += p->xEnd - p->xStart;
            if (p->xEnd > lines)
                lines = p->xEnd;
        }
        if (score > bestScore) {
            bestScore = score;
            best = i;
        }
    }
    Error ce;
    received->Close(&ce);
    if (best >= 0 && bestScore > 0) {
        StrBuf index = Copy(dict->GetVar(IndexedName(StrPtr("index"), best)));
        StrBuf toFile = Copy(dict->GetVar(IndexedName(StrPtr("toFile"), best)));
        dict->SetVar(StrPtr("index"), index);
        dict->SetVar(StrPtr("toFile"), toFile);
        dict->SetVarInt(StrPtr("lower"), bestScore);
        dict->SetVarInt(StrPtr("upper"), lines + 1);
    }
}

void Client::HandleAckMatch(Client* c, Error* e) {
    StrBuf handle = Copy(c->GetRequiredVar("handle", e));
    StrBuf confirm = Copy(c->GetRequiredVar("confirm", e));
    if (e->Test())
        return;
    std::unique_ptr<ClientFile> file = c->GetHandles().Take<ClientFile>(handle, e);
    if (!file)
        return;
    StrBufDict* dict = file->matchVars.get();
    const StrPtr* from = dict ? dict->GetVar("fromFile") : nullptr;
    const StrPtr* key = dict ? dict->GetVar("key") : nullptr;
    if (!from || !key) {
        e->Set(MsgText::RequiredParameterNotSet) << "fromFile/key";
        return;
    }
    c->SetVar(StrPtr("fromFile"), *from);
    c->SetVar(StrPtr("key"), *key);
    const StrPtr* toFile = dict->GetVar("toFile");
    const StrPtr* index = dict->GetVar("index");
    const StrPtr* lower = dict->GetVar("lower");
    const StrPtr* upper = dict->GetVar("upper");
    if (toFile && index && lower && upper) {
        c->SetVar(StrPtr("toFile"), *toFile);
        c->SetVar(StrPtr("index"), *index);
        c->SetVar(StrPtr("lower"), *lower);
        c->SetVar(StrPtr("upper"), *upper);
    }
    c->Confirm(confirm);
}
