// FtpService: one FTP session. It serves one accepted control connection from
// the greeting to the end: it reads command lines, splits each into a verb and
// one argument, looks the verb up in the verb table and runs its handler,
// which sends the reply. The session is the dictionary of its variables
// ("hostName", "changeDesc", "prefix", "clientTemplate", "peerAddr",
// "userName", "passWord", "clientName", "clientRoot", "cwd"); it owns its
// control and data connections and its managers (FtpManagers), which reach
// the depot server through the session's VQClient.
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
#include "ftpd/wire/FtpReply.h"
#include "ftpd/wire/FtpTimeout.h"
#include "support/error/Error.h"
#include "support/text/StrBuf.h"
#include "support/text/StrDict.h"

class ChangeMgr;
class ClientSpecMgr;
class EnvSettings;
class FileMgr;
class FileSys;
class FtpControlConn;
class FtpDataConn;
class FtpFileList;
class FtpManagers;
class FtpPath;
class NetTransport;
class SubmitMgr;
class VQClient;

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
    // (VQFTPMAXPERADDR, 0 = no limit) and connections not logged in from one
    // address (VQFTPMAXPREAUTHPERADDR, default 16, 0 = no limit).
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
    // next command as if the client had closed the connection.
    void Stop();
    // Sessions running in this process (those past the limit check).
    static int ActiveSessions();

    // Command words and dispatch.
    void Dispatch();
    // The words of a line; a line holding a zero byte is noted, so that
    // nothing of it runs.
    void SplitCommand(const StrPtr& line);
    // True when the current line holds a zero byte: it has been answered
    // 501 and is not to run.
    bool RefuseLineWithZero(Error* e);
    void ReadNextCommand(Error* e);
    void Reply(const FtpReply& reply, Error* e);
    bool RequireLogin(FtpReply* reply);
    bool RequireArgument(FtpReply* reply);
    // The verb (0) and the argument (1); null when absent.
    const StrBuf* GetWord(int i) const;
    int GetWordCount() const;

    void Login(Error* e);
    void Logout(Error* e);
    bool IsLoggedIn() const { return loggedIn != 0; }
    int IsUnicodeServer() const;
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
    void ReceiveFile(FileSys* file, Error* e);
    void QueueText(const StrPtr& text, Error* e);
    void FlushText(Error* e);
    void CloseData();

    // The verb handlers.
    void CmdAbor(Error* e);
    void CmdAcct(Error* e);
    void CmdCwd(Error* e);
    void CmdDele(Error* e);
    void CmdFeat(Error* e);
    void CmdHelp(Error* e);
    void CmdLang(Error* e);
    void CmdList(Error* e);
    void CmdMdtm(Error* e);
    void CmdMkd(Error* e);
    void CmdNoop(Error* e);
    void CmdOpts(Error* e);
    void CmdPass(Error* e);
    void CmdPasv(Error* e);
    void CmdPort(Error* e);
    void CmdPwd(Error* e);
    void CmdQuit(Error* e);
    void CmdRetr(Error* e);
    void CmdRmd(Error* e);
    void CmdRnfr(Error* e);
    void CmdRnto(Error* e);
    void CmdSite(Error* e);
    void CmdSize(Error* e);
    void CmdStat(Error* e);
    void CmdStor(Error* e);
    void CmdStru(Error* e);
    void CmdSyst(Error* e);
    void CmdType(Error* e);
    void CmdUser(Error* e);

    // Shared by the handlers.
    //
    // The start of a transfer: the 150 reply for the mode ("BINARY" or
    // "ASCII"), then the data connection. Ended: the 150 could not be sent,
    // the session is to end and the handler sends nothing more. NoData: the
    // connection did not open; reply holds 425 with the reason, e the failure.
    enum class TransferStart { Open, NoData, Ended };
    TransferStart StartTransfer(const char* mode, FtpReply* reply, Error* e);
    // The end of a transfer that ran: the data connection is closed and the
    // reply set to 226, or to 426 when it failed (with the reason if given).
    void EndTransfer(bool failed, const Error* reason, FtpReply* reply);

    // An upload whose 226 has been sent waits here until the client next
    // speaks (Keep: the store step runs) or its control connection ends
    // with the 226 not acknowledged (Undo). At a stop, the session waits at
    // most SettleWaitMs for the 226's acknowledgement or the client's end.
    enum class UploadFate { Keep, Undo };
    static constexpr int SettleWaitMs = 1000;
    void SettleUpload(UploadFate fate);
    // Reverts an upload's open (unless the server already dropped it) and
    // removes what it left locally: the received part, a new file's copy,
    // an existing file's copy synced away.
    void UndoUpload(const StrPtr& path, int opened, bool serverReverted);
    // At the data's clean end: e set when the control connection has ended
    // or asks for ABOR.
    void CheckUploadEnd(Error* e);

    void CreateClientFromTemplate(Error* e);
    // False (e set) when the workspace's "Host" names another host than
    // this server's: its files live on that host's disk.
    bool ServesWorkspaceHost(Error* e);
    bool ChangeDirectory(const StrPtr& target, FtpReply* reply, Error* e);
    void SiteRevert(Error* e);
    bool CheckRenameSource(StrBuf* path, FtpReply* reply, Error* e);
    bool CheckRenameTarget(StrBuf* path, FtpReply* reply, Error* e);
    void RenameFile(const StrPtr& source, const StrPtr& target, Error* e);
    int RenameDirectory(const StrPtr& source, const StrPtr& target, Error* e);

    // Resolves an FTP path argument against the root and the current
    // directory into a local path under the root; false (with a refusal in
    // e) for names holding a backslash, a zero or a control byte.
    bool ResolvePath(const StrPtr& arg, StrBuf* local, Error* e);
    // The argument resolved (ResolvePath) into a local path that holds no
    // pattern (FileMgr::CheckPlainPath); false with the reason in e.
    bool ResolvePlainArgument(StrBuf* local, Error* e);
    // The same for a handler: a refused argument gets the reply `refusal`
    // (the verb as typed, then the reason), e is cleared and false comes
    // back, so that the handler ends.
    bool ResolveArgumentOrRefuse(const MessageId& refusal, StrBuf* local, Error* e);
    // The FTP form ("/...") of a local path under the root.
    void FtpFormOf(const StrPtr& local, StrBuf* out);
    // Opens a workspace file under the root without following a symbolic
    // link out of it. write: create (with missing parents) for writing.
    std::unique_ptr<FileSys> OpenLocalFile(const StrPtr& path, bool write, Error* e);

    Error* SessionError() { return &error; }

private:
    struct VerbRow;
    static const VerbRow verbTable[];

    FtpSessionPlaces::Result TakeSessionSlot();
    // The session's place becomes a logged-in session's; false with the 421
    // in refusal (and the session to end) when it cannot.
    bool TakeLoggedInPlace(FtpReply* refusal);
    FtpSessionPlaces::Limits PlaceLimits() const;
    void ReleaseSessionSlot();
    // The connection's place went to a newer one: it is told so (421) and
    // ends.
    void SayReplaced();
    void EndOfSession();
    // The end-of-session submit, once more on a new connection when the
    // depot connection was lost; what it leaves pending is logged.
    void SubmitAtSessionEnd();
    // Before a command of a logged-in session: a lost depot connection is
    // made again, once; false (reply set to 421) when that failed.
    bool RecoverDepot(FtpReply* reply);
    // The password as typed ("passWord"), and with it the depot
    // connection's copy.
    void WipePassword();
    void WipeTypedPassword();
    bool CheckRootBase(const StrPtr& root, Error* e);
    // False (with e set) when the path, its links and directories followed,
    // would not lie beneath the workspace root.
    bool CheckBeneathRoot(const StrPtr& path, Error* e);
    void StatListing(Error* e);
    // The entries that LIST, NLST and STAT show for the argument; false when
    // a refusal (550) or a server error (450) has been replied.
    bool ListArgument(FtpFileList* list, Error* e);
    const char* VerbText() const;

    struct UnsettledUpload {
        StrBuf path;
        int opened;
    };

    Error error;
    std::unique_ptr<FtpControlConn> control;
    std::unique_ptr<FtpDataConn> data;
    int type = 0;
    int structure = 0;
    std::unique_ptr<StrBuf> words[2];
    bool lineHoldsZero = false;
    std::unique_ptr<FtpManagers> managers;
    int quit = 0;
    int loggedIn = 0;
    int optionBits = 0;
    int failedLogins = 0;
    int replies = 0;
    int createdDirs = 0;
    FtpSessionPlaces::Id placeId = 0;
    StrBuf slotAddress;
    std::atomic<bool> stopping{false};
    std::atomic<bool> replaced{false};
    FtpSessionSettings settings;
    std::function<void(int ms)> delay;
    std::unique_ptr<UnsettledUpload> unsettled;
};
