// The trust command inside a process: its log tag is the calling thread's
// alone; on a plain connection it only says that no trust is needed; over
// TLS, against a scripted server with a key of its own, each option and
// answer on an unknown, trusted, changed or replaced key, with the trust
// file before and after.
#include "client/api/Client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "client/net/NetSslCredentials.h"
#include "support/service/Logger.h"
#include "tests/common/TlsFiles.h"

namespace {

// Records each message's catalogue number beside its text.
class TrustUser : public RecordingUser {
public:
    // Passes the error to the base first, so its text comes before a line such as "id 8/701" made
    // of subsystem and unique number. An error with no id at index 0 is recorded as "id -". The
    // table can thus tell messages apart by number as well as by wording.
    void Message(Error* e) override {
        RecordingUser::Message(e);
        const MessageId* id = e->GetId(0);
        calls.push_back(
            "id " + (id ? std::to_string(id->GetSubsystem()) + "/" + std::to_string(id->GetUnique())
                        : std::string("-")));
    }
};

// The search resumes after the text just put in, so a replacement that itself contains the
// searched piece is not expanded again. The searched piece must not be empty: an empty one matches
// at every position and the loop would not end.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Blank lines are dropped and the rest sorted, so a comparison ignores the order in which entries
// were written. A file that can't be opened gives an empty list, the same as a file without
// entries.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
}

// A piece must lie within a single recorded call; text spread over two calls does not match. With
// no calls at all the answer is false.
bool Holds(const std::vector<std::string>& calls, const std::string& piece) {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const std::string& c) { return c.find(piece) != std::string::npos; });
}

std::string Shown(const std::vector<std::string>& calls) {
    std::string all;
    for (const std::string& c : calls)
        all += c + "\n";
    return all;
}

} // namespace

// The command runs in a thread of its own, and the tag is read twice: inside that thread after the
// run, and in the test's thread before and after it. The first must be "trust", the other two must
// agree.
TEST(ClientTrust, LogTagChangesForTheCallingThreadOnly) {
    // GetTag may give null when no tag is set, and a std::string can't be built from null, so null
    // is read as an empty text here and in the later comparison.
    const std::string before = ProcessLogger().GetTag() ? ProcessLogger().GetTag() : "";
    std::string tagThere;
    std::vector<std::string> calls;
    // Starts at a value the test does not expect, so a result that was never stored can't pass for
    // success.
    int result = -1;
    std::thread session([&] {
        ScriptedClient sc;
        sc.Connect();
        sc.Run("trust");
        result = sc.Finish();
        calls = sc.user.calls;
        // Has to be read before the thread ends, since the tag under test belongs to this thread
        // and can't be asked for from outside.
        tagThere = ProcessLogger().GetTag();
    });
    // The lambda writes the locals above by reference; only after the join may this thread read
    // them.
    session.join();
    EXPECT_EQ(tagThere, "trust");
    EXPECT_EQ(std::string(ProcessLogger().GetTag() ? ProcessLogger().GetTag() : ""), before);
    EXPECT_EQ(result, 0);
    bool said = false;
    for (const std::string& c : calls)
        said |= c.find("Only SSL connections require trust") != std::string::npos;
    EXPECT_TRUE(said);
}

// In the texts below {a} stands for the server's address, {f} for its key's
// fingerprint and {c} for the connection as the command names it.
TEST(ClientTrust, OptionsAndAnswersOverTls) {
    // The leading word belongs to the recorded call, so a match pins the way the text reached the
    // user as well as its wording.
    const std::string question = "prompt Are you sure you want to establish trust (yes/no)? ";
    const std::string unknown = "text The fingerprint of the server of your VQPORT setting\n{c} "
                                "is not known.\nThat fingerprint is {f}\n";
    const std::string added = "text Added trust for VQPORT {c}\n";
    const std::string mismatch =
        "text Can't trust mismatched VQPORT key without the '-f' force option.\n";
    // The trust file entry for the server's real key. The cases with -r show that a replacement
    // key is stored under the same address with ++++++ in the place of **++**.
    const std::string trusted = "{a}=**++**:{f}";
    // Plays the changed key: the entry has the server's address, but AA:BB is not the fingerprint
    // the server presents.
    const std::string other = "{a}=**++**:AA:BB";
    // One row is one run. The entries in "before" fill the trust file, "after" is its whole
    // expected content, and "shown" and "notShown" are pieces looked for in the user's calls. For
    // example, "unknown, y accepts" starts with no entry, answers "y", expects result 0 and ends
    // with the trusted entry.
    const struct {
        const char* name;
        std::vector<std::string> before, args, answers;
        int result;
        std::vector<std::string> after, shown, notShown;
    } cases[] = {
        {"unknown, -n refuses", {}, {"-n"}, {}, 1, {}, {unknown}, {question, added}},
        {"unknown, yes accepts", {}, {}, {"yes"}, 0, {trusted}, {unknown, question, added}, {}},
        {"unknown, y accepts", {}, {}, {"y"}, 0, {trusted}, {question, added}, {}},
        {"unknown, YES refuses", {}, {}, {"YES"}, 1, {}, {question}, {added}},
        {"unknown, yes with a blank refuses", {}, {}, {"yes "}, 1, {}, {question}, {added}},
        {"unknown, -y accepts unasked", {}, {"-y"}, {}, 0, {trusted}, {unknown, added}, {question}},
        {"unknown, -i installs the value given",
         {},
         {"-i", "CC:DD"},
         {},
         0,
         {"{a}=**++**:CC:DD"},
         {unknown, added},
         {question}},
        {"trusted, nothing to do",
         {trusted},
         {},
         {},
         0,
         {trusted},
         {"text Trust already established.\n"},
         {question, unknown}},
        {"trusted, -d removes",
         {trusted},
         {"-d"},
         {},
         0,
         {},
         {"text Removed trust for VQPORT {c}\n"},
         {}},
        {"changed, refused without -f",
         {other},
         {},
         {},
         1,
         {other},
         {"message 3 ", mismatch},
         {question, added}},
        {"changed, -y refused without -f", {other}, {"-y"}, {}, 1, {other}, {mismatch}, {added}},
        {"changed, -i refused without -f",
         {other},
         {"-i", "CC:DD"},
         {},
         1,
         {other},
         {mismatch},
         {added}},
        {"changed, -f asks and replaces",
         {other},
         {"-f"},
         {"y"},
         0,
         {trusted},
         {question, added},
         {mismatch}},
        {"changed, a matching replacement is promoted",
         {other, "{a}=++++++:{f}"},
         {},
         {},
         0,
         {trusted},
         {"text Trust already established.\n"},
         {question}},
        {"changed, a replacement that does not match is kept",
         {other, "{a}=++++++:CC:DD"},
         {},
         {},
         1,
         {other, "{a}=++++++:CC:DD"},
         {mismatch},
         {}},
        {"-r -i stores a replacement",
         {},
         {"-r", "-i", "CC:DD"},
         {},
         0,
         {"{a}=++++++:CC:DD"},
         {added},
         {}},
        {"-l lists the trusted keys only",
         {trusted, "{a}=++++++:CC:DD"},
         {"-l"},
         {},
         0,
         {trusted, "{a}=++++++:CC:DD"},
         {"{a} {f}\n"},
         {"CC:DD"}},
        {"-h shows the help, an information of no catalogue",
         {trusted},
         {"-h"},
         {},
         0,
         {trusted},
         {"message 1 \n\ttrust -- Establish trust of an SSL connection\n", "id 0/0"},
         {"id 8/701", "Trust already established"}},
        // A failure of the command line is reported as the command's
        // message, not counted on top; only refusals count.
        {"-y -n are too many",
         {},
         {"-y", "-n"},
         {},
         0,
         {},
         {"message 4 ", "Too many options on command!", "vq [ -p port ] trust [ -y -n -d -l"},
         {question, added}},
        {"-i with -l is too many",
         {trusted},
         {"-l", "-i", "CC:DD"},
         {},
         0,
         {trusted},
         {"Too many options on command!"},
         {"{a} {f}"}},
        {"--yes=1 is no option", {}, {"--yes=1"}, {}, 0, {}, {"Unexpected arguments."}, {added}},
        {"-l -r lists the replacements only",
         {trusted, "{a}=++++++:CC:DD"},
         {"-l", "-r"},
         {},
         0,
         {trusted, "{a}=++++++:CC:DD"},
         {"{a} CC:DD\n"},
         {"{a} {f}"}},
    };
    TlsFiles files;
    files.Write();
    NetSslCredentials credentials;
    credentials.SetDirectory(StrPtr(files.dir.c_str()));
    Error ce;
    credentials.ReadCredentials(&ce);
    ASSERT_FALSE(ce.Test()) << ErrorText(ce);
    // Taken from the same credentials the server will load, so {f} expands to the fingerprint the
    // client meets during the connection.
    const std::string fingerprint = credentials.GetFingerprint().Text();
    EnvGuard env;
    // Must be set before the loop, because each server reads its TLS credentials from this
    // directory while its constructor runs.
    env.Set("VQSSLDIR", files.dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir;
        // Port 0 lets the system choose a free port, so the address differs from case to case and
        // the placeholders can only be expanded after this line.
        ScriptedClient sc(ScriptServer::DefaultProtocol(), false, "ssl:127.0.0.1:0");
        const std::string connection = "'" + sc.server.Port() + "' (" + sc.server.Address() + ")";
        auto expand = [&](const std::string& text) {
            return Replaced(
                Replaced(Replaced(text, "{a}", sc.server.Address()), "{f}", fingerprint), "{c}",
                connection);
        };
        // Sorts after expanding, to match the order Lines gives; both sides of the file comparison
        // need the same order.
        auto expandAll = [&](const std::vector<std::string>& texts) {
            std::vector<std::string> out;
            for (const std::string& t : texts)
                out.push_back(expand(t));
            std::sort(out.begin(), out.end());
            return out;
        };
        std::string before;
        for (const std::string& line : expandAll(c.before))
            before += line + "\n";
        dir.Write("trust.txt", before);
        // Gives the client the case's own file before it connects, so entries from another case or
        // from the user's real trust file play no part.
        sc.client->SetTrustFile(StrPtr(dir.File("trust.txt").c_str()));
        TrustUser user;
        user.answers = c.answers;
        // The strings behind these pointers belong to the case table, which outlives the run.
        std::vector<StrPtr> args;
        for (const std::string& a : c.args)
            args.push_back(StrPtr(a.c_str()));
        sc.Connect();
        sc.client->SetArgs(static_cast<int>(args.size()), args.data());
        // Runs with the local TrustUser instead of the one inside ScriptedClient, since only the
        // former records catalogue numbers and holds this case's answers.
        sc.client->Run("trust", &user);
        EXPECT_EQ(sc.Finish(), c.result) << Shown(user.calls);
        // Compares the whole file, so an extra entry fails the case just as a missing one does.
        EXPECT_EQ(Lines(dir.File("trust.txt")), expandAll(c.after));
        for (const std::string& s : c.shown)
            EXPECT_TRUE(Holds(user.calls, expand(s))) << expand(s) << "\n" << Shown(user.calls);
        for (const std::string& s : c.notShown)
            EXPECT_FALSE(Holds(user.calls, expand(s))) << expand(s) << "\n" << Shown(user.calls);
        // Nothing of the command reaches the server.
        EXPECT_TRUE(sc.server.ReceivedCalls("user-trust").empty());
    }
}
