// A test-only FTP server over the FTP wire classes: it serves one local
// directory through FtpControlConn and FtpDataConn with just enough verbs
// (login, TYPE, STRU, PORT, PASV, LIST, NLST, RETR, STOR, SIZE, MDTM, PWD,
// CWD, QUIT) for real FTP clients to drive the control and data connections
// before any depot work exists. It is no part of the product.
//
// Usage: ftp_wire_server <directory>. It listens on a free loopback port,
// prints "port N" on its first line of standard output, and serves each
// connection on a thread of its own until it is killed.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ftpd/FtpControlConn.h"
#include "ftpd/FtpDataConn.h"
#include "ftpd/FtpFileEntry.h"
#include "ftpd/FtpPath.h"
#include "ftpd/FtpReply.h"
#include "ftpd/FtpUtil.h"
#include "ftpd/MsgFtpReply.h"
#include "support/files/FileSys.h"

#include "client/net/NetEndPoint.h"

namespace {

// Written once in main before the first session thread starts and only read after that, which is
// why the threads share it without a lock.
StrBuf rootDir;

StrPtr Ptr(const char* s) {
    return StrPtr(s, static_cast<uint32_t>(strlen(s)));
}

// A zero byte counts as a break too, since C string functions such as stat would stop reading
// there.
bool HasLineBreak(const StrPtr& s) {
    for (uint32_t i = 0; i < s.Length(); i++) {
        char c = s.Text()[i];
        if (c == '\r' || c == '\n' || c == '\0')
            return true;
    }
    return false;
}

// stat reads up to a zero byte and ignores the length, so the text must be terminated. It follows
// symbolic links, so a link to a directory counts as a directory.
bool Stat(const StrPtr& path, struct stat* st) {
    return stat(path.Text(), st) == 0;
}

// The file object is returned even when the open fails, so callers must test the error before
// using it. The caller owns the object.
std::unique_ptr<FileSys> OpenLocal(const StrPtr& path, bool binary, bool write, Error* e) {
    std::unique_ptr<FileSys> f(FileSys::NewForType(binary ? FileType::Binary : FileType::Text));
    f->SetPath(path);
    if (write)
        f->perms = 1;
    f->Open(write ? 1 : 0, e);
    return f;
}

// One client's conversation, run on one thread. Run reads a line, Split cuts it into verb and
// argument, Dispatch answers what needs no login and Handle the rest. The verbs work through
// shared members: each prepares the one reply object and Send writes it, while TYPE, STRU, PORT
// and PASV leave settings behind for the next transfer.
class Session {
public:
    explicit Session(std::unique_ptr<NetTransport> t) : control(std::move(t)), cwd(rootDir) {
        // The data connection learns the client's address before the first command is read, so it
        // is known to every transfer.
        data.SetPeerAddress(*control.GetTransport()->GetPeerAddress(0));
    }

    // Ends after QUIT, after a reply that could not be sent, or when reading a line fails. In that
    // last case the client is still offered a 421 with the error text.
    void Run() {
        Reply(MsgFtpReply::Ready220);
        while (!quit) {
            StrBuf line;
            Error e;
            control.ReadLine(&line, &e);
            if (e.Test()) {
                FtpReply r;
                r.Set(MsgFtpReply::NotAvailable421).AppendError(&e);
                // The connection may already be gone, and the loop ends either way, so a failure
                // here changes nothing.
                Error ignored;
                control.SendReply(r, &ignored);
                break;
            }
            Split(line);
            if (!line.Length()) // an empty line gets no reply
                continue;
            // A client's line never brings line breaks into a reply or a log.
            if (HasLineBreak(line)) {
                // The whole line was tested, argument included, so a line with a zero byte, where
                // Split ends the verb, never reaches Dispatch.
                reply.Set(MsgFtpReply::BadArguments501).ParamBuf(verb);
                Send();
                continue;
            }
            Dispatch();
        }
        control.Close();
    }

private:
    void Reply(const MessageId& id) {
        reply.Set(id);
        Send();
    }
    // A failed send only sets the flag, and Run stops once the current verb returns. Code that
    // sends twice, as the transfers do with 150 and the final reply, must look at the flag in
    // between.
    void Send() {
        Error e;
        control.SendReply(reply, &e);
        if (e.Test())
            quit = true;
    }
    // Case is ignored, so "retr" works like "RETR".
    bool Is(const char* name) const { return StrPtr::CompareNoCase(verb.Text(), name) == 0; }

    // The verb runs to the first blank or zero byte; the argument is the
    // rest, kept exactly as sent.
    void Split(const StrBuf& line) {
        // Both are emptied first, or a line without an argument would act on the one before it.
        verb.Clear();
        arg.Clear();
        const char* t = line.Text();
        uint32_t n = line.Length();
        uint32_t i = 0;
        while (i < n && t[i] != ' ' && t[i] != '\0')
            i++;
        verb.AppendBytes(t, i);
        // Exactly one separator is skipped: "CWD  a" with two blanks gives the argument " a", and
        // "PWD" alone gives an empty one.
        if (i < n)
            arg.AppendBytes(t + i + 1, n - i - 1);
    }

    // Needs a path just made on the root. It goes to the current directory in local form and then
    // applies the argument in FTP form, which cannot climb above the root: from <root>/web, "../a"
    // gives <root>/a.
    void Resolve(FtpPath* path) {
        // The session's own directory always lies under the root.
        static_cast<void>(path->JoinLocalStr(cwd));
        path->SetFtpPathStr(arg);
    }

    // Verbs that work before login come first. Of the rest, a known verb without a login gets 530
    // and an unknown one gets 500.
    void Dispatch() {
        if (Is("QUIT")) {
            Reply(MsgFtpReply::Goodbye221);
            quit = true;
            return;
        }
        if (Is("USER")) {
            user.Assign(arg);
            reply.Set(MsgFtpReply::PasswordRequired331).ParamBuf(user);
            return Send();
        }
        if (Is("PASS")) {
            // An earlier USER with a name is needed; an empty name counts as none.
            if (!user.Length())
                return Reply(MsgFtpReply::NotLoggedIn530);
            loggedIn = true;
            reply.Set(MsgFtpReply::LoggedIn230).ParamBuf(user);
            return Send();
        }
        if (Is("SYST"))
            return Reply(MsgFtpReply::System215);
        if (Is("FEAT"))
            return Reply(MsgFtpReply::Features211);
        if (Is("NOOP")) {
            reply.Set(MsgFtpReply::CommandOk200).Param("NOOP");
            return Send();
        }
        // Handle is reached only through this list, so a new verb has to be added in both places.
        // One that is listed here but has no branch in Handle would get no reply at all.
        static const char* const needLogin[] = {"PWD",  "CWD",  "TYPE", "STRU", "PORT", "PASV",
                                                "LIST", "NLST", "RETR", "STOR", "SIZE", "MDTM"};
        for (const char* name : needLogin) {
            if (!Is(name))
                continue;
            if (!loggedIn)
                return Reply(MsgFtpReply::NotLoggedIn530);
            return Handle();
        }
        reply.Set(MsgFtpReply::NotRecognised500).ParamBuf(verb);
        Send();
    }

    // The order matters: PWD, LIST, NLST and PASV may come without an argument and are handled
    // before the test that answers 501 to an empty one. The verbs after that test can rely on at
    // least one character.
    void Handle() {
        if (Is("PWD")) {
            FtpPath path(rootDir);
            static_cast<void>(path.JoinLocalStr(cwd)); // always under the root
            // The client sees the path below the root: with the root /srv/x and the current
            // directory /srv/x/web it is told "/web".
            reply.Set(MsgFtpReply::CurrentDir257).ParamBuf(path.MakeFtpPath());
            return Send();
        }
        if (Is("LIST") || Is("NLST"))
            return List();
        if (Is("PASV"))
            return Pasv();
        if (!arg.Length()) {
            reply.Set(MsgFtpReply::BadArguments501).ParamBuf(verb);
            return Send();
        }
        if (Is("CWD"))
            return Cwd();
        if (Is("TYPE"))
            return Type();
        if (Is("STRU"))
            return Stru();
        if (Is("PORT"))
            return Port();
        if (Is("RETR"))
            return Retr();
        if (Is("STOR"))
            return Stor();
        if (Is("SIZE") || Is("MDTM"))
            return SizeOrMdtm();
    }

    void Cwd() {
        FtpPath path(rootDir);
        Resolve(&path);
        struct stat st;
        if (!Stat(path.GetLocal(), &st) || !S_ISDIR(st.st_mode)) {
            reply.Set(MsgFtpReply::NoSuchFile550).ParamBuf(verb);
            return Send();
        }
        // Stored only after the directory was found, so a failed CWD leaves the session where it
        // was.
        cwd.Assign(path.GetLocal());
        reply.Set(MsgFtpReply::Successful250).ParamBuf(verb);
        Send();
    }

    // "A", "A N" and "L 8" must match exactly, in upper case, while for "I" only the first letter
    // is looked at. A refused type keeps the earlier setting.
    void Type() {
        if (arg == Ptr("A") || arg == Ptr("A N")) {
            binary = 0;
            reply.Set(MsgFtpReply::CommandOk200).Param("ASCII");
        } else if (arg.Text()[0] == 'I' || arg == Ptr("L 8")) {
            binary = 1;
            reply.Set(MsgFtpReply::CommandOk200).Param("TYPE");
        } else {
            reply.Set(MsgFtpReply::NotForParameter504).Param("TYPE").ParamBuf(arg);
        }
        Send();
    }

    // Only the first letter decides: F for file structure, R for record structure. The setting
    // takes effect when the next data connection is opened.
    void Stru() {
        if (arg.Text()[0] == 'F' || arg.Text()[0] == 'R') {
            structure = arg.Text()[0] == 'R';
            reply.Set(MsgFtpReply::CommandOk200).ParamBuf(verb);
        } else {
            reply.Set(MsgFtpReply::NotForParameter504).ParamBuf(verb).ParamBuf(arg);
        }
        Send();
    }

    // The address is passed on only after it was checked against the control connection's peer. A
    // refused argument leaves the data connection's earlier setup alone, and the reason is added
    // to the 501 reply.
    void Port() {
        StrBuf address;
        const char* reason = nullptr;
        if (!FtpUtil::ParsePortArgument(arg, *control.GetTransport()->GetPeerAddress(0), &address,
                                        &reason)) {
            reply.Set(MsgFtpReply::BadArguments501).ParamBuf(verb).Append(reason).Append("\n");
            return Send();
        }
        data.SetActive(address);
        reply.Set(MsgFtpReply::CommandOk200).ParamBuf(verb);
        Send();
    }

    void Pasv() {
        StrBuf listen;
        // Listens on the address the client already reached, and port 0 lets the system pick a
        // free port.
        listen.Append(*control.GetTransport()->GetAddress(0));
        listen.Append(":0");
        Error e;
        data.ListenPassive(listen, &e);
        if (e.Test())
            return Reply(MsgFtpReply::PassiveFailed451);
        const StrBuf& bound = data.GetAddress();
        const char* colon = strrchr(bound.Text(), ':');
        int port = atoi(colon + 1);
        StrBuf numbers;
        for (const char* p = control.GetTransport()->GetAddress(0)->Text(); *p; p++)
            numbers.Extend(*p == '.' ? ',' : *p);
        numbers.Extend(',');
        numbers.AppendInt(port / 256);
        numbers.Extend(',');
        numbers.AppendInt(port % 256);
        reply.Set(MsgFtpReply::Passive227).ParamBuf(numbers);
        Send();
    }

    // Sends 150 and opens the data connection; false when the transfer
    // cannot go on (the reply is then prepared or the session ends).
    bool OpenData(const char* mode) {
        reply.Set(MsgFtpReply::Opening150).Param(mode);
        Send();
        // Send sets the flag when the 150 could not be written; opening a data connection would
        // then serve nobody.
        if (quit)
            return false;
        Error e;
        data.Open(&e);
        if (e.Test()) {
            reply.Set(MsgFtpReply::OpenFailed425).AppendError(&e);
            return false;
        }
        // Uses the type and structure as they are at this moment, so a caller that needs another
        // type must set it before the call, as List does.
        data.SetMode(binary ? FtpDataConn::Representation::Image
                            : FtpDataConn::Representation::Ascii,
                     FtpDataConn::AfterTransfer::Close,
                     structure ? FtpDataConn::Structure::Record : FtpDataConn::Structure::File);
        return true;
    }

    // Entries are collected before the data connection opens. A path that does not exist gives no
    // entries, and the client gets an empty listing with 226, not an error.
    void List() {
        FtpPath path(rootDir);
        static_cast<void>(path.JoinLocalStr(cwd)); // always under the root
        if (arg.Length())
            path.SetFtpPathStr(arg);
        FtpFileList entries;
        struct stat st;
        if (Stat(path.GetLocal(), &st) && S_ISDIR(st.st_mode)) {
            DIR* dir = opendir(path.GetLocal().Text());
            std::vector<std::string> names;
            // When the directory cannot be opened, the condition is null at once and the listing
            // stays empty.
            while (dirent* d = dir ? readdir(dir) : nullptr) {
                if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
                    names.push_back(d->d_name);
            }
            if (dir)
                closedir(dir);
            for (const std::string& name : names) {
                StrBuf full;
                full.Append(path.GetLocal());
                full.Extend('/');
                full.Append(Ptr(name.c_str()));
                AddEntry(&entries, full);
            }
        } else if (Stat(path.GetLocal(), &st)) {
            AddEntry(&entries, path.GetLocal());
        }
        // Listings go out as ASCII whatever TYPE is in force. OpenData reads this member, so it is
        // set to 0 for the call and put back below on success and failure alike.
        int saved = binary;
        binary = 0;
        if (OpenData("ASCII")) {
            Error e;
            for (int i = 0; i < entries.Count() && !e.Test(); i++) {
                StrBuf text;
                if (Is("LIST"))
                    entries.Get(i)->FormatListLine(user, &text);
                else
                    entries.Get(i)->FormatNameLine(&text);
                data.SendText(text, &e);
            }
            // Closed before the final reply is sent, so the client sees the end of the data first.
            data.Close();
            reply.Set(e.Test() ? MsgFtpReply::TransferAborted426
                               : MsgFtpReply::TransferComplete226);
        }
        binary = saved;
        // Sends 226, 426 or the 425 that OpenData prepared; after a failed 150 the session is
        // ending and nothing more is written.
        if (!quit)
            Send();
    }

    static void AddEntry(FtpFileList* entries, const StrPtr& path) {
        struct stat st;
        // An entry that cannot be examined, such as a link to nothing or a file removed since the
        // directory was read, is left out.
        if (!Stat(path, &st))
            return;
        TimeValue t;
        t.seconds = st.st_mtime;
        int kind = S_ISDIR(st.st_mode) ? FtpFileEntry::Directory : FtpFileEntry::File;
        // A directory is listed with size 0. The test needs the File constant to be 0 and the
        // Directory constant not to be.
        entries->Add(std::make_unique<FtpFileEntry>(path, t, kind ? 0 : st.st_size, kind));
    }

    void Retr() {
        FtpPath path(rootDir);
        Resolve(&path);
        struct stat st;
        if (!Stat(path.GetLocal(), &st) || !S_ISREG(st.st_mode)) {
            reply.Set(MsgFtpReply::NoSuchFile550).ParamBuf(verb);
            return Send();
        }
        Error e;
        // Opened before the 150 goes out, so a file that cannot be read is answered with a plain
        // 450 and no data connection.
        std::unique_ptr<FileSys> file = OpenLocal(path.GetLocal(), binary, false, &e);
        if (e.Test()) {
            reply.Set(MsgFtpReply::InternalError450).ParamBuf(verb).AppendError(&e);
            return Send();
        }
        if (OpenData(binary ? "BINARY" : "ASCII")) {
            data.SendFile(file.get(), &e);
            if (e.Test())
                reply.Set(MsgFtpReply::TransferAborted426).AppendError(&e);
            else
                reply.Set(MsgFtpReply::TransferComplete226);
        }
        // The reply is already decided by now, so an error on closing a file that was only read is
        // dropped. Both closes also run when the data connection never opened.
        Error ignored;
        file->Close(&ignored);
        data.Close();
        if (!quit)
            Send();
    }

    void Stor() {
        FtpPath path(rootDir);
        Resolve(&path);
        Error e;
        std::unique_ptr<FileSys> file = OpenLocal(path.GetLocal(), binary, true, &e);
        if (e.Test()) {
            reply.Set(MsgFtpReply::InternalError450).ParamBuf(verb).AppendError(&e);
            return Send();
        }
        if (OpenData(binary ? "BINARY" : "ASCII")) {
            data.ReceiveFile(file.get(), &e);
            // An error on closing counts as a failed transfer, because data written late can fail
            // only here. The 226 is chosen after the close has succeeded.
            if (!e.Test())
                file->Close(&e);
            if (e.Test())
                reply.Set(MsgFtpReply::TransferAborted426).AppendError(&e);
            else
                reply.Set(MsgFtpReply::TransferComplete226);
        }
        // Reached on every path once the file is open, so it is also closed when OpenData or the
        // receive failed.
        Error ignored;
        file->Close(&ignored);
        data.Close();
        if (!quit)
            Send();
    }

    // Only regular files are answered; a directory gets 550. The size is the one on disk, whatever
    // TYPE is set.
    void SizeOrMdtm() {
        FtpPath path(rootDir);
        Resolve(&path);
        struct stat st;
        if (!Stat(path.GetLocal(), &st) || !S_ISREG(st.st_mode)) {
            reply.Set(MsgFtpReply::NoSuchFile550).ParamBuf(verb);
            return Send();
        }
        TimeValue t;
        t.seconds = st.st_mtime;
        FtpFileEntry entry(path.GetLocal(), t, st.st_size, FtpFileEntry::File);
        reply.Set(MsgFtpReply::FileStatus213);
        StrBuf text;
        if (Is("SIZE"))
            entry.FormatSize(&text);
        else
            entry.FormatMdtm(&text);
        reply.Append(text);
        Send();
    }

    // Stays ahead of the data connection: the constructor uses it to set up the other, and members
    // are destroyed in reverse order, so the data connection goes first.
    FtpControlConn control;
    FtpDataConn data;
    FtpReply reply;
    StrBuf verb;
    StrBuf arg;
    StrBuf user;
    // Kept in local form, with the root in front; PWD converts it for the client.
    StrBuf cwd;
    // Starts at 0, as FTP's default type is ASCII.
    int binary = 0;
    int structure = 0;
    bool loggedIn = false;
    bool quit = false;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: ftp_wire_server <directory>\n");
        return 2;
    }
    // Must come before the accept loop, as each session copies it as its first directory.
    rootDir.Append(Ptr(argv[1]));
    Error e;
    std::unique_ptr<NetEndPoint> listener(
        NetEndPoint::Create("127.0.0.1:0", NetEndPoint::AllowTcp, &e));
    if (!e.Test())
        listener->Listen(&e);
    if (e.Test()) {
        StrBuf text;
        e.Format(text);
        fprintf(stderr, "ftp_wire_server: %s\n", text.Text());
        return 1;
    }
    const char* bound = listener->GetListenAddress(NetAddrWithPort)->Text();
    // Printed only after listening has begun, so a program that reads the port can connect at
    // once. The flush matters because output to a pipe is buffered and this process does not exit
    // by itself.
    printf("port %s\n", strrchr(bound, ':') + 1);
    fflush(stdout);
    for (;;) {
        Error ae;
        std::unique_ptr<NetTransport> t = listener->Accept(nullptr, &ae);
        // A failed accept ends the whole process, and with it the sessions still running on their
        // threads.
        if (ae.Test() || !t)
            return 1;
        // The transport moves into the thread, whose Session then owns it. The lambda is mutable
        // because a captured value could not be moved out of it otherwise. Nothing joins the
        // threads, so each one cleans up when its Run returns.
        std::thread([t = std::move(t)]() mutable { Session(std::move(t)).Run(); }).detach();
    }
}
