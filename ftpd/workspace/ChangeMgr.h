// ChangeMgr: the session's changelists. At login it moves the files left in
// numbered changelists of the workspace into the default changelist and
// deletes the emptied changelists, so that the session's own submits take
// them along; it lists and reverts opened files and submits.
#pragma once

#include "support/text/StrBuf.h"

class Error;
class FtpManagers;
class FtpNameList;
class VQClient;

class ChangeMgr {
public:
    // managers may be null (no workspace gate).
    ChangeMgr(VQClient* client, FtpManagers* managers);
    virtual ~ChangeMgr();
    ChangeMgr(const ChangeMgr&) = delete;
    ChangeMgr& operator=(const ChangeMgr&) = delete;

    // Submits the listed depot files, or with an empty list the whole
    // default changelist, whose file names then fill the list. committed,
    // when given, receives the number of files the depot committed.
    virtual void Submit(const StrPtr& description, FtpNameList* files, Error* e,
                        int* committed = nullptr);

    // Local paths of every file opened in the workspace.
    // deleting, when given, also gets the files opened for delete; merging,
    // those opened for integrate.
    void Opened(FtpNameList* out, Error* e, FtpNameList* deleting = nullptr,
                FtpNameList* merging = nullptr);
    // "revert -a": the files whose content did not change; out gets them.
    void RevertUnchanged(FtpNameList* out, Error* e);
    // The same of the named files alone (local paths), in as few commands
    // as the names allow; nothing when none is named.
    void RevertUnchanged(const FtpNameList& names, FtpNameList* out, Error* e);
    // Deletes the workspace's pending numbered changelists; a changelist
    // that cannot be deleted is logged and skipped. Returns the number
    // deleted.
    int DeletePendingChanges(Error* e);
    // Reopens every file of a numbered changelist in the given one
    // ("default"), then deletes the emptied changelists and logs what moved.
    // A failed reopen leaves the changelists in place and fails.
    void Consolidate(const char* changelist, Error* e);

private:
    VQClient* client;
    FtpManagers* managers;
};
