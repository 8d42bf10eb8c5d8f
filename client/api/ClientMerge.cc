// The merge objects and the three merge handlers of the Client
// ("client-OpenMerge2"/"client-OpenMerge3", "client-WriteMerge",
// "client-CloseMerge"). The texts are streamed: each block goes straight to
// its files and digests, nothing is held beyond the current block.
#include "client/api/ClientMerge.h"

#include "client/api/Client.h"
#include "client/api/ClientUser.h"
#include "client/api/MsgClientMerge.h"
#include "support/files/FileSys.h"
#include "support/files/Md5Digest.h"
#include "support/i18n/CharSetCvt.h"

namespace {

// Asks the user interface for the file object first, so an application can supply its own, then
// falls back to the stock class for the type and last to a plain binary file. A temporary is
// marked to vanish on close. Yours is the one file the merges create without that mark, because it
// is the user's workspace file.
std::unique_ptr<FileSys> NewFile(ClientUser* ui, int type, bool temporary) {
    std::unique_ptr<FileSys> f = ui ? ui->CreateFileSys(type) : nullptr;
    if (!f)
        f = FileSys::NewForType(type);
    if (!f)
        f = FileSys::NewForType(FileType::Binary);
    if (temporary)
        f->SetRemoveOnClose();
    return f;
}

// A merge without a user interface still resolves; its summary is just not shown.
void ShowInfo(ClientUser* ui, Error& msg) {
    if (ui)
        ui->Message(&msg);
}

// Moves from over the workspace file yours; on success from takes its path
// and becomes yours.
void MoveOverYours(std::unique_ptr<FileSys>& from, std::unique_ptr<FileSys>& yours, Error* e) {
    // A file that was already moved into yours leaves an empty pointer behind, so a second call
    // does nothing.
    if (!from)
        return;
    // The rename comes before either pointer changes. When it fails, both objects stay as they
    // were and the caller can select again.
    from->Rename(yours.get(), e);
    if (e->Test())
        return;
    // The object must follow its file to the workspace path, and the remove-on-close mark must go.
    // Otherwise closing or destroying it would delete the result just put in place.
    from->SetPath(yours->GetPath());
    from->ClearRemoveOnClose();
    yours = std::move(from);
}

// Gives an absent variable and an empty one the same value, so a caller that must tell them apart
// tests the pointer itself.
StrBuf Copy(const StrPtr* p) {
    return p ? StrBuf(*p) : StrBuf();
}

} // namespace

// The merge object factory and the common operations.

std::unique_ptr<ClientMerge> ClientMerge::Create(ClientUser* ui, int yourType, int resultType,
                                                 int theirType, int baseType, int mode) {
    // Mode 0 is the two-way merge, which has no use for the result and base types. Mode 2 is the
    // three-way merge resolved without a base, and any other value gives the ordinary three-way
    // merge.
    if (mode == 0)
        return std::make_unique<ClientMerge2>(ui, yourType, theirType);
    if (mode == 2)
        return std::make_unique<ClientMerge32>(ui, yourType, resultType, theirType, baseType);
    return std::make_unique<ClientMerge3>(ui, yourType, resultType, theirType, baseType);
}

ClientMerge::~ClientMerge() = default;

// The return value is 0 even on failure; only the error tells whether the permissions were
// applied.
int ClientMerge::Chmod(const StrPtr& perms, Error* e) {
    ApplyPerms(perms, e);
    return 0;
}

// Two-way merge.

ClientMerge2::ClientMerge2(ClientUser* ui, int yourType, int theirType)
    : ui(ui), yours(NewFile(ui, yourType, false)), theirs(NewFile(ui, theirType, true)),
      theirMd5(std::make_unique<Md5Digest>()) {}

ClientMerge2::~ClientMerge2() = default;

// Must be called before Open. Digest mode makes Open digest yours and Write digest theirs, and a
// later switch would leave Close comparing incomplete digests.
void ClientMerge2::SetBaseDigest(const StrPtr& digest) {
    baseDigest = digest;
    digestMode = 1;
}

void ClientMerge2::Open(const StrPtr& path, Error* e, CharSetCvt* converter, int charset) {
    yours->SetPath(path);
    // Yours is digested only in digest mode; without a base digest AutoResolve compares the two
    // files directly.
    if (digestMode)
        yours->ComputeDigest(&yourDigest, e);
    if (e->Test())
        return;
    theirs->SetTempPathBeside(path);
    theirs->perms = 1;
    theirs->Open(1, e);
    theirs->SetContentConverter(converter);
    if (charset) {
        yours->SetContentCharSet(charset);
        theirs->SetContentCharSet(charset);
    }
}

// The bits are ignored, since a two-way merge has a single incoming text. The digest covers the
// data as received, before the file's converter changes it.
void ClientMerge2::Write(const StrPtr& data, const StrPtr*, Error* e) {
    theirs->Write(data.Text(), static_cast<int>(data.Length()), e);
    if (digestMode)
        theirMd5->Update(data);
}

// Finishes the digest of theirs and classifies the whole file as a single chunk. With base A:
// yours A and theirs B counts for theirs, yours B and theirs A for yours, B and B for both, B and
// C as a conflict. When all three are equal, every counter stays as it was.
void ClientMerge2::Close(Error* e) {
    theirs->Close(e);
    if (!digestMode)
        return;
    theirMd5->Final(theirDigest);
    // Letter case is ignored, so digests written in upper and lower case hex still match.
    auto same = [](const StrBuf& a, const StrBuf& b) { return StrPtr::CompareNoCase(a, b) == 0; };
    if (same(baseDigest, yourDigest)) {
        if (!same(theirDigest, baseDigest))
            chunksTheirs = 1;
    } else if (same(theirDigest, baseDigest)) {
        chunksYours = 1;
    } else if (same(theirDigest, yourDigest)) {
        chunksBoth = 1;
    } else {
        chunksConflict = 1;
    }
}

// Relies on the counters Close has set. In digest mode a conflict is skipped whatever the kind,
// even a forced one, because there is no merged text to offer. With no conflict, yours is kept
// only if it alone changed; otherwise theirs is taken.
int ClientMerge2::AutoResolve(int kind) {
    Error msg;
    if (digestMode) {
        msg.Set(MsgClientMerge::NonTextDiff)
            << chunksYours << chunksTheirs << chunksBoth << chunksConflict;
        ShowInfo(ui, msg);
        if (chunksConflict)
            return MergeSkip;
        return chunksYours ? MergeYours : MergeTheirs;
    }
    Error e;
    // A failed comparison is treated like a difference, so theirs never replaces yours unless the
    // two were actually found equal. The kind only chooses the message here.
    if (theirs->ContentsDiffer(yours.get(), &e) || e.Test()) {
        msg.Set(kind == MergeForce ? MsgClientMerge::NonTextMerge
                                   : MsgClientMerge::MustResolveManually);
        ShowInfo(ui, msg);
        return MergeSkip;
    }
    // Equal contents are reported as one chunk common to both sides, hence the counts 0, 0, 1, 0.
    msg.Set(MsgClientMerge::NonTextDiff) << 0 << 0 << 1 << 0;
    ShowInfo(ui, msg);
    return MergeTheirs;
}

// Only accepting theirs changes the workspace; any other status leaves yours where it is. The
// permissions are set while theirs is still a temporary, so a failure there leaves yours
// untouched.
void ClientMerge2::Select(int status, Error* e) {
    if (status != MergeTheirs)
        return;
    theirs->Chmod(1, e);
    if (e->Test())
        return;
    theirs->perms = 1;
    MoveOverYours(theirs, yours, e);
}

void ClientMerge2::ApplyPerms(const StrPtr& perms, Error* e) {
    yours->ChmodOrReplace(FileSys::ParsePerms(perms), e);
}

void ClientMerge2::SetTheirTime(const StrPtr& time) {
    theirs->modTime = StrPtr::ParseInt64(time);
}

// Three-way merge.

ClientMerge3::ClientMerge3(ClientUser* ui, int yourType, int resultType, int theirType,
                           int baseType)
    : ui(ui), yours(NewFile(ui, yourType, false)), base(NewFile(ui, baseType, true)),
      theirs(NewFile(ui, theirType, true)), result(NewFile(ui, resultType, true)),
      yourMd5(std::make_unique<Md5Digest>()), theirMd5(std::make_unique<Md5Digest>()),
      mergedMd5(std::make_unique<Md5Digest>()) {}

ClientMerge3::~ClientMerge3() {
    // The files go before the converters they may still point at.
    base.reset();
    theirs.reset();
    result.reset();
    yours.reset();
}

// Builds the marker lines that Write picks by index and HasMarkerLine later looks for. With theirs
// named a and yours named b, marker 3 reads "==== BOTH a b". Missing names give markers that end
// after the label.
void ClientMerge3::SetNames(const StrPtr* baseName, const StrPtr* theirName,
                            const StrPtr* yourName) {
    StrBuf b = Copy(baseName), t = Copy(theirName), y = Copy(yourName);
    markers[0].Assign(">>>> ORIGINAL ");
    markers[0].Append(b);
    markers[1].Assign("==== THEIRS ");
    markers[1].Append(t);
    markers[2].Assign("==== YOURS ");
    markers[2].Append(y);
    markers[3].Assign("==== BOTH ");
    markers[3].Append(t);
    markers[3].AppendCStr(" ");
    markers[3].Append(y);
    markers[4].Assign("<<<<");
}

void ClientMerge3::Open(const StrPtr& path, Error* e, CharSetCvt* converter, int charset) {
    // Even an unnamed marker 0 has its label, so an empty one means SetNames has not been called
    // yet.
    if (!markers[0].Length())
        SetNames(nullptr, nullptr, nullptr);
    yours->SetPath(path);
    if (charset) {
        for (FileSys* f : {base.get(), theirs.get(), yours.get(), result.get()})
            f->SetContentCharSet(charset);
    }
    base->SetTempPathBeside(path);
    theirs->SetTempPathBeside(path);
    result->SetTempPathBeside(path);
    // Base is opened first and its failure ends the setup. Result is opened only if theirs was,
    // and either failure is left in the error for the caller.
    base->Open(1, e);
    if (e->Test())
        return;
    result->perms = 1;
    theirs->Open(1, e);
    if (!e->Test())
        result->Open(1, e);
    // Base uses the caller's converter, while theirs and result get duplicates owned by this
    // object. Blocks for the three files arrive interleaved, so no two files share one converter's
    // state.
    if (converter) {
        base->SetContentConverter(converter);
        theirCvt = converter->Duplicate();
        resultCvt = converter->Duplicate();
        theirs->SetContentConverter(theirCvt.get());
        result->SetContentConverter(resultCvt.get());
    }
    // Starting from Unchanged makes a first block with other bits count as a transition, so a file
    // that begins with a change has that chunk counted.
    chunksYours = chunksTheirs = chunksConflict = chunksBoth = 0;
    previousBits = MergeBits::Unchanged;
    markersWritten = 0;
    noNewline = 0;
}

// The bits say which texts the block belongs to. A change of bits starts a new chunk, is counted
// and may put a marker line into result; a chunk split over several blocks with equal bits counts
// once.
void ClientMerge3::Write(const StrPtr& data, const StrPtr* bitsText, Error* e) {
    const int bits = bitsText ? static_cast<int>(StrPtr::ParseInt64(*bitsText)) : 0;
    if (previousBits && bits != previousBits) {
        int marker = 0;
        // The sequence 17, 26, 28, 15 counts one conflict: 17 raises the counter and keeps marker
        // 0, 26 and 28 only select the THEIRS and YOURS markers, and 15 selects the closing
        // "<<<<".
        switch (bits) {
        case 10:
            ++chunksTheirs;
            marker = 1;
            break;
        case 26:
            marker = 1;
            break;
        case 12:
            ++chunksYours;
            marker = 2;
            break;
        case 28:
            marker = 2;
            break;
        case 14:
            ++chunksBoth;
            marker = 3;
            break;
        case 15:
            marker = 4;
            break;
        case 17:
            ++chunksConflict;
            break;
        default:
            break;
        }
        // Without showAll, markers surround conflicts only: they are written on entering a part
        // with the conflict bit and on returning from one to unchanged text.
        if (showAll || (bits & MergeBits::Conflict) ||
            (bits == MergeBits::Unchanged && (previousBits & MergeBits::Conflict))) {
            StrBuf line;
            // A marker has to start its own line to be recognized later. If the text before it
            // ended in "abc" without a newline, the output becomes "abc", a newline, then the
            // marker.
            if (noNewline)
                line.AppendCStr("\n");
            line.Append(markers[marker]);
            line.AppendCStr("\n");
            result->Write(line.Text(), static_cast<int>(line.Length()), e);
            ++markersWritten;
            noNewline = 0;
        }
    }
    previousBits = bits;
    // An empty block still counts as a transition above, but it has no text to store and no last
    // character to inspect below.
    if (!data.Length())
        return;
    const int n = static_cast<int>(data.Length());
    if (bits & MergeBits::Base)
        base->Write(data.Text(), n, e);
    if (bits & MergeBits::Theirs) {
        theirs->Write(data.Text(), n, e);
        theirMd5->Update(data);
    }
    // Yours is digested but not written, as its text is already in the workspace file.
    if (bits & MergeBits::Yours)
        yourMd5->Update(data);
    if (bits & MergeBits::Result)
        mergedMd5->Update(data);
    // Result also receives conflict base text and, with showAll, every block. That extra text and
    // the markers stay out of the merged digest, which covers only blocks with the result bit.
    if ((bits & MergeBits::Result) || showAll || bits == 17) {
        result->Write(data.Text(), n, e);
        noNewline = data.Text()[n - 1] != '\n';
    }
}

void ClientMerge3::Close(Error* e) {
    base->Close(e);
    theirs->Close(e);
    result->Close(e);
    yourMd5->Final(yourDigest);
    theirMd5->Final(theirDigest);
    mergedMd5->Final(mergedDigest);
}

// With conflicts or markers the result file holds more than the digested text, so no digest is
// given.
const StrPtr* ClientMerge3::GetMergeDigest() {
    return chunksConflict || markersWritten ? nullptr : &mergedDigest;
}

// Finds out which known text the result file now equals, for instance after an edit. The stored
// digests cover unconverted data, so the file is read back through the reverse converter. Theirs
// is tested first, so a result equal to both theirs and the merged text counts as theirs. A read
// failure counts as an edit.
int ClientMerge3::IdentifyResult() {
    std::unique_ptr<CharSetCvt> reverse = resultCvt ? resultCvt->MakeReverse() : nullptr;
    result->SetContentConverter(reverse.get());
    StrBuf digest;
    Error e;
    result->ComputeDigest(&digest, &e);
    // The reverse converter dies with this function, so the file must be pointed back at the
    // lasting one before any return.
    result->SetContentConverter(resultCvt.get());
    if (e.Test())
        return MergeEdit;
    if (digest == theirDigest)
        return MergeTheirs;
    if (digest == yourDigest)
        return MergeYours;
    if (digest == mergedDigest)
        return MergeMerged;
    return MergeEdit;
}

bool ClientMerge3::HasMarkerLine(FileSys* file, Error* e) {
    file->Open(0, e);
    if (e->Test()) {
        e->Clear();
        return false;
    }
    bool found = false;
    StrBuf line;
    while (!found && file->ReadOneLine(&line, e) != 0 && !e->Test()) {
        const char c = line.Length() ? line.Text()[0] : 0;
        // Every marker begins with one of these characters, so other lines skip the full
        // comparisons. A line such as "==== heading" passes this test but is no marker, because
        // the whole line must match.
        if (c != '<' && c != '>' && c != '=')
            continue;
        for (const StrBuf& m : markers)
            if (line == m)
                found = true;
    }
    Error ce;
    file->Close(&ce);
    return found;
}

// The file is scanned only if Write put markers in, and it is read afresh because an edit may have
// removed them.
bool ClientMerge3::IsMarkerFree() {
    if (!markersWritten)
        return true;
    Error e;
    return !HasMarkerLine(result.get(), &e);
}

// The order of the tests matters. Conflicts come first; then a side without changes of its own
// yields to the other, so counts of 2 yours and 0 theirs give yours, and all zeros give theirs.
// With changes on both sides, such as 2 and 1, the merged text is taken, except that a safe
// resolution skips.
int ClientMerge3::AutoResolve(int kind) {
    Error msg;
    msg.Set(MsgClientMerge::DiffChunks)
        << chunksYours << chunksTheirs << chunksBoth << chunksConflict;
    ShowInfo(ui, msg);
    if (showAll && kind == MergeForce)
        return MergeEdit;
    if (chunksConflict > 0)
        return kind == MergeForce ? MergeEdit : MergeSkip;
    if (!chunksYours)
        return MergeTheirs;
    if (!chunksTheirs)
        return MergeYours;
    if (markersWritten)
        return kind == MergeForce ? MergeEdit : MergeSkip;
    return kind == MergeSafe ? MergeSkip : MergeMerged;
}

// Without a base only the chunks of theirs are counted. Any such chunk is skipped unless forced,
// and forcing takes theirs whole rather than a merged text.
int ClientMerge32::AutoResolve(int kind) {
    Error msg;
    msg.Set(MsgClientMerge::DiffChunksNoBase) << GetTheirChunks();
    ShowInfo(ui, msg);
    if (showAll && kind == MergeForce)
        return MergeEdit;
    if (GetTheirChunks() > 0)
        return kind == MergeForce ? MergeTheirs : MergeSkip;
    return MergeTheirs;
}

void ClientMerge3::MoveOver(std::unique_ptr<FileSys>& from, Error* e) {
    MoveOverYours(from, yours, e);
}

// Merged and edit both install the result file; yours, skip and quit leave the workspace file
// alone. The selected pointer is empty after a successful move.
void ClientMerge3::Select(int status, Error* e) {
    if (status == MergeMerged || status == MergeEdit) {
        MoveOver(result, e);
    } else if (status == MergeTheirs) {
        theirs->Chmod(1, e);
        if (e->Test())
            return;
        theirs->perms = 1;
        MoveOver(theirs, e);
    }
}

void ClientMerge3::ApplyPerms(const StrPtr& perms, Error* e) {
    yours->ChmodOrReplace(FileSys::ParsePerms(perms), e);
}

void ClientMerge3::SetTheirTime(const StrPtr& time) {
    theirs->modTime = StrPtr::ParseInt64(time);
}

// The handlers.

namespace {

// The handle table keeps ownership, so the pointer is only borrowed; HandleCloseMerge takes the
// object out instead.
ClientMerge* FindMerge(Client* c, const StrPtr& handle, Error* e) {
    return c->GetHandles().Get<ClientMerge>(handle, e);
}

// How often a resolution whose file cannot be put in place is asked again.
constexpr int maxSelectAttempts = 5;

} // namespace

void Client::HandleOpenMerge(Client* c, Error* e) {
    c->ResetTransDicts();
    StrBuf path = Copy(c->GetFileNameDict()->GetRequiredVar("path", e));
    StrBuf handle = Copy(c->GetRequiredVar("handle", e));
    StrBuf func = Copy(c->GetRequiredVar("func", e));
    if (c->EndsHandler(e))
        return;
    // Yours is digested, shown and re-permissioned through its path.
    if (!c->MakeFileSys("path", PathUse::Reads, e))
        return; // refused and reported, or fatal for the dispatcher

    const StrPtr* t1 = c->GetVar("type");
    const StrPtr* t2 = c->GetVar("type2");
    const StrPtr* t3 = c->GetVar("type3");
    const StrPtr* t4 = c->GetVar("type4");
    // Missing types fall back to earlier ones. With only type and type2 sent, yours and base use
    // type, while result and theirs use type2.
    const int yourType = ClientUtil::DecodeFileType(t1);
    const int resultType = ClientUtil::DecodeFileType(t2 ? t2 : t1);
    const int theirType = ClientUtil::DecodeFileType(t3 ? t3 : (t2 ? t2 : t1));
    const int baseType = ClientUtil::DecodeFileType(t4 ? t4 : t1);
    const int mode = func == StrPtr("client-OpenMerge2") ? 0 : (c->GetVar("noBase") ? 2 : 1);

    std::unique_ptr<ClientMerge> merge =
        ClientMerge::Create(c->GetUi(), yourType, resultType, theirType, baseType, mode);
    if (c->GetVar("showAll"))
        merge->SetShowAll();
    if (const StrPtr* flags = c->GetVar("diffFlags"))
        merge->SetDiffFlags(*flags);
    // This has to stay ahead of Open, which digests yours only if a base digest is already set.
    if (const StrPtr* digest = c->GetVar("digest"))
        if (c->GetPeerProtocol() > 15)
            merge->SetBaseDigest(*digest);
    if (const StrPtr* time = c->GetVar("theirTime"))
        merge->SetTheirTime(*time);

    // The table owns the merge after Put, so the plain pointer is kept for the calls below and
    // used only once Put has succeeded.
    ClientMerge* m = merge.get();
    c->GetHandles().Put(handle, std::move(merge), e);
    if (e->Test())
        return;

    // For a Unicode file the marker names come from the client's own variables, for other types
    // from the file name dictionary, because the names become part of the merged text.
    StrDict* names = FileType::Kind(yourType) == FileType::Unicode ? static_cast<StrDict*>(c)
                                                                   : c->GetFileNameDict();
    StrBuf yourName = Copy(names->GetVar("yourName"));
    StrBuf theirName = Copy(names->GetVar("theirName"));
    StrBuf baseName = Copy(names->GetVar("baseName"));
    m->SetNames(&baseName, &theirName, &yourName);

    const int cs = c->GetContentCharset();
    m->Open(path, e, CharSetCvt::GetCached(CharSetApi::Utf8, cs), cs);
    if (e->Test()) {
        // The failed merge stays in the table, so the blocks still to come find it and are
        // dropped, and the closing command can answer with the decline.
        m->failed = 1;
        c->ReportError(e);
    }
}

void Client::HandleWriteMerge(Client* c, Error* e) {
    StrBuf handle = Copy(c->GetRequiredVar("handle", e));
    const StrPtr* data = c->GetRequiredVar("data", e);
    if (e->Test())
        return;
    StrBuf block(*data);
    StrBuf bits = Copy(c->GetVar("bits"));
    const bool hasBits = c->GetVar("bits") != nullptr;
    ClientMerge* m = FindMerge(c, handle, e);
    // After a failure the remaining blocks are ignored, so the same error is not reported for each
    // of them.
    if (!m || m->failed)
        return;
    m->Write(block, hasBits ? &bits : nullptr, e);
    if (e->Test()) {
        m->failed = 1;
        c->ReportError(e);
    }
}

namespace {

// What "client-CloseMerge" asks for.
struct CloseMergeRequest {
    StrBuf handle, confirm, decline, perms;
    // These flags keep an absent variable apart from one sent empty, which the copied strings
    // cannot show.
    bool hasConfirm = false;
    bool hasDecline = false;
    bool hasPerms = false;
    // The automatic resolution asked for, or -1 to ask the user.
    int autoKind = -1;
};

void ReadCloseMergeRequest(Client* c, CloseMergeRequest& r) {
    const StrPtr* confirmVar = c->GetVar("mergeConfirm");
    const StrPtr* declineVar = c->GetVar("mergeDecline");
    const StrPtr* permsVar = c->GetVar("mergePerms");
    r.hasConfirm = confirmVar != nullptr;
    r.hasDecline = declineVar != nullptr;
    r.hasPerms = permsVar != nullptr;
    r.confirm = Copy(confirmVar);
    r.decline = Copy(declineVar);
    r.perms = Copy(permsVar);
    // An unrecognized value leaves the kind at -1, so the user is asked.
    if (const StrPtr* autoVar = c->GetVar("mergeAuto")) {
        if (*autoVar == StrPtr("safe"))
            r.autoKind = MergeSafe;
        else if (*autoVar == StrPtr("force"))
            r.autoKind = MergeForce;
        else if (*autoVar == StrPtr("auto"))
            r.autoKind = MergeAuto;
    }
}

// The variables of the reply that say how the merge was resolved; false
// for a resolution that declines (quit, skip).
[[nodiscard]] bool SetResolutionVars(Client* c, ClientMerge* m, int status) {
    switch (status) {
    case MergeMerged:
        if (const StrPtr* d = m->GetMergeDigest())
            c->SetVar("digest", *d);
        c->SetVar("mergeHow", "merged");
        return true;
    case MergeEdit:
        c->SetVar("mergeHow", "edit");
        return true;
    case MergeTheirs:
        if (const StrPtr* d = m->GetTheirDigest())
            c->SetVar("digest", *d);
        c->SetVar("mergeHow", "theirs");
        // Taking theirs when yours or a conflict has changes gives "yes", since local work is
        // replaced. With 0 yours, 0 conflicts and 3 theirs it is "theirs"; with only common
        // changes it is "no".
        c->SetVar("force", m->GetYourChunks() || m->GetConflictChunks() ? "yes"
                           : m->GetTheirChunks()                        ? "theirs"
                                                                        : "no");
        return true;
    case MergeYours:
        if (const StrPtr* d = m->GetYourDigest())
            c->SetVar("digest", *d);
        c->SetVar("mergeHow", "yours");
        return true;
    case MergeQuit:
    case MergeSkip:
        return false;
    default:
        return true;
    }
}

// Resolves the merge (the user is asked again, a few times, when the chosen
// file cannot be put in place) and puts the result in place; true when the
// reply confirms.
[[nodiscard]] bool ResolveAndSelect(Client* c, ClientMerge* m, const CloseMergeRequest& r,
                                    Error* e) {
    const bool interactive = r.autoKind < 0;
    Error permsError;
    // Yours is made writable before the resolver runs. A failure is reported but does not stop the
    // resolution.
    if (r.hasPerms)
        m->ApplyPerms(StrPtr("rw"), &permsError);
    if (permsError.Test())
        c->ReportError(&permsError);
    for (int attempt = 1;; ++attempt) {
        int status = interactive ? c->GetUi()->ResolveMerge(m, e) : m->AutoResolve(r.autoKind);
        // A peer below protocol 11 is told "merged" in place of "edit"; Select installs the result
        // file for either.
        if (status == MergeEdit && c->GetPeerProtocol() < 11)
            status = MergeMerged;
        const bool confirms = SetResolutionVars(c, m, status);
        if (!e->Test())
            m->Select(status, e);
        if (!e->Test()) {
            // A skip too: the permissions opened for the dialogue go back.
            if (r.hasPerms)
                m->Chmod(r.perms, e);
            return confirms && !e->Test();
        }
        // Only an interactive choice is tried again. An automatic resolution would choose the same
        // file, so its error goes back to the caller.
        if (!interactive || !confirms)
            return false;
        // The reply variables were set before Select, so the failed choice must be withdrawn
        // before the next one is recorded.
        c->RemoveVar("mergeHow");
        c->ReportError(e);
        // Attempts count from 1, so the fifth failure ends the loop and the message carries the
        // number 5. The error stays set for HandleCloseMerge to report.
        if (attempt >= maxSelectAttempts) {
            // A resolver that keeps choosing a file that cannot be put
            // in place is not asked for ever.
            e->Set(MsgClientMerge::SelectGaveUp) << m->GetYourFile()->GetPath() << attempt;
            c->RemoveVar("digest");
            c->RemoveVar("force");
            return false;
        }
    }
}

} // namespace

void Client::HandleCloseMerge(Client* c, Error* e) {
    CloseMergeRequest r;
    r.handle = Copy(c->GetRequiredVar("handle", e));
    if (e->Test())
        return;
    ReadCloseMergeRequest(c, r);
    // Taking the merge out of the table makes this function its owner, so it is destroyed on every
    // way out.
    std::unique_ptr<ClientMerge> m = c->GetHandles().Take<ClientMerge>(r.handle, e);
    if (!m)
        return;
    // The files must be closed and the digests finished before anything is resolved, as the
    // resolution reads both.
    m->Close(e);
    if (e->Test())
        m->failed = 1;

    const StrBuf* reply = nullptr;
    // A failed merge is never resolved, so incomplete text cannot replace the workspace file; the
    // server gets the decline if it named one.
    if (m->failed)
        reply = r.hasDecline ? &r.decline : nullptr;
    else if (r.hasConfirm)
        reply = ResolveAndSelect(c, m.get(), r, e) ? &r.confirm
                : r.hasDecline                     ? &r.decline
                                                   : nullptr;
    // An absent or empty reply name sends nothing.
    if (reply && reply->Length())
        c->Confirm(*reply);
    if (e->Test()) {
        m->failed = 1;
        c->ReportError(e);
    }
    // Destroying m detaches it from the handle and removes the temporaries
    // that were not selected.
}
