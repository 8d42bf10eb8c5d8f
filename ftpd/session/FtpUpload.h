// FtpUpload: one upload (STOR) from the depot open of its target to its
// ending. The file is received without a name in its target's directory
// (FileSys::OpenUnnamed) and given the target's name only once whole, so
// that the target never holds part of an upload and no name a user or the
// depot gives can meet the upload's data. From the open until the data is
// in place (or the open is undone) the upload is in the workspace's journal
// (UploadJournal), which the next login undoes after a kill. The upload
// ends in one of three ways: kept (the client lived on after its 226: the
// submit manager's store step runs), undone (the client died unread) or
// failed (before any 226: the reply says why; also when the server's stop
// cuts it). Undone and failed put back what the file was just before the
// upload began: an open that the upload made is reverted and what it left
// locally removed; an open it found (an earlier upload's, told 226 and
// waiting for its submit, or a waiting delete) stands again as it was, with
// the bytes the upload's data replaced (kept under a spare name from its
// placing until it is decided). An undo the depot cannot take now stays in
// the journal, to be done at the next chance. An open refused touches
// nothing of the file.
//
//     auto upload = std::make_unique<FtpUpload>(session, target, verb);
//     if (upload->Open(&reply, e) && /* the 150 and the data connection */
//         upload->Receive(&reply, e) && upload->Reopen(&reply, e) &&
//         upload->StillHeld(&reply, e)) {
//         // the 226 sent: the session ends the upload Undone when the
//         // client's connection shows, within a short window from the
//         // data's end, that it died before reading the 226, else Kept
//     }
//     // an upload dropped before it has ended fails
//
#pragma once

#include <atomic>
#include <memory>

#include "ftpd/workspace/FileMgr.h"
#include "support/text/StrBuf.h"

class Error;
class FileMgr;
class FileSys;
class FtpReply;
class FtpService;

class FtpUpload {
public:
    enum class Ending { Kept, Undone, Failed };

    // target: the checked local path; verb: as typed, for the replies.
    FtpUpload(FtpService* session, const StrPtr& target, const StrPtr& verb);
    ~FtpUpload();

    FtpUpload(const FtpUpload&) = delete;
    FtpUpload& operator=(const FtpUpload&) = delete;

    // Opens the target in the depot and the unnamed file for writing;
    // false with 450 in reply when either failed.
    [[nodiscard]] bool Open(FtpReply* reply, Error* e);
    // Receives the data into the unnamed file and puts it at the target
    // once the data's end is clean and the control connection asks for
    // nothing else; false with 426 in reply (and the data connection
    // closed) otherwise, or, when the data could not be written (a full
    // disk), with its 552 sent already and nothing in reply.
    [[nodiscard]] bool Receive(FtpReply* reply, Error* e);
    // A new file is opened again, so that the server types it by what came;
    // false with 451 in reply when the second open did not take.
    [[nodiscard]] bool Reopen(FtpReply* reply, Error* e);
    // Before the 226: the lock file the upload is held on still stands at
    // its name (as before its data was placed); false with 426 in reply,
    // naming the cause, when not.
    [[nodiscard]] bool StillHeld(FtpReply* reply, Error* e);
    // The upload's end; only the first call counts. An upload that did not
    // complete is logged with its user, workspace and file (as cut when
    // the server's stop ended it).
    void End(Ending ending);

    const StrBuf& Target() const { return target; }

    // The server's stop, once its wait has passed: every upload of the
    // process still receiving its data is cut (logged with its user,
    // workspace and file) and fails at once; its session then undoes it,
    // the open reverted when the depot answers, else left in the journal
    // for the next login. An upload whose data is already being put in
    // place is left to end as it would. The number cut.
    static int CutRunning();

private:
    // Reverts the open (unless the server already dropped it) and removes
    // what the upload left locally: a new file's copy, an existing file's
    // copy synced away. An open the depot could not revert stays in the
    // journal (false); a new file's data goes all the same.
    [[nodiscard]] bool Undo();
    // Undo of an upload that found its target opened (an earlier upload's
    // add or edit, a waiting delete): that stands again, with the bytes
    // its data replaced (FileMgr::RestoreFound).
    [[nodiscard]] bool UndoOverFound();
    // Reverts the add (unless the server already dropped it) and opens it
    // again, so that the server types it by what is there; false when the
    // second open did not take (e says why, or nothing: a lock another
    // user took).
    [[nodiscard]] bool OpenAgain(Error* e);
    // The data is whole: true when it is to be put in place, false when the
    // stop has cut the upload first.
    [[nodiscard]] bool TakePlace();
    void CloseFile();

    FtpService* session;
    FileMgr* files;
    StrBuf target;
    // Whose upload it is, for the log of a stop (CutRunning).
    StrBuf user;
    StrBuf workspace;
    // Receiving until the data is put in place or the stop cuts it,
    // whichever comes first (the session's thread and the stop's race).
    enum class Phase { Receiving, Placing, Cut };
    std::atomic<Phase> phase{Phase::Receiving};
    StrBuf verb;
    // The name beside the target that the data may have on its way.
    StrBuf spare;
    // The unnamed file while it is open.
    std::unique_ptr<FileSys> file;
    // What the depot open gave; Failed before it.
    FileMgr::WriteOpen opened;
    // What it found of the target before its open (StartUpload).
    FileMgr::UploadFound found;
    // The add was opened again (Reopen) after the data's end.
    bool reopened = false;
    // Its undo is left for later (its record kept), with the bytes kept
    // under found.before.
    bool beforeLeftToUndo = false;
    // The upload is recorded with the file manager (StartUpload) until its
    // end (FinishUpload).
    bool started = false;
    // Set when the server has already dropped the open (the revert before
    // the second open), so that what is left to undo is the local copy.
    bool serverReverted = false;
    bool ended = false;
};
