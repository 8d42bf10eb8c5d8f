// Messages of the file manager, the submit policies, the changelist and
// workspace managers and the lock-file emulation (FTP server subsystem,
// block 300-499), and the manager texts that other tools know by number
// (205-208, 604).
#pragma once

#include "ftpd/wire/MsgFtpWire.h"

struct MsgFileMgr {
    static constexpr MessageId RevertDidNotTake = {
        FtpdCode(3, 1, 34, 301), "File %clientFile%: still opened after a revert; giving up."};
    static constexpr MessageId LinkOutsideRoot = {
        FtpdCode(3, 1, 6, 302), "File %clientFile%: symbolic link points outside the workspace."};
    static constexpr MessageId BadUserName = {
        FtpdCode(3, 1, 1, 303),
        "User name %user% cannot name a workspace: letters, digits, '.', '_', '-' and '+' only, "
        "not starting with '.' or '-', at most 64 bytes."};
    static constexpr MessageId UploadInProgress = {
        FtpdCode(3, 1, 1, 304),
        "File %clientFile%: another session of this workspace is uploading it; try again once "
        "that upload has ended."};
    static constexpr MessageId OutsideWorkspace = {
        FtpdCode(3, 1, 6, 305), "File %clientFile%: lies outside the workspace."};
    // What became of an upload that did not complete: undone by the
    // session that received it, by the session's end or the next login
    // after a stop, a kill or a lost depot (307), or cut by the server's
    // stop (308).
    static constexpr MessageId UploadUndone = {
        FtpdCode(1, 3, 17, 307),
        "Upload of %clientFile% by %user% to workspace %client% did not complete; undone."};
    static constexpr MessageId UploadCut = {
        FtpdCode(2, 3, 17, 308),
        "Upload of %clientFile% by %user% to workspace %client% was cut by the server's stop."};
    // The changelist form trims a name's trailing blanks: such a file would
    // be opened and never submitted.
    static constexpr MessageId TrailingBlank = {
        FtpdCode(3, 1, 1, 309),
        "File %clientFile%: a name ending in a blank cannot be submitted; choose another name."};
    // No file system the server runs on holds a longer name in one part:
    // the data would come and the file never take its name.
    static constexpr MessageId NameTooLong = {
        FtpdCode(3, 1, 1, 330),
        "File %clientFile%: a name of more than %max% bytes between slashes cannot be stored; "
        "choose a shorter name."};
    static constexpr MessageId LeftOutOfSubmit = {
        FtpdCode(3, 3, 1, 310),
        "User %user%, workspace %client%: file %clientFile% was left out of the submit and is "
        "still opened."};
    static constexpr MessageId NoJournal = {
        FtpdCode(3, 1, 1, 311),
        "File %clientFile%: the workspace has no place for its upload journal; uploads are "
        "refused."};
    // The state directory or a file in it that another user owns: nothing
    // in it is trusted.
    static constexpr MessageId StateNotOwn = {
        FtpdCode(3, 1, 6, 313),
        "The server's state file %path% belongs to uid %owner% with mode %mode%; it must be "
        "the server's own."};
    // A state directory or file that others could open: a descriptor
    // opened then outlives any chmod, so nothing in it is trusted.
    static constexpr MessageId StateOpenToOthers = {
        FtpdCode(3, 3, 6, 340),
        "The server's state file %path% is open to others (mode %mode%), so its locks cannot be "
        "trusted. Stop every server over this workspace root and remove the state directory "
        "%dir%, which they make anew; a chmod does not help, since a descriptor opened "
        "meanwhile stays."};
    // A root that cannot hold its state (not resolved to an absolute path).
    static constexpr MessageId NoStatePlace = {
        FtpdCode(3, 1, 6, 341),
        "Workspace root %root% could not be resolved to a directory to hold the server's "
        "state in; uploads are refused."};
    // A path through the name of the server's state directories.
    static constexpr MessageId ReservedName = {
        FtpdCode(3, 2, 1, 342),
        "Path %path% passes through %name%, a name the server keeps for its own state; choose "
        "another name."};
    // The lock file of the workspace removed under a live session.
    static constexpr MessageId LocksGone = {
        FtpdCode(3, 1, 6, 314),
        "The workspace's lock file %path% was removed while this session held it; log in "
        "again."};
    // An upload whose locks lie on a lock file that lost its name: others
    // cannot see them, so its data is never placed.
    static constexpr MessageId LocksLost = {
        FtpdCode(3, 2, 6, 344),
        "File %clientFile% was not stored: the workspace's lock file %path% that held its "
        "upload was removed or replaced meanwhile, so another session may have taken the "
        "file; store it again."};
    static constexpr MessageId LocksMoved = {
        FtpdCode(3, 1, 6, 345),
        "The workspace's lock file %path% lost its name while this session held locks on "
        "it; the uploads held on it are not placed, and the one at the name is used from "
        "now on."};
    static constexpr MessageId StateRemovedInUse = {
        FtpdCode(3, 2, 6, 346),
        "The workspace's lock file %path% was made anew while the uploads file %uploads% "
        "holds records: the server's state was removed while in use."};
    // The workspace's lock file lost its name while a session was inside a
    // sequence of depot commands, and another session held the one at the
    // name for longer than the session may wait.
    static constexpr MessageId WorkspaceTakenMidway = {
        FtpdCode(3, 1, 6, 371),
        "The workspace's lock file %path% was removed or replaced while this session was at "
        "work in the workspace, and another session holds the new one: the work stopped "
        "before its next depot command; try again."};
    static constexpr MessageId JournalFull = {
        FtpdCode(3, 1, 1, 315),
        "The uploads file %path% holds %max% records, the most it may; try again once "
        "uploads have ended."};
    // An uploads file of an earlier version of the server that a process of
    // that version still uses: what it holds is left to it.
    static constexpr MessageId EarlierInUse = {
        FtpdCode(2, 1, 17, 343),
        "The uploads file %path% of an earlier version of the server is in use by a process "
        "of that version; its uploads are left to it. Stop every process of the earlier "
        "version."};
    // A process of an earlier version of the server at work on the
    // workspace (a lock on its form's files), which does not see this
    // version's uploads.
    static constexpr MessageId EarlierHolds = {
        FtpdCode(2, 1, 17, 347),
        "A process of an earlier version of the server holds locks on %path%; it does not see "
        "this version's uploads and may delete or overwrite a file this version receives. "
        "Stop every process of the earlier version."};
    static constexpr MessageId SubmitRefusedFile = {
        FtpdCode(3, 3, 1, 312),
        "User %user%, workspace %client%: file %clientFile% could not be submitted and was "
        "reverted: %error%"};
    static constexpr MessageId FileNotFound = {FtpdCode(3, 1, 34, 205),
                                               "File %clientFile% was not found"};
    static constexpr MessageId CircularSymlink = {
        FtpdCode(3, 1, 34, 207), "File %clientFile%: possible circular symbolic link."};
    static constexpr MessageId LockedByOther = {
        FtpdCode(3, 1, 34, 208),
        "File %clientFile%: is locked by another user. You may not override this lock."};
    static constexpr MessageId Consolidated = {
        FtpdCode(1, 3, 17, 604),
        "Consolidated %fileCount% files from %changeCount% numbered changelists under default "
        "changelist for client %client%."};
};
