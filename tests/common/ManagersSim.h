// A session's manager set against the depot simulator, for the tests of the
// file manager, the lock-file file manager, the submit policies and the
// changelist and workspace managers: one depot, the workspaces of ann and
// bob with their roots in the simulator's directory, and helpers to open a
// session and look at the depot's state through the simulator's dump.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "ftpd/depot/VQClient.h"
#include "ftpd/wire/FtpFileEntry.h"
#include "ftpd/workspace/ChangeMgr.h"
#include "ftpd/workspace/ClientSpecMgr.h"
#include "ftpd/workspace/DWFileMgr.h"
#include "ftpd/workspace/FileMgr.h"
#include "ftpd/workspace/FtpManagers.h"
#include "ftpd/workspace/FtpUserCache.h"
#include "ftpd/workspace/SubmitMgr.h"
#include "support/error/Error.h"
#include "support/text/StrDict.h"
#include "tests/common/DepotSim.h"

namespace managers_sim {

inline std::string S(const StrPtr& p) {
    return std::string(p.Text(), p.Length());
}

inline StrPtr P(const std::string& s) {
    return StrPtr(s.data(), static_cast<uint32_t>(s.size()));
}

inline std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out);
    return S(out);
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes a workspace file as an upload does, making its directories.
inline void WriteFile(const std::string& path, const std::string& text) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0700);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    EXPECT_TRUE(out.good()) << path;
}

inline std::vector<std::string> Names(const FtpNameList& l) {
    std::vector<std::string> v;
    for (int i = 0; i < l.Count(); ++i)
        v.push_back(S(*l.Get(i)));
    std::sort(v.begin(), v.end());
    return v;
}

// The entries' paths relative to root, in listing order.
inline std::vector<std::string> Listed(const FtpFileList& l, const std::string& root) {
    std::vector<std::string> v;
    for (int i = 0; i < l.Count(); ++i) {
        std::string p = S(l.Get(i)->localPath);
        if (p.compare(0, root.size(), root) == 0)
            p = p.substr(root.size());
        v.push_back(p);
    }
    return v;
}

// Revisions: one a line, "text" the content of a revision.
inline std::string Rev(const char* action, const char* type, const char* content) {
    return std::string("{\"action\": \"") + action + "\", \"type\": \"" + type +
           "\", \"content\": \"" + content + "\", \"time\": 1700000000, \"change\": 1}";
}

// Workspaces as the FTP server's are set up: a revert may rewrite a file
// the upload made writable.
constexpr const char* kWsOptions = "noallwrite clobber nocompress unlocked nomodtime normdir";

// The depot of these tests. @DIR@ is the simulator's directory.
inline std::string BaseDepot(const std::string& extraFiles = "", const std::string& opened = "",
                             const std::string& changes = "", const std::string& extra = "") {
    std::string files =
        "  \"//depot/web/index.html\": [" + Rev("add", "text", "<p>index</p>\\n") + "],\n" +
        "  \"//depot/web/about.html\": [" + Rev("add", "text", "<p>about</p>\\n") + "],\n" +
        "  \"//depot/web/css/site.css\": [" + Rev("add", "text", "p {}\\n") + "],\n" +
        "  \"//depot/web/old.lck\": [" + Rev("add", "text", "stale lock\\n") + "],\n" +
        "  \"//depot/docs/guide.txt\": [" + Rev("add", "text", "guide\\n") + "],\n" +
        "  \"//depot/docs/gone.txt\": [" + Rev("add", "text", "g\\n") + ", " +
        Rev("delete", "text", "") + "],\n" + "  \"//depot/held.txt\": [" +
        Rev("add", "text", "held\\n") + "]" + extraFiles + "\n";
    std::string out = "{\n"
                      " \"users\": {\n"
                      "  \"ann\": {\"fullName\": \"Ann Example\", \"email\": "
                      "\"ann@depot.example\", \"password\": null},\n"
                      "  \"bob\": {\"fullName\": \"Bob Example\", \"email\": "
                      "\"bob@depot.example\", \"password\": null}\n"
                      " },\n"
                      " \"clients\": {\n"
                      "  \"ftp-ann\": {\"owner\": \"ann\", \"root\": \"@DIR@/ann\", "
                      "\"options\": \"" +
                      std::string(kWsOptions) +
                      "\", "
                      "\"view\": [\"//depot/... //ftp-ann/...\"]},\n"
                      "  \"ftp-bob\": {\"owner\": \"bob\", \"root\": \"@DIR@/bob\", "
                      "\"options\": \"" +
                      std::string(kWsOptions) +
                      "\", "
                      "\"view\": [\"//depot/... //ftp-bob/...\"]}\n"
                      " },\n"
                      " \"files\": {\n" +
                      files + " },\n \"opened\": [" + opened + "],\n \"changes\": {" + changes +
                      "}" + extra + "\n}\n";
    return out;
}

inline std::string Opened(const char* depotFile, const char* client, const char* user,
                          const char* action, const char* change = "default", bool locked = false,
                          int rev = 1) {
    return std::string("{\"depotFile\": \"") + depotFile + "\", \"client\": \"" + client +
           "\", \"user\": \"" + user + "\", \"action\": \"" + action + "\", \"change\": \"" +
           change + "\", \"type\": \"text\", \"rev\": " + std::to_string(rev) +
           ", \"locked\": " + (locked ? "true" : "false") + "}";
}

// One FTP session's manager set, connected as user to workspace ftp-<user>.
struct Session {
    FtpManagers m;
    StrBufDict vars;

    FileMgr* Files() { return m.fileMgr.get(); }
    SubmitMgr* Submit() { return m.submit.get(); }
    VQClient* Client() { return m.client.get(); }
    int Commands() { return m.client->CommandCount(); }
};

enum class Mode { Default, Instant, DwMx, Dw4 };

class ManagersSim : public ::testing::Test {
protected:
    void Start(const std::string& depot, const std::vector<std::string>& options = {}) {
        sim = std::make_unique<DepotSim>(depot, options);
        ASSERT_NE(sim->Port(), 0);
        for (const char* d : {"/ann", "/bob"})
            mkdir((sim->Dir() + d).c_str(), 0700);
    }

    std::string Root(const char* user) { return sim->Dir() + "/" + user; }
    // A local path in the workspace of user.
    std::string In(const char* user, const std::string& rel) { return Root(user) + "/" + rel; }

    std::unique_ptr<Session> Open(const char* user, Mode mode = Mode::Default, int keepFiles = 0) {
        auto s = std::make_unique<Session>();
        std::string ws = std::string("ftp-") + user;
        s->m.client = std::make_unique<VQClient>();
        VQClient* c = s->m.client.get();
        c->SetPort(P(sim->PortText()));
        c->SetUser(user);
        c->SetClient(P(ws));
        c->SetProgramName("vqftpd");
        c->SetVersion("2016.2/LINUXX64/1457671");
        Error e;
        c->Connect(&e);
        EXPECT_FALSE(e.Test()) << Text(e);
        s->m.JoinWorkspace(P(ws), c->IsCaseInsensitive());
        // As the login does once the root is checked: the state lies in the base.
        s->m.SetRootBase(P(sim->Dir()));
        s->m.changes = std::make_unique<ChangeMgr>(c, &s->m);
        s->m.specs = std::make_unique<ClientSpecMgr>(c, &s->m);
        s->m.users = std::make_unique<FtpUserCache>(&s->m);
        // As the login does: the root becomes the connection's.
        StrBuf root;
        s->m.specs->GetRoot(&root, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        static const int bits[] = {0, FtpManagers::SubmitAtOnce, FtpManagers::DwLocking,
                                   FtpManagers::Dw4Locking};
        s->m.MakeFileAndSubmitManagers(
            bits[static_cast<int>(mode)] | (keepFiles ? FtpManagers::KeepFiles : 0), &s->vars);
        s->vars.SetVar("clientName", P(ws));
        s->vars.SetVar("userName", user);
        s->vars.SetVar("hostName", "ftp.depot.example");
        s->vars.SetVar("changeDesc", SubmitMgr::DefaultDescription);
        return s;
    }

    // The local paths of the workspace's opened files.
    std::vector<std::string> OpenedBy(Session* s) {
        FtpNameList out;
        Error e;
        s->m.changes->Opened(&out, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        return Names(out);
    }

    // The one record of a file with deleted ones (headRev 0 and action
    // "<none>" when there is none).
    struct Stat {
        int count = 0;
        int headRev = 0;
        int locked = 0;
        std::string action = "<none>";
        std::string headAction;
        std::string depotFile;
    };
    Stat StatOf(Session* s, const std::string& path) {
        FtpFileList list;
        Error e;
        s->m.client->Fstat(P(path), &list, 1, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        Stat st;
        st.count = list.Count();
        if (list.Count()) {
            const FtpFileEntry* f = list.Get(0);
            st.headRev = f->headRev;
            st.locked = f->locked;
            st.action = S(f->action);
            st.headAction = S(f->headAction);
            st.depotFile = S(f->depotFile);
        }
        return st;
    }

    // The log lines of the named command.
    size_t Count(const std::string& command) { return sim->Commands(command).size(); }

    std::unique_ptr<DepotSim> sim;
};

} // namespace managers_sim
