// ClientMerge: one server-driven merge of a workspace file. The depot server
// computes the merge and streams it block by block ("client-WriteMerge"),
// each block tagged with the texts it belongs to (MergeBits). The object
// writes the base, theirs and result texts to temporaries beside the
// workspace file, counts the changed chunks, digests the texts as they
// arrive and writes conflict markers into the result. At the close it
// decides (AutoResolve, or the dialogue of Resolve) which file replaces the
// workspace file (Select).
//
// ClientMerge3 is the three-way merge, ClientMerge32 the three-way merge
// without a common base (only its automatic rule differs), ClientMerge2 the
// two-way merge: theirs arrives whole and is compared with yours, byte for
// byte or through digests against the server's base digest.
//
// ActionResolve carries one non-content question of the server (its texts
// and options) to ClientUser::ResolveAction.
#pragma once

#include "support/error/Error.h"
#include "support/files/HandleTable.h"
#include "support/text/StrBuf.h"

#include <memory>

class CharSetCvt;
class ClientUser;
class FileSys;
class Md5Digest;

// The result of a resolution.
enum MergeStatus {
    MergeQuit = 0,
    MergeSkip = 1,
    MergeMerged = 2,
    MergeEdit = 3,
    MergeTheirs = 4,
    MergeYours = 5,
};

// Kinds of the automatic rule.
enum MergeAutoKind { MergeAuto = 0, MergeSafe = 1, MergeForce = 2 };

// Bits of a merge block.
struct MergeBits {
    static constexpr int Base = 0x01;
    static constexpr int Theirs = 0x02;
    static constexpr int Yours = 0x04;
    static constexpr int Result = 0x08;
    static constexpr int Conflict = 0x10;
    static constexpr int Unchanged = 15; // in all four texts
};

class ClientMerge : public LastChance {
public:
    // mode 0: two-way; 2: three-way without base; other: three-way.
    static std::unique_ptr<ClientMerge> Create(ClientUser* ui, int yourType, int resultType,
                                               int theirType, int baseType, int mode);

    ~ClientMerge() override;

    [[nodiscard]] virtual int AutoResolve(int kind) = 0;
    [[nodiscard]] virtual int Resolve(Error* e) = 0;
    [[nodiscard]] virtual int IdentifyResult() = 0;
    [[nodiscard]] virtual bool IsMarkerFree() = 0;
    virtual FileSys* GetBaseFile() = 0;
    virtual FileSys* GetYourFile() = 0;
    virtual FileSys* GetTheirFile() = 0;
    virtual FileSys* GetResultFile() = 0;
    virtual int GetYourChunks() = 0;
    virtual int GetTheirChunks() = 0;
    virtual int GetBothChunks() = 0;
    virtual int GetConflictChunks() = 0;
    virtual const StrPtr* GetMergeDigest() { return nullptr; }
    virtual const StrPtr* GetYourDigest() { return nullptr; }
    virtual const StrPtr* GetTheirDigest() { return nullptr; }
    virtual void SetNames(const StrPtr*, const StrPtr*, const StrPtr*) {}
    virtual void SetBaseDigest(const StrPtr&) {}
    virtual void SetShowAll() {}
    virtual void SetDiffFlags(const StrPtr&) {}
    // converter: UTF-8 to the content charset (borrowed), or null.
    virtual void Open(const StrPtr& path, Error* e, CharSetCvt* converter, int charset) = 0;
    virtual void Write(const StrPtr& data, const StrPtr* bits, Error* e) = 0;
    virtual void Close(Error* e) = 0;
    virtual void Select(int status, Error* e) = 0;
    virtual int Chmod(const StrPtr& perms, Error* e);
    virtual void ApplyPerms(const StrPtr& perms, Error* e) = 0;
    virtual void SetTheirTime(const StrPtr& time) = 0;

protected:
    ClientMerge() = default;
};

class ClientMerge2 : public ClientMerge {
public:
    ClientMerge2(ClientUser* ui, int yourType, int theirType);
    ~ClientMerge2() override;

    [[nodiscard]] int AutoResolve(int kind) override;
    [[nodiscard]] int Resolve(Error* e) override;
    [[nodiscard]] int IdentifyResult() override { return MergeSkip; }
    [[nodiscard]] bool IsMarkerFree() override { return true; }
    FileSys* GetBaseFile() override { return nullptr; }
    FileSys* GetYourFile() override { return yours.get(); }
    FileSys* GetTheirFile() override { return theirs.get(); }
    FileSys* GetResultFile() override { return nullptr; }
    int GetYourChunks() override { return chunksYours; }
    int GetTheirChunks() override { return chunksTheirs; }
    int GetBothChunks() override { return chunksBoth; }
    int GetConflictChunks() override { return chunksConflict; }
    const StrPtr* GetYourDigest() override { return &yourDigest; }
    const StrPtr* GetTheirDigest() override { return &theirDigest; }
    void SetBaseDigest(const StrPtr& digest) override;
    void Open(const StrPtr& path, Error* e, CharSetCvt* converter, int charset) override;
    void Write(const StrPtr& data, const StrPtr* bits, Error* e) override;
    void Close(Error* e) override;
    void Select(int status, Error* e) override;
    void ApplyPerms(const StrPtr& perms, Error* e) override;
    void SetTheirTime(const StrPtr& time) override;

private:
    ClientUser* ui;
    std::unique_ptr<FileSys> yours;
    std::unique_ptr<FileSys> theirs;
    std::unique_ptr<Md5Digest> theirMd5;
    StrBuf baseDigest;
    StrBuf yourDigest;
    StrBuf theirDigest;
    int chunksYours = 0;
    int chunksTheirs = 0;
    int chunksConflict = 0;
    int chunksBoth = 0;
    int digestMode = 0;
};

class ClientMerge3 : public ClientMerge {
public:
    ClientMerge3(ClientUser* ui, int yourType, int resultType, int theirType, int baseType);
    ~ClientMerge3() override;

    [[nodiscard]] int AutoResolve(int kind) override;
    [[nodiscard]] int Resolve(Error* e) override;
    [[nodiscard]] int IdentifyResult() override;
    [[nodiscard]] bool IsMarkerFree() override;
    FileSys* GetBaseFile() override { return base.get(); }
    FileSys* GetYourFile() override { return yours.get(); }
    FileSys* GetTheirFile() override { return theirs.get(); }
    FileSys* GetResultFile() override { return result.get(); }
    int GetYourChunks() override { return chunksYours; }
    int GetTheirChunks() override { return chunksTheirs; }
    int GetBothChunks() override { return chunksBoth; }
    int GetConflictChunks() override { return chunksConflict; }
    const StrPtr* GetMergeDigest() override;
    const StrPtr* GetYourDigest() override { return &yourDigest; }
    const StrPtr* GetTheirDigest() override { return &theirDigest; }
    void SetNames(const StrPtr* baseName, const StrPtr* theirName, const StrPtr* yourName) override;
    void SetShowAll() override { showAll = 1; }
    void SetDiffFlags(const StrPtr& flags) override { diffFlags = flags; }
    void Open(const StrPtr& path, Error* e, CharSetCvt* converter, int charset) override;
    void Write(const StrPtr& data, const StrPtr* bits, Error* e) override;
    void Close(Error* e) override;
    void Select(int status, Error* e) override;
    void ApplyPerms(const StrPtr& perms, Error* e) override;
    void SetTheirTime(const StrPtr& time) override;

    // True when a line of the file equals one of the marker lines.
    [[nodiscard]] bool HasMarkerLine(FileSys* file, Error* e);
    // Asks the question until the answer starts with y or n.
    [[nodiscard]] bool AskYesNo(Error* question, Error* e);
    const StrBuf& MarkerLine(int i) const { return markers[i]; }

protected:
    ClientUser* ui;
    int showAll = 0;

private:
    // Runs one dialogue command; true when it ends the dialogue with *out.
    [[nodiscard]] bool RunCommand(const StrPtr& answer, int& status, int& out, Error* e);
    void Reidentify(int& status);
    void MoveOver(std::unique_ptr<FileSys>& from, Error* e);

    StrBuf markers[5];
    std::unique_ptr<FileSys> yours;
    std::unique_ptr<FileSys> base;
    std::unique_ptr<FileSys> theirs;
    std::unique_ptr<FileSys> result;
    std::unique_ptr<Md5Digest> yourMd5;
    std::unique_ptr<Md5Digest> theirMd5;
    std::unique_ptr<Md5Digest> mergedMd5;
    StrBuf yourDigest;
    StrBuf theirDigest;
    StrBuf mergedDigest;
    int chunksYours = 0;
    int chunksTheirs = 0;
    int chunksConflict = 0;
    int chunksBoth = 0;
    // The previous block's bits; before the first block the text counts as
    // unchanged, so that a change in the first block is counted and marked.
    int previousBits = MergeBits::Unchanged;
    // Marker lines written; after an edit, whether markers remain.
    int markersWritten = 0;
    int noNewline = 0;
    StrBuf diffFlags;
    std::unique_ptr<CharSetCvt> theirCvt;
    std::unique_ptr<CharSetCvt> resultCvt;
};

class ClientMerge32 : public ClientMerge3 {
public:
    using ClientMerge3::ClientMerge3;
    [[nodiscard]] int AutoResolve(int kind) override;
};

class ActionResolve {
public:
    explicit ActionResolve(ClientUser* ui) : ui(ui) {}
    ~ActionResolve();
    ActionResolve(const ActionResolve&) = delete;
    ActionResolve& operator=(const ActionResolve&) = delete;

    [[nodiscard]] int Resolve(int preview, Error* e);

    ClientUser* ui;
    Error rActionMerge, rActionYours, rActionTheirs;
    Error rPromptMerge, rPromptYours, rPromptTheirs;
    Error rOptMerge, rOptYours, rOptTheirs, rOptHelp, rOptSkip, rOptAuto;
    Error rActionType, rPromptType;
    Error rUserHelp, rUserPrompt, rUserError;
    int suggested = MergeSkip;
};
