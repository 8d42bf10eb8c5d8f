// FtpUpload: one upload (STOR) from the depot open of its target to its
// ending. The file is received beside its target, into the temporary file
// `.<name>.vqftpd-upload` (FileMgr::UploadTempPath), and moved onto the
// target only once whole, so the target never holds part of an upload. The
// upload ends in one of three ways: kept (its 226 reached the client: the
// submit manager's store step runs), undone (the 226 did not reach the
// client) or failed (before any 226: the reply says why); undone and failed
// revert the open and remove what the upload left locally.
//
//     auto upload = std::make_unique<FtpUpload>(session, target, verb);
//     if (upload->Open(&reply, e) && /* the 150 and the data connection */
//         upload->Receive(&reply, e) && upload->Reopen(&reply, e)) {
//         // the 226 sent: the session keeps the upload until the client
//         // next speaks or goes, then ends it Kept or Undone
//     }
//     // an upload dropped before it has ended fails
//
#pragma once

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

    // Opens the target in the depot and the temporary file for writing;
    // false with 450 in reply when either failed.
    [[nodiscard]] bool Open(FtpReply* reply, Error* e);
    // Receives the data into the temporary file and moves it onto the
    // target once the data's end is clean and the control connection asks
    // for nothing else; false with 426 in reply (and the data connection
    // closed) otherwise.
    [[nodiscard]] bool Receive(FtpReply* reply, Error* e);
    // A new file is opened again, so that the server types it by what came;
    // false with 451 in reply when the second open did not take.
    [[nodiscard]] bool Reopen(FtpReply* reply, Error* e);
    // The upload's end; only the first call counts.
    void End(Ending ending);

    const StrBuf& Target() const { return target; }

private:
    // Reverts the open (unless the server already dropped it) and removes
    // what the upload left locally: the received part, a new file's copy,
    // an existing file's copy synced away.
    void Undo();
    void CloseFile();

    FtpService* session;
    FileMgr* files;
    StrBuf target;
    StrBuf verb;
    // The temporary file while it is open.
    std::unique_ptr<FileSys> file;
    // What the depot open gave; Failed before it.
    FileMgr::WriteOpen opened;
    // The upload is recorded with the file manager (StartUpload) until its
    // end (FinishUpload).
    bool started = false;
    // Set when the server has already dropped the open (the revert before
    // the second open), so that what is left to undo is the local copy.
    bool serverReverted = false;
    bool ended = false;
};
