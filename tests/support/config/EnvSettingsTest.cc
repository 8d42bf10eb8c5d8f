// Tests of EnvSettings: the origins of a setting in their order, the
// configuration file scan, the settings file rewrite, the key store and the
// protected password.
#include "support/config/EnvSettings.h"

#include "support/config/ConfigTestDir.h"
#include "support/text/TunableTable.h"
#include "support/error/Error.h"
#include "support/files/FilesJoin.h"
#include "support/text/StrPtr.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Checks which source answers for a setting and where a new value is written, by driving the store
// through real environment variables and files in a temporary directory. The fixture clears the
// variables listed here and points HOME and both key store roots into that directory. A typical
// test plants values in some sources, makes a store, and compares the value, its origin or the
// bytes of a file. Environment variables, case mode, tunables and service name belong to the whole
// process, so what one test leaves behind would reach the next.
const char* const kTouched[] = {"VQCONFIG", "VQENVIRO",     "VQPORT",      "VQUSER",
                                "VQCLIENT", "VQTICKETS",    "USERPROFILE", "VQPASSWD",
                                "VQFOO",    "VQ_X_CHARSET", "VQHOST",      "VQCLIENTPATH"};

class EnvSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* n : kTouched)
            unsetenv(n);
        // Neither root directory exists yet; a test can therefore tell from its absence that
        // nothing was written to the key store.
        setenv("VQ_REGISTRY_USER", dir.Sub("reg-user").c_str(), 1);
        setenv("VQ_REGISTRY_MACHINE", dir.Sub("reg-machine").c_str(), 1);
        setenv("HOME", dir.Sub("home").c_str(), 1);
        // Set here as well as at the end of the tests that change it, so each test starts with
        // exact name comparison.
        StrPtr::caseMode = 0;
        TunableTable::Reset();
    }
    void TearDown() override {
        for (const char* n : kTouched)
            unsetenv(n);
        unsetenv("VQ_REGISTRY_USER");
        unsetenv("VQ_REGISTRY_MACHINE");
        TunableTable::Reset();
    }
    // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper: the
    // calling test carries on.
    static void SetKey(KeyRoot root, const char* name, const char* value) {
        RegistryKey key;
        key.root = root;
        key.path.AssignCStr("software\\vorquill\\environment");
        // The last argument stores the value as plain rather than protected, so it is read back as
        // it stands.
        ASSERT_EQ(0, KeyStore::SetValue(key, name, value, false));
    }
    // Turns a null answer into "<unset>", so a table can expect a missing value as an ordinary
    // string and still tell it from an empty one.
    static std::string Value(EnvSettings& s, const char* name) {
        const char* v = s.Get(name);
        return v ? v : "<unset>";
    }
    void MakeDir(const std::string& d) { mkdir(d.c_str(), 0700); }

    ConfigTestDir dir;
};

std::string Text(const Error& e) {
    StrBuf out;
    e.Format(out);
    return std::string(out.Text(), out.Length());
}

// Every file below a directory holds none of the given text.
void ExpectNowhere(const std::string& root, const std::string& text) {
    DIR* d = opendir(root.c_str());
    if (!d)
        return;
    while (struct dirent* ent = readdir(d)) {
        std::string name = ent->d_name;
        // Without this the recursion would enter the same directory again through "." and climb
        // out of the tree through "..".
        if (name == "." || name == "..")
            continue;
        std::string path = root;
        path += "/";
        path += name;
        struct stat st;
        // lstat describes a symbolic link itself, so a link to a directory is not descended into.
        lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode))
            ExpectNowhere(path, text);
        else
            EXPECT_EQ(std::string::npos, ConfigTestDir::Read(path).find(text)) << path;
    }
    closedir(d);
}

} // namespace

// Each row says which sources hold VQPORT, and the strongest of them must answer. With ENV,
// ENVIRO, USER and MACHINE set (2 + 4 + 8 + 16 = 30) the value is "env"; with MACHINE alone it is
// "machine".
TEST_F(EnvSettingsTest, OriginsAnswerInOrderOfPrecedence) {
    enum { CONFIG = 1, ENV = 2, ENVIRO = 4, USER = 8, MACHINE = 16 };
    struct Case {
        int sources;
        const char* value;
        int origin;
    } cases[] = {
        {CONFIG | ENV | ENVIRO | USER | MACHINE, "config", ORIGIN_CONFIG},
        {ENV | ENVIRO | USER | MACHINE, "env", ORIGIN_ENV},
        {ENVIRO | USER | MACHINE, "enviro", ORIGIN_ENVIRO},
        {USER | MACHINE, "user", ORIGIN_USER},
        {MACHINE, "machine", ORIGIN_MACHINE},
        {CONFIG | MACHINE, "config", ORIGIN_CONFIG},
        {0, "<unset>", ORIGIN_UNSET},
    };
    std::string top = dir.Sub("w"), mid = top + "/x", cwd = mid + "/y";
    MakeDir(top);
    MakeDir(mid);
    MakeDir(cwd);
    for (const Case& c : cases) {
        // Clears the variables left by the previous row. The temporary directory is the same for
        // all rows, so files and key store values have to be cleared separately below.
        SetUp();
        setenv("VQCONFIG", ".vqconfig", 1);
        remove((top + "/.vqconfig").c_str());
        if (c.sources & CONFIG) // two levels up from the directory scanned
            ConfigTestDir::Write(top + "/.vqconfig", "VQPORT=config\n");
        if (c.sources & ENV)
            setenv("VQPORT", "env", 1);
        std::string enviro = dir.Sub("enviro.txt");
        setenv("VQENVIRO", enviro.c_str(), 1);
        // Written for every row, empty when the row leaves ENVIRO out, so a line from an earlier
        // row cannot answer.
        ConfigTestDir::Write(enviro, (c.sources & ENVIRO) ? "VQPORT=enviro\n" : "");
        RegistryKey key;
        key.path.AssignCStr("software\\vorquill\\environment");
        // Deleting a value that is not there also returns 0, which the first row depends on
        // because nothing has been stored yet.
        EXPECT_EQ(0, KeyStore::DeleteValue(key, "VQPORT"));
        key.root = KEY_ROOT_MACHINE;
        EXPECT_EQ(0, KeyStore::DeleteValue(key, "VQPORT"));
        if (c.sources & USER)
            SetKey(KEY_ROOT_USER, "VQPORT", "user");
        if (c.sources & MACHINE)
            SetKey(KEY_ROOT_MACHINE, "VQPORT", "machine");

        EnvSettings s;
        s.ScanConfigFiles(StrPtr(cwd.c_str()));
        EXPECT_EQ(c.value, Value(s, "VQPORT")) << c.sources;
        EXPECT_EQ(c.origin, s.Lookup("VQPORT")->origin) << c.sources;
        EXPECT_EQ(c.origin == ORIGIN_USER || c.origin == ORIGIN_MACHINE,
                  s.IsFromRegistry("VQPORT"));
        unsetenv("VQPORT");
    }
}

// The scan starts in the child directory and goes up. The child's VQUSER beats the parent's "far",
// while VQHOST, given only by the parent, is still taken.
TEST_F(EnvSettingsTest, NearerConfigurationFilesWinAndFartherOnesFillIn) {
    std::string parent = dir.Sub("p"), child = parent + "/c";
    MakeDir(parent);
    MakeDir(child);
    setenv("VQCONFIG", "vq.cfg", 1);
    ConfigTestDir::Write(parent + "/vq.cfg",
                         "VQUSER=far\nVQHOST=farhost\nVQCLIENT=$configdir/ws\n");
    ConfigTestDir::Write(child + "/vq.cfg", "VQUSER=near   \nVQUSER=second\nnet.backlog=64\n");
    EnvSettings s;
    s.LoadConfigFiles(StrPtr(child.c_str()));
    EXPECT_EQ("near", Value(s, "VQUSER")); // trailing blanks removed, first line wins
    EXPECT_EQ("farhost", Value(s, "VQHOST"));
    // $configdir stands for the directory of the file that holds the line, here the parent, and
    // not for the child directory where the scan began.
    EXPECT_EQ(parent + "/ws", Value(s, "VQCLIENT"));
    EXPECT_EQ(parent + "/vq.cfg", std::string(s.Lookup("VQHOST")->sourceFile.Text()));
    // The files are listed nearest first, in the order in which their lines take precedence.
    ASSERT_EQ(2u, s.GetConfigFiles().size());
    EXPECT_EQ(child + "/vq.cfg", std::string(s.GetConfigFiles()[0].Text()));
    EXPECT_EQ(parent + "/vq.cfg", std::string(s.GetConfigFiles()[1].Text()));
    EXPECT_EQ(64, TunableTable::Get(TUN_NET_BACKLOG)); // lines go to the tunables too

    // A rescan for another directory forgets what the first one found.
    s.LoadConfigFiles(StrPtr(parent.c_str()));
    EXPECT_EQ("far", Value(s, "VQUSER"));
    EXPECT_EQ(1u, s.GetConfigFiles().size());
}

// Each case starts with VQUSER unset, makes one change and expects both a new answer and a
// different count. How far the count moves is left open; callers may only compare it for equality.
TEST_F(EnvSettingsTest, EveryChangedAnswerMovesTheChangeCount) {
    // What a caller built from earlier answers stays right only while the
    // count stays: each way an answer can change must move it.
    const std::string enviro = dir.Sub("enviro.txt");
    const std::string config = dir.Sub("cfg");
    MakeDir(config);
    ConfigTestDir::Write(config + "/vq.cfg", "VQUSER=fromconfig\n");
    struct Case {
        const char* what;
        const char* variable; // set in the environment before the store is made
        std::string value;
        std::function<void(EnvSettings&)> change;
        const char* after;
    } cases[] = {
        {"stored in the key store", nullptr, "",
         [](EnvSettings& s) {
             Error e;
             s.Set("VQUSER", "stored", &e);
         },
         "stored"},
        {"stored in the settings file", "VQENVIRO", enviro,
         [&](EnvSettings& s) {
             Error e;
             s.Set("VQUSER", "filed", &e);
             EXPECT_NE(std::string::npos, ConfigTestDir::Read(enviro).find("VQUSER=filed"));
         },
         "filed"},
        {"configuration files read again", "VQCONFIG", "vq.cfg",
         [&](EnvSettings& s) { s.LoadConfigFiles(StrPtr(config.c_str())); }, "fromconfig"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.variable)
            setenv(k.variable, k.value.c_str(), 1);
        EnvSettings s;
        EXPECT_EQ("<unset>", Value(s, "VQUSER"));
        const uint64_t before = s.ChangeCount();
        EXPECT_EQ("<unset>", Value(s, "VQHOST")); // a lookup changes no answer
        EXPECT_EQ(before, s.ChangeCount());
        k.change(s);
        EXPECT_EQ(k.after, Value(s, "VQUSER"));
        EXPECT_NE(before, s.ChangeCount());
        Error e;
        // Removed while the case's variable is still set, so the value leaves the same place it
        // was stored in. Otherwise the "stored" value of the first case would spoil the opening
        // "<unset>" check of the next.
        s.Set("VQUSER", nullptr, &e);
        if (k.variable)
            unsetenv(k.variable);
    }
}

TEST_F(EnvSettingsTest, HomeIsExpandedInLookedUpValues) {
    setenv("VQTICKETS", "$home/t.txt", 1);
    EnvSettings s;
    EXPECT_EQ(dir.Sub("home") + "/t.txt", Value(s, "VQTICKETS"));

    // USERPROFILE takes precedence over HOME, and its trailing slash is dropped before joining:
    // "/d/home/" with "$home/t.txt" gives "/d/home/t.txt", without a double slash.
    setenv("USERPROFILE", "/d/home/", 1);
    EnvSettings p;
    EXPECT_EQ("/d/home/t.txt", Value(p, "VQTICKETS"));
    StrBuf home;
    ASSERT_TRUE(p.GetHome(&home));
    EXPECT_STREQ("/d/home", home.Text());
}

TEST_F(EnvSettingsTest, SettingsFileFoundThroughTheKeyStoreIsReadOnce) {
    // VQENVIRO itself is a setting: finding the file looks it up while the
    // first lookup is loading, and a value there looks the home up as well.
    std::string enviro = dir.Sub("enviro.txt");
    // SetUp has unset VQENVIRO in the environment, so this key store value is the only pointer to
    // the settings file.
    SetKey(KEY_ROOT_USER, "VQENVIRO", enviro.c_str());
    ConfigTestDir::Write(enviro, "VQUSER=a\nVQUSER=b\nVQTICKETS=$home/x\n");
    EnvSettings s;
    EXPECT_EQ("a", Value(s, "VQUSER"));
    EXPECT_EQ(dir.Sub("home") + "/x", Value(s, "VQTICKETS"));
    EXPECT_EQ(ORIGIN_ENVIRO, s.Lookup("VQUSER")->origin);
}

// The rows build on each other: each expected text is the previous file with one Set applied. The
// commented VQUSER line never counts as a match, and an empty or null value removes the first
// matching line instead of writing one.
TEST_F(EnvSettingsTest, SetRewritesTheFirstMatchingLineAndKeepsTheFileMode) {
    std::string enviro = dir.Sub("enviro.txt");
    setenv("VQENVIRO", enviro.c_str(), 1);
    // The last line has no newline on purpose. The rewrite must add one, or the VQHOST line
    // appended by the second row would run on from "1666".
    ConfigTestDir::Write(enviro, "# VQUSER=comment\nVQUSER=a  \nVQUSER=b\nVQPORT=1666");
    // An unusual mode, checked after each Set, shows up a rewrite that leaves the file with
    // default permissions.
    chmod(enviro.c_str(), 0640);
    struct Case {
        const char* name;
        const char* value;
        const char* file;
    } cases[] = {
        {"VQUSER", "z", "# VQUSER=comment\nVQUSER=z\nVQUSER=b\nVQPORT=1666\n"},
        {"VQHOST", "h", "# VQUSER=comment\nVQUSER=z\nVQUSER=b\nVQPORT=1666\nVQHOST=h\n"},
        {"VQUSER", "", "# VQUSER=comment\nVQUSER=b\nVQPORT=1666\nVQHOST=h\n"},
        {"VQPORT", nullptr, "# VQUSER=comment\nVQUSER=b\nVQHOST=h\n"},
    };
    EnvSettings s;
    for (const Case& c : cases) {
        Error e;
        s.Set(c.name, c.value, &e);
        EXPECT_FALSE(e.Test()) << Text(e);
        EXPECT_EQ(c.file, ConfigTestDir::Read(enviro)) << c.name;
        EXPECT_EQ(0640u, ConfigTestDir::Mode(enviro));
        std::string expect = c.value && *c.value ? c.value : "<unset>";
        if (std::string(c.name) == "VQUSER" && !(c.value && *c.value))
            expect = "<unset>";
        EXPECT_EQ(expect, Value(s, c.name)) << c.name;
    }
    // The third row removed only "VQUSER=z". The store that did so answers "<unset>", but
    // "VQUSER=b" is still in the file, and a new store reading it finds "b".
    EnvSettings fresh;
    EXPECT_EQ("b", Value(fresh, "VQUSER"));
    EXPECT_EQ("h", Value(fresh, "VQHOST"));
}

TEST_F(EnvSettingsTest, SetCreatesAMissingSettingsFile) {
    std::string enviro = dir.Sub("new-enviro.txt");
    setenv("VQENVIRO", enviro.c_str(), 1);
    EnvSettings s;
    Error e;
    s.Set("VQPORT", "ssl:1666", &e);
    EXPECT_FALSE(e.Test()) << Text(e);
    EXPECT_EQ("VQPORT=ssl:1666\n", ConfigTestDir::Read(enviro));
    // With a settings file named, the value goes there and not to the key store, whose user
    // directory is not even created.
    EXPECT_FALSE(ConfigTestDir::Exists(dir.Sub("reg-user")));
}

// Eight threads, each with its own store, rewrite one file at the same time. Unless the whole
// read, change and replace is done by one writer at a time, a writer could put back a copy made
// before another's line arrived. All 8 * 10 = 80 lines must be there at the end.
TEST_F(EnvSettingsTest, WritersAtOnceLoseNoneOfEachOthersSettings) {
    std::string enviro = dir.Sub("shared-enviro.txt");
    setenv("VQENVIRO", enviro.c_str(), 1);
    constexpr int writers = 8, each = 10;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([w] {
            EnvSettings s;
            for (int i = 0; i < each; ++i) {
                // Each thread and step has its own name, such as VQ_w3x7_CHARSET, so no Set
                // legitimately replaces the line of another.
                const std::string name =
                    "VQ_w" + std::to_string(w) + "x" + std::to_string(i) + "_CHARSET";
                Error e;
                s.Set(name.c_str(), "utf8", &e);
            }
        });
    // The file is read only after all the writers have finished, so a missing line means a lost
    // one and not a late one.
    for (std::thread& t : threads)
        t.join();
    const std::string text = ConfigTestDir::Read(enviro);
    for (int w = 0; w < writers; ++w)
        for (int i = 0; i < each; ++i) {
            const std::string line =
                "VQ_w" + std::to_string(w) + "x" + std::to_string(i) + "_CHARSET=utf8\n";
            EXPECT_NE(text.find(line), std::string::npos) << line;
        }
}

// VQENVIRO names a settings file here, where other settings would go; the password must bypass it
// and leave the file's bytes unchanged.
TEST_F(EnvSettingsTest, PasswordGoesToTheKeyStoreSealed) {
    std::string enviro = dir.Sub("enviro.txt");
    setenv("VQENVIRO", enviro.c_str(), 1);
    ConfigTestDir::Write(enviro, "VQUSER=a\n");
    {
        EnvSettings s;
        Error e;
        s.Set("VQPASSWD", "Tr0ub4dor&3", &e);
        EXPECT_FALSE(e.Test()) << Text(e);
    }
    EXPECT_EQ("VQUSER=a\n", ConfigTestDir::Read(enviro));
    // The search covers the settings file and both key store roots, since all lie below the test
    // directory. Looking for the front part alone also catches a value written incompletely.
    ExpectNowhere(dir.path, "Tr0ub4dor");
    // A new store has to read and unseal what is on disk; the one that did the Set could have
    // answered from memory.
    EnvSettings s;
    EXPECT_EQ("Tr0ub4dor&3", Value(s, "VQPASSWD"));
    EXPECT_EQ(ORIGIN_USER, s.Lookup("VQPASSWD")->origin);

    // A plain value put there by hand is taken unchanged.
    SetKey(KEY_ROOT_USER, "VQPASSWD", "plain");
    EnvSettings again;
    EXPECT_EQ("plain", Value(again, "VQPASSWD"));

    Error e;
    again.Set("VQPASSWD", nullptr, &e);
    EnvSettings gone;
    EXPECT_EQ("<unset>", Value(gone, "VQPASSWD"));
}

// Both conditions are only warnings: the error text is filled in, but the value is stored all the
// same. An empty warning means that the error must format to nothing.
TEST_F(EnvSettingsTest, SetWarnsOfUnknownNamesAndOfHidingVariables) {
    struct Case {
        const char* name;
        bool inEnvironment;
        const char* warning;
    } cases[] = {
        {"VQFOO", false,
         "Unrecognized variable name VQFOO. Comment lines should contain '#' in column 1."},
        {"VQ_X_CHARSET", false, ""},
        {"VQUSER", false, ""},
        {"vqfoo", false, ""}, // the product prefix compares exactly in mode 0
        {"VQUSER", true, "Warning: environment variable hides registry definition of VQUSER."},
    };
    for (const Case& c : cases) {
        if (c.inEnvironment)
            setenv(c.name, "fromenv", 1);
        EnvSettings s;
        Error e;
        s.Set(c.name, "v", &e);
        EXPECT_EQ(c.warning, Text(e)) << c.name;
        EXPECT_FALSE(e.IsFatal());
        // Must come before the fresh store is made: the environment outranks the key store, so
        // "fromenv" would be answered instead of the stored "v".
        unsetenv(c.name);
        EnvSettings fresh;
        EXPECT_EQ("v", Value(fresh, c.name)) << c.name;
    }
}

TEST_F(EnvSettingsTest, AServiceIgnoresTheSettingsFileAndReadsItsOwnKey) {
    std::string enviro = dir.Sub("enviro.txt");
    setenv("VQENVIRO", enviro.c_str(), 1);
    ConfigTestDir::Write(enviro, "VQUSER=fromfile\n");
    setenv("VQPORT", "env", 1);
    EnvSettings s;
    EXPECT_EQ(1, s.SetServiceName("vqftpd-test", true));
    EXPECT_STREQ("vqftpd-test", EnvSettings::GetServiceName().Text());
    Error e;
    s.Set("VQPORT", "svc", &e); // written to the service's Parameters key
    // Null although VQENVIRO is set, because a store with a service name uses no settings file.
    EXPECT_EQ(nullptr, s.GetSettingsFile());

    EnvSettings other;
    other.SetServiceName("vqftpd-test", false);
    // VQUSER is given only in the settings file, so "<unset>" proves that the file was passed
    // over.
    EXPECT_EQ("<unset>", Value(other, "VQUSER"));
    EXPECT_EQ("svc", Value(other, "VQPORT")); // the service key beats the environment
    EXPECT_EQ(ORIGIN_SERVICE, other.Lookup("VQPORT")->origin);
    // The service's key lies below the machine root, with its path in lower case.
    EXPECT_TRUE(ConfigTestDir::Exists(
        dir.Sub("reg-machine/system/currentcontrolset/services/vqftpd-test/parameters/values")));
    // A store made later in the process, unasked, reads the same key and
    // no settings file.
    EnvSettings later;
    EXPECT_EQ("svc", Value(later, "VQPORT"));
    EXPECT_EQ("<unset>", Value(later, "VQUSER"));

    // A null name clears the service for the whole process. Without this, stores made by later
    // tests would also read the service key and skip their settings files.
    other.SetServiceName(nullptr, false);
    EXPECT_EQ(0u, EnvSettings::GetServiceName().Length());
    EnvSettings after;
    EXPECT_EQ("env", Value(after, "VQPORT"));
    unsetenv("VQPORT");
}

// Mode 0 compares exactly; mode 1 ignores case for listed names, so "vqport" becomes known. The
// VQ_..._CHARSET form stays exact even in mode 1, which is why "vq_x_charset" is refused. Its
// middle part may be empty, but nothing may follow CHARSET.
TEST_F(EnvSettingsTest, KnownNames) {
    struct Case {
        const char* name;
        int mode;
        bool known;
    } cases[] = {
        {"VQPORT", 0, true},      {"VQZEROSYNC", 0, true},    {"VQALIASES", 0, true},
        {"vqport", 0, false},     {"vqport", 1, true},        {"VQ_CLIENT_CHARSET", 0, true},
        {"VQ__CHARSET", 0, true}, {"vq_x_charset", 1, false}, {"VQ_X_CHARSETS", 0, false},
        {"VQPORTS", 0, false},    {"PWD", 0, false},
    };
    for (const Case& c : cases) {
        StrPtr::caseMode = c.mode;
        EXPECT_EQ(c.known, EnvSettings::IsKnownName(c.name)) << c.name << " mode " << c.mode;
    }
    StrPtr::caseMode = 0;
}

// VQCLIENT is the beginning of VQCLIENTPATH, so a lookup that compared only the shorter length
// would mix them up.
TEST_F(EnvSettingsTest, NamesThatBeginAlikeAreToldApartInEveryCaseMode) {
    setenv("VQCLIENT", "ws1", 1);
    setenv("VQCLIENTPATH", "/p", 1);
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        StrPtr::caseMode = mode;
        // One pass asks for the short name first and the other for the long one, so that an entry
        // already looked up under either name is present when the other is asked for.
        for (bool shortFirst : {true, false}) {
            EnvSettings s;
            if (shortFirst) {
                EXPECT_EQ("ws1", Value(s, "VQCLIENT"));
            }
            EXPECT_EQ("/p", Value(s, "VQCLIENTPATH"));
            EXPECT_EQ("ws1", Value(s, "VQCLIENT"));
            // This begins both names and equals neither, so it must find nothing.
            EXPECT_EQ("<unset>", Value(s, "VQCLIEN"));
            EXPECT_EQ("/p", Value(s, "VQCLIENTPATH"));
            // Folded alike, a name is the setting of its length only.
            EXPECT_EQ(mode == 1 ? "/p" : "<unset>", Value(s, "vqclientpath"));
            // Only mode 1 folds case; in modes 0 and 2 the lower-case spelling is a different
            // name.
            EXPECT_EQ(mode == 1 ? "ws1" : "<unset>", Value(s, "vqclient"));
        }
    }
    StrPtr::caseMode = 0;
}

TEST_F(EnvSettingsTest, AKeyStoreThatCannotBeWrittenFailsTheSet) {
    // An ordinary file stands where a parent directory is needed, so creating the key fails
    // whatever the rights of the user running the test.
    std::string blocker = dir.Sub("blocker");
    ConfigTestDir::Write(blocker, "x");
    setenv("VQ_REGISTRY_USER", (blocker + "/reg").c_str(), 1);
    EnvSettings s;
    Error e;
    s.Set("VQPORT", "1666", &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(0u, Text(e).find("registry: create key: ")) << Text(e);
    // A failed Set must not leave the new value in memory either, or the store would answer with
    // something that was never saved.
    EXPECT_EQ("<unset>", Value(s, "VQPORT"));
}

TEST_F(EnvSettingsTest, TemporaryDirectoryOfTheFilesIsLookedUpThroughTheSettings) {
    // TMP from the settings file outranks TMPDIR from the environment: the
    // names keep their order across the sources. The environment is put
    // back as it was.
    const char* const names[] = {"TEMP", "TMP", "TMPDIR"};
    // The flag records whether the variable was set at all, since an empty value and a missing
    // variable are restored differently.
    std::vector<std::pair<std::string, bool>> saved;
    for (const char* n : names) {
        const char* v = getenv(n);
        saved.emplace_back(v ? v : "", v != nullptr);
        unsetenv(n);
    }
    EnvSettings::HandDownLookups();
    ConfigTestDir::Write(dir.Sub("enviro"), "TMP=" + dir.Sub("from-file") + "\n");
    setenv("VQENVIRO", dir.Sub("enviro").c_str(), 1);
    setenv("TMPDIR", dir.Sub("from-env").c_str(), 1);
    StrBuf first;
    // TEMP is unset, so TMP comes next, and its line in the settings file wins over TMPDIR in the
    // environment.
    FilesJoin::TempDir(&first);
    setenv("TEMP", dir.Sub("temp").c_str(), 1);
    StrBuf second;
    // TEMP now exists and comes before TMP, so the second call must look again and not repeat the
    // first result.
    FilesJoin::TempDir(&second);
    for (size_t i = 0; i < saved.size(); i++) {
        if (saved[i].second)
            setenv(names[i], saved[i].first.c_str(), 1);
        else
            unsetenv(names[i]);
    }
    EXPECT_EQ(dir.Sub("from-file"), std::string(first.Text(), first.Length()));
    EXPECT_EQ(dir.Sub("temp"), std::string(second.Text(), second.Length()));
}

TEST_F(EnvSettingsTest, AFailedRemovalFromTheKeyStoreFailsTheSet) {
    EnvSettings s;
    Error e;
    // This Set has to succeed so that there is a values file to swap for a directory below.
    s.Set("VQPORT", "1666", &e);
    ASSERT_FALSE(e.Test()) << Text(e);
    // The key's values file made a directory: it can be neither read nor
    // replaced, whoever runs the test.
    RegistryKey key;
    key.path.AssignCStr("software\\vorquill\\environment");
    StrBuf keyDir;
    ASSERT_TRUE(KeyStore::KeyDir(key, &keyDir));
    std::string values = std::string(keyDir.Text()) + "/values";
    ASSERT_EQ(0, unlink(values.c_str()));
    ASSERT_EQ(0, mkdir(values.c_str(), 0700));
    Error removal;
    s.Set("VQPORT", nullptr, &removal);
    EXPECT_TRUE(removal.Test());
    // A position of 0 means the message begins with this text, which tells a failed removal from a
    // failed creation.
    EXPECT_EQ(0u, Text(removal).find("registry: delete key: ")) << Text(removal);
}
