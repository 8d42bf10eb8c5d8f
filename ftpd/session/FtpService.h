// FtpService: one FTP session. It serves one accepted control connection from
// the greeting to the end: it reads command lines, splits each into a verb and
// one argument, looks the verb up in the verb table, checks the argument by
// the verb's rule and runs its handler; the reply the handler leaves is sent
// by the dispatch, the failure it leaves is logged by the loop. The session
// is the dictionary of its variables ("hostName", "changeDesc", "prefix",
// "clientTemplate", "peerAddr", "userName", "passWord", "clientName",
// "clientRoot", "cwd"); it owns its control and data connections and its
// managers (FtpManagers), which reach the depot server through the
// session's VQClient.
//
// Start-up makes one session per accepted connection:
//
//     auto* s = new FtpService(std::move(transport)); // from Accept
//     s->SetProgramName(name); s->SetProgramVersion(version);
//     s->SetServerAddress(vqPort);
//     s->ReplaceVar("prefix", prefix);            // and "changeDesc",
//                                                 // "clientTemplate" when given
//     s->SetOptions(bits);                        // FtpManagers::OptionBits
//     s->SetSettings(settings);                   // FtpSessionSettings
//     s->Run();                                   // on the session's thread
//     delete s;
//
// The places of the connections are kept process-wide (FtpSessionPlaces): a
// connection that finds none answers 421 in place of its greeting and ends;
// one that has not logged in gives its place up to a newer connection when
// the places for such connections are taken, and ends with 421 when it has
// not logged in within its time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "ftpd/session/FtpSessionPlaces.h"
#include "ftpd/wire/FtpDataConn.h"
#include "ftpd/wire/FtpReply.h"
#include "ftpd/wire/FtpTimeout.h"
#include "support/error/Error.h"
#include "support/text/StrBuf.h"
#include "support/text/StrDict.h"

class WorkspaceHold;

class ChangeMgr;
class ClientSpecMgr;
class EnvSettings;
class FileMgr;
class FileSys;
class FtpControlConn;
class FtpFileList;
class FtpManagers;
class FtpPath;
class FtpUpload;
class NetTransport;
class SubmitMgr;
class VQClient;
class WriteRootDir;

// What start-up hands every session beyond its variables; copied into the
// session before it runs.
struct FtpSessionSettings {
    // The directory below which every workspace root must lie (VQFTPROOTBASE);
    // empty: the server's current directory at start-up, which ReadFrom fills.
    StrBuf rootBase;
    // Depot users without a password may log in (VQFTPALLOWNOPASSWORD).
    bool allowNoPassword = false;
    // Connections served at once (VQFTPMAXSESSIONS, default 200; at most
    // half of them not logged in), logged-in sessions from one address
    // (VQFTPMAXPERADDR, 0 = no limit) and an address's share of the places
    // of connections not logged in (VQFTPMAXPREAUTHPERADDR, default 16, 0 =
    // none; FtpSessionPlaces).
    int maxSessions = 200;
    int maxPerAddress = 0;
    int maxPreLoginPerAddress = 16;
    // Seconds from the greeting within which a connection must log in
    // (VQFTPLOGINTIMEOUT, default 60, 0 = no limit).
    int loginSeconds = 60;
    // Seconds that the wait for a command line may last.
    int idleSeconds = 300;
    // Milliseconds before a failed PASS is answered.
    int failedPassDelayMs = 1000;
    // Directories made with MKD that one session remembers.
    int maxCreatedDirs = 10000;

    // Fills the settings from the settings store; cwd is the server's current
    // directory at start-up (the root base when VQFTPROOTBASE is not set).
    void ReadFrom(EnvSettings* env, const StrPtr& cwd);
};

class FtpService : public StrBufDict {
public:
    // Failed PASS commands after which a session is closed.
    static constexpr int MaxFailedLogins = 3;
    // Milliseconds a login, or a verb that works in the workspace, waits
    // for its workspace while another session of it (in this process or
    // another) runs depot commands; then the login is answered 421 and the
    // verb 450, "workspace busy".
    static constexpr int WorkspaceWaitMs = 5000;

    // Takes the accepted transport (closed and deleted with the session).
    explicit FtpService(std::unique_ptr<NetTransport> transport);
    ~FtpService() override;

    FtpService(const FtpService&) = delete;
    FtpService& operator=(const FtpService&) = delete;

    // Start-up's setters, used before Run.
    void SetServerAddress(const StrPtr& address);
    void SetProgramName(const StrPtr& name);
    void SetProgramVersion(const StrPtr& version);
    void SetOptions(int bits) { optionBits |= bits; }
    int GetOptions() const { return optionBits; }
    void SetSettings(const FtpSessionSettings& s);
    const FtpSessionSettings& GetSettings() const { return settings; }
    // Tests replace the pause before a failed PASS is answered.
    void SetDelayFunction(std::function<void(int ms)> f) { delay = std::move(f); }
    // Tests replace the clock that the inactivity and login limits count on.
    void SetClock(FtpTimeout::Clock clock);

    // The session loop: greeting, commands until QUIT, the peer's close, the
    // inactivity limit or a read failure, then the end-of-session submit.
    void Run();
    // From another thread (a service stop): ends the session's wait for its
    // next command as if the client had closed the connection; the client
    // is told with 421, once the command it runs has been answered. A login
    // in progress has nothing to finish: its client is told at once.
    void Stop();
    // From another thread (the end of a stop, for a session still running):
    // its client is told now that the session ends, 426 during a transfer,
    // else 421, unless the session is sending a reply or closing the
    // connection itself (see FtpControlConn::SendLastWord).
    void SayStopped();
    // From another thread (a stop that cuts the session's upload): the
    // running transfer fails at once, and so does any later one.
    void CutTransfer();
    // Sessions running in this process (those past the limit check).
    static int ActiveSessions();

    // Command words and dispatch: the verb's row in the verb table, its
    // argument checked by the row's rule, its handler run and the reply the
    // handler left sent; a failure the handler left in the session's Error
    // and did not answer gets the reply of the failure table (ReplyToFailure).
    void Dispatch();
    // The words of a line; a line holding a zero byte is noted, so that
    // nothing of it runs.
    void SplitCommand(const StrPtr& line);
    // True when the current line holds a zero byte: it has been answered
    // 501 and is not to run.
    [[nodiscard]] bool RefuseLineWithZero(Error* e);
    void ReadNextCommand(Error* e);
    void Reply(const FtpReply& reply, Error* e);
    [[nodiscard]] bool RequireLogin(FtpReply* reply);
    [[nodiscard]] bool RequireArgument(FtpReply* reply);
    // The verb (0) and the argument (1); null when absent.
    const StrBuf* GetWord(int i) const;
    int GetWordCount() const;

    void Login(Error* e);
    void Logout(Error* e);
    bool IsLoggedIn() const { return loggedIn != 0; }
    int IsUnicodeServer() const;
    // Whether the server's stop is ending the session.
    bool Stopping() const { return stopping; }
    void LogTransfer(const StrPtr& localPath, const StrPtr& verb, bool success);

    int GetType() const { return type; }
    int SetType(int t);
    int SetStructure(int s);

    FileMgr* GetFileMgr() const;
    ChangeMgr* GetChangeMgr() const;
    ClientSpecMgr* GetClientSpecMgr() const;
    SubmitMgr* GetSubmitMgr() const;
    VQClient* GetClient() const;
    FtpManagers* GetManagers() const { return managers.get(); }
    void GetLocalAddress(StrBuf* out) const;
    void GetPeerAddress(StrBuf* out) const;

    // Data-connection forwarders.
    void SetDataPort(const StrPtr& address);
    void ListenData(const StrPtr& listenAddress, Error* e);
    const StrPtr* GetDataAddress() const;
    void OpenData(Error* e);
    void SendFile(FileSys* file, Error* e);
    [[nodiscard]] FtpDataConn::Received ReceiveFile(FileSys* file, Error* e);
    void QueueText(const StrPtr& text, Error* e);
    void FlushText(Error* e);
    void CloseData();

    // What a verb's argument must be before its handler runs, a column of
    // the verb table: taken as typed; a local path under the root that
    // holds no pattern (`verbPath`); or the pattern a listing lists
    // (`verbPath`; LIST and NLST list "*" without an argument, STAT lists
    // only with one).
    enum class ArgumentUse { AsTyped, PlainPath, Listing, ListingWhenGiven };
    // Which reasons the refusal of such an argument carries after its
    // reply: both (a refused byte, a pattern), or none.
    enum class RefusalReason { Both, None };
    struct ArgumentRule {
        ArgumentUse use;
        // The refusal's reply, filled with the verb as typed.
        const MessageId* refusal;
        RefusalReason reason;
    };

    // The verb handlers. Each leaves its answer in reply, which the dispatch
    // sends; one that sent its last reply itself (or ends the session
    // without one) leaves reply unset. A failure left in e with no reply is
    // answered by the verb's failure reply in the verb table (the verb as
    // typed and the failure), else by the failure table; either way the
    // session loop logs it.
    void CmdAbor(FtpReply* reply, Error* e);
    void CmdAcct(FtpReply* reply, Error* e);
    void CmdCwd(FtpReply* reply, Error* e);
    void CmdDele(FtpReply* reply, Error* e);
    void CmdFeat(FtpReply* reply, Error* e);
    void CmdHelp(FtpReply* reply, Error* e);
    void CmdLang(FtpReply* reply, Error* e);
    void CmdList(FtpReply* reply, Error* e);
    void CmdMdtm(FtpReply* reply, Error* e);
    void CmdMkd(FtpReply* reply, Error* e);
    void CmdNoop(FtpReply* reply, Error* e);
    void CmdOpts(FtpReply* reply, Error* e);
    void CmdPass(FtpReply* reply, Error* e);
    void CmdPasv(FtpReply* reply, Error* e);
    void CmdPort(FtpReply* reply, Error* e);
    void CmdPwd(FtpReply* reply, Error* e);
    void CmdQuit(FtpReply* reply, Error* e);
    void CmdRetr(FtpReply* reply, Error* e);
    void CmdRmd(FtpReply* reply, Error* e);
    void CmdRnfr(FtpReply* reply, Error* e);
    void CmdRnto(FtpReply* reply, Error* e);
    void CmdSite(FtpReply* reply, Error* e);
    void CmdSize(FtpReply* reply, Error* e);
    void CmdStat(FtpReply* reply, Error* e);
    void CmdStor(FtpReply* reply, Error* e);
    void CmdStru(FtpReply* reply, Error* e);
    void CmdSyst(FtpReply* reply, Error* e);
    void CmdType(FtpReply* reply, Error* e);
    void CmdUser(FtpReply* reply, Error* e);

    // Shared by the handlers.
    //
    // The start of a transfer: the 150 reply for the mode ("BINARY" or
    // "ASCII"), then the data connection. Ended: the 150 could not be sent,
    // the session is to end and the handler sends nothing more. NoData: the
    // connection did not open; reply holds 425 with the reason, e the failure.
    enum class TransferStart { Open, NoData, Ended };
    [[nodiscard]] TransferStart StartTransfer(const char* mode, FtpReply* reply, Error* e);
    // The end of a transfer that ran: the data connection is closed and the
    // reply set to 226, or to 426 when it failed (with the reason if given).
    void EndTransfer(bool failed, const Error* reason, FtpReply* reply);
    // The end of an upload whose data could not be written (a full disk):
    // its 552 with the reason goes at once, before the data connection
    // closes, since the client may still be sending; what it sends then
    // is read and dropped (FtpDataConn::DiscardRest), so that the close
    // resets nothing and the client reads the reply.
    void EndUnwrittenUpload(const Error* reason);

    // At the data's clean end: e set when the control connection has
    // ended or a line asks for ABOR; the watch of the connection starts.
    void CheckUploadEnd(Error* e);
    // Before the 226, after the upload's own work since the data's end:
    // false with 426 in reply when the control connection has ended or a
    // line asks for ABOR.
    [[nodiscard]] bool ControlOpenAtUploadEnd(FtpReply* reply);

    void CreateClientFromTemplate(Error* e);
    // False (e set) when the workspace's "Host" names another host than
    // this server's: its files live on that host's disk.
    [[nodiscard]] bool ServesWorkspaceHost(Error* e);
    [[nodiscard]] bool ChangeDirectory(const StrPtr& target, FtpReply* reply, Error* e);
    void SiteRevert(FtpReply* reply, Error* e);
    // The existing file or directory that RNFR names (false: 550 in reply,
    // or e failed); the RNTO name when nothing exists there (false: the
    // name refused with reply set, e failed, or path holds the existing
    // target). A target refused here (outside the root, below the source,
    // or not in a directory) has asked the depot to change nothing.
    [[nodiscard]] bool CheckRenameSource(StrBuf* path, FtpReply* reply, Error* e);
    [[nodiscard]] bool CheckRenameTarget(const StrPtr& source, StrBuf* path, FtpReply* reply,
                                         Error* e);
    // True when another session of the workspace is receiving the source
    // or the target (for a directory: a file below either), which it names;
    // false with e set when that cannot be known.
    [[nodiscard]] bool UploadInTheWay(const StrPtr& source, const StrPtr& target, bool dir,
                                      StrBuf* uploading, Error* e);
    // A file's rename: a file opened for add moves locally and is added
    // again; any other is integrated to the target and deleted. True once
    // it was integrated (what a later failing step left opened is then the
    // rename's own).
    bool RenameFile(const StrPtr& source, const StrPtr& target, Error* e);
    // After a file's rename failed (failure: why), what the depot holds
    // decides: true when the rename is whole there all the same (another
    // session's submit took its opens), said in the log; otherwise the
    // opens its integration left (integrated) are reverted, so that no
    // half of it waits for a submit, and false.
    [[nodiscard]] bool RenameWholeAfterAll(const StrPtr& source, const StrPtr& target,
                                           bool integrated, const Error& failure);
    // What the target of a file's rename held: nothing, or a file deleted at
    // its head revision or opened for delete (that open reverted here).
    struct RenameTarget {
        bool existed = false;
        bool deleted = false; // deleted at its head revision
        // Opened for delete (told 250, waiting for its submit) of this head
        // revision: reverted only once the rename has recorded it.
        bool openedForDelete = false;
        int deletedRev = 0;
    };
    [[nodiscard]] bool TakeRenameTarget(const StrPtr& target, RenameTarget* onto, Error* e);
    // The open action of the one file the source names ("" when none).
    [[nodiscard]] bool FindRenameSource(const StrPtr& source, StrBuf* action, Error* e);
    void MoveAddedFile(const StrPtr& source, const StrPtr& target, Error* e);
    // Its steps, once both names are recorded.
    void MoveLocalFile(const StrPtr& source, const StrPtr& target, Error* e);
    // True once the source was integrated to the target.
    bool RenameByIntegration(const StrPtr& source, const StrPtr& target, const RenameTarget& onto,
                             Error* e);
    // The files below a directory that its rename moves (the depot's
    // records of source's tree), each name checked as the depot and an
    // upload would check it; false with the refusal naming the file in
    // reply, or with e failed. Nothing has changed yet either way.
    [[nodiscard]] bool ListRenamedTree(const StrPtr& source, const StrPtr& target,
                                       FtpFileList* tree, FtpReply* reply, Error* e);
    // Renames the files of tree that lie below source; the number renamed.
    [[nodiscard]] int RenameDirectory(const StrPtr& source, const StrPtr& target,
                                      const FtpFileList& tree, Error* e);

    // Resolves an FTP path argument against the root and the current
    // directory into a local path under the root; false (with a refusal in
    // e) for names holding a backslash, a zero or a control byte.
    [[nodiscard]] bool ResolvePath(const StrPtr& arg, StrBuf* local, Error* e);
    // The FTP form ("/...") of a local path under the root.
    void FtpFormOf(const StrPtr& local, StrBuf* out);
    // Opens a workspace file under the root without following a symbolic
    // link out of it. write: create (with missing parents) for writing;
    // with unnamedSpare, unnamed (FileSys::OpenUnnamed, that spare name).
    [[nodiscard]] std::unique_ptr<FileSys> OpenLocalFile(const StrPtr& path, bool write, Error* e,
                                                         const StrPtr* unnamedSpare = nullptr);
    // CheckBeneathRoot for a caller refused before it opened the file: what
    // its refusal was for.
    [[nodiscard]] bool CheckLocalPath(const StrPtr& path, Error* e) {
        return CheckBeneathRoot(path, e);
    }

    Error* SessionError() { return &error; }

private:
    // A session variable's value; empty when it is not set.
    StrPtr VarText(const char* name);
    // The verb as typed is this one (case aside).
    bool VerbIs(const char* verb) const;
    // Checks the current argument by the rule into `verbPath`; false with
    // the refusal in reply when refused, or with e failed (and reply unset,
    // for the verb's failure reply) when a listing's directory test failed.
    [[nodiscard]] bool CheckArgument(const ArgumentRule& rule, FtpReply* reply, Error* e);
    // True when a file, else a directory, lies at local; found then holds
    // the form the server gives it.
    [[nodiscard]] bool FindFileOrDirectory(const StrPtr& local, StrBuf* found, Error* e);
    // RNTO's work once both names are checked: the reply says how it went.
    void Rename(const StrPtr& source, const StrPtr& target, FtpReply* reply, Error* e);
    // The directory a local path lies in; false when that is the root.
    [[nodiscard]] bool ParentBelowRoot(const StrPtr& local, StrBuf* parent);
    // A failed read of the next command (the loop's, or RNFR's of its RNTO)
    // ends the session: 421 for a stop, a time-out or the failure, with the
    // time-out or the failure logged.
    void SayReadFailure(const Error& failure);
    // The stop came while a command ran: after its reply, the 421 that
    // ends the session.
    void SayStopping();

    struct VerbRow;
    static const VerbRow verbTable[];
    static const VerbRow siteTable[];

    // Runs the verb of the current words when the table has it; SITE runs
    // its own words from a table of its own.
    [[nodiscard]] bool RunListedVerb(const VerbRow* table);
    [[nodiscard]] bool RunSiteVerb();
    // Runs the row's handler on the current words: its login and argument
    // checked first, then the reply it left sent; a failure it left
    // unanswered gets the failure table's reply for its kind, else the
    // row's failure reply.
    void RunVerb(const VerbRow& row);
    // Takes the running verb's hold on the workspace (verbHold); false, with
    // 450 "busy" in r, when another session holds it longer than a login
    // waits.
    [[nodiscard]] bool HoldWorkspace(FtpReply* r);
    // Whether the row's verb works in the workspace (and so waits for it,
    // and needs the depot); the others serve the connection alone.
    [[nodiscard]] static bool UsesWorkspace(const VerbRow& row);
    // A failure the handler did not answer gets the reply that the failure
    // table gives its kind (the depot's refusal for want of a login: 530),
    // and any other the 450 that gives its reason: every line gets a reply.
    void ReplyToFailure(int repliesBefore);
    // The failure table's reply for a failure of a kind it lists, or null.
    static const MessageId* FailureTableReply(const Error& failure);

    // The phases of PASS: the typed password taken (false: reply set); the
    // depot's proof of it (false: reply set, e failed); the workspace that
    // the login serves checked into root (false: reply set, and PASS closes
    // the depot connection); the session's place and its variables taken.
    [[nodiscard]] bool TakePassword(FtpReply* reply);
    [[nodiscard]] bool ProvePassword(FtpReply* reply, Error* e);
    [[nodiscard]] bool CheckWorkspace(StrBuf* root, FtpReply* reply, Error* e);
    [[nodiscard]] bool CheckWorkspaceExists(FtpReply* reply, Error* e);
    void EnterWorkspace(const StrPtr& root, FtpReply* reply);
    // The login waited in vain for its workspace: 421, and the depot
    // connection closed (no failed password).
    void SayWorkspaceBusy(FtpReply* reply);
    // USER and PASS end a login before they start another.
    void LogoutQuietly();
    // RMD of a directory this session made: removed when nothing lies below.
    void RemoveCreatedDir(const StrPtr& local, FtpReply* reply, Error* e);
    // STAT with a path: the listing in the reply.
    void StatListing(FtpReply* reply, Error* e);

    [[nodiscard]] FtpSessionPlaces::Result TakeSessionSlot();
    // A user name came: the place gives way to a new connection only after
    // those of connections whose login has not started.
    void NoteLoginStarts();
    // The session's place becomes a logged-in session's; false with the 421
    // in refusal (and the session to end) when it cannot.
    [[nodiscard]] bool TakeLoggedInPlace(FtpReply* refusal);
    FtpSessionPlaces::Limits PlaceLimits() const;
    void ReleaseSessionSlot();
    // The connection's place went to a newer one: it is told so (421) and
    // ends.
    void SayReplaced();
    void EndOfSession();
    // The end-of-session submit, once more on a new connection when the
    // depot connection was lost; what it leaves pending is logged.
    void SubmitAtSessionEnd();
    // Before a command of a logged-in session that works in the workspace:
    // a lost depot connection is made again, once; false when that failed:
    // reply set to 421, or to 530 when the depot refused the session's
    // login (the session is then logged out).
    [[nodiscard]] bool RecoverDepot(FtpReply* reply);
    // The password as typed ("passWord"), and with it the depot
    // connection's copy.
    void WipePassword();
    void WipeTypedPassword();
    // False (with e set) when the root, resolved, lies outside the root
    // base; else the root as resolved here is the one the session keeps
    // (resolvedRoot).
    [[nodiscard]] bool CheckRootBase(const StrPtr& root, Error* e);
    // What CheckBeneathRoot saw of a path on the way.
    struct PathSeen {
        bool dirThere = false; // its directory existed
        bool isLink = false;   // its last name was a symbolic link
    };
    // False (with e set) when the path, its links and directories followed,
    // would not lie beneath the workspace root as resolved at the login; a
    // root replaced since (by a link elsewhere) holds nothing of the
    // session's.
    [[nodiscard]] bool CheckBeneathRoot(const StrPtr& path, Error* e, PathSeen* seen = nullptr);
    // The entries that LIST, NLST and STAT show for the checked pattern;
    // false (e failed) when the depot could not say.
    [[nodiscard]] bool ListArgument(FtpFileList* list, Error* e);
    // RETR's file: exactly one found (false: reply set).
    [[nodiscard]] bool FindOneFile(FtpFileList* list, FtpReply* reply, Error* e);
    // STOR's target: no directory, its links followed, its directory there.
    [[nodiscard]] bool CheckUploadTarget(StrBuf* path, FtpReply* reply, Error* e);
    // A new file's place, for STOR and RNTO: the directory it would lie in
    // is one (of the depot, or made in this session), so never a file or a
    // link to one; false with 553 in reply, with e failed when the depot
    // could not say.
    [[nodiscard]] bool CheckParentDirectory(const StrPtr& path, FtpReply* reply, Error* e);
    const char* VerbText() const;

    Error error;
    std::unique_ptr<FtpControlConn> control;
    std::unique_ptr<FtpDataConn> data;
    int type = 0;
    int structure = 0;
    std::unique_ptr<StrBuf> words[2];
    // The argument as the verb's rule checked it (ArgumentUse).
    StrBuf verbPath;
    // The workspace root with its links resolved, once per login: every
    // containment check compares against it.
    StrBuf resolvedRoot;
    // The workspace root's descriptor, shared by the session's file
    // objects from their first write to the login's end.
    std::shared_ptr<WriteRootDir> rootDir;
    bool lineHoldsZero = false;
    std::unique_ptr<FtpManagers> managers;
    // The running verb's hold on its workspace, from its start to its
    // data transfer (StartTransfer lets go) or its end.
    std::unique_ptr<WorkspaceHold> verbHold;
    int quit = 0;
    int loggedIn = 0;
    int optionBits = 0;
    int failedLogins = 0;
    int replies = 0;
    int createdDirs = 0;
    FtpSessionPlaces::Id placeId = 0;
    StrBuf slotAddress;
    std::atomic<bool> stopping{false};
    // A command of a connection not logged in runs (a login in progress).
    std::atomic<bool> loginRunning{false};
    std::atomic<bool> replaced{false};
    FtpSessionSettings settings;
    std::function<void(int ms)> delay;
    // When the running upload's data ended (Stopwatch ticks).
    uint32_t uploadDataEnd = 0;
};
