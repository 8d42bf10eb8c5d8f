// Tests of HostInfo: settings override the operating system's facts.
#include "support/config/HostInfo.h"

#include "support/config/ConfigTestDir.h"
#include "support/config/EnvSettings.h"

#include <gtest/gtest.h>

#include <climits>
#include <unistd.h>

namespace {

// Checks that facts about the user, the host and the working directory come from a setting when
// there is one and from the system otherwise. The fixture unsets the variables that could
// interfere and points HOME and the key store roots into a temporary directory. Most calls pass
// null for the store, and settings in the environment must still take effect.
class HostInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* n :
             {"VQCONFIG", "VQENVIRO", "VQTICKETS", "VQTRUST", "USERPROFILE", "USERNAME", "PWD"})
            unsetenv(n);
        setenv("VQ_REGISTRY_USER", dir.Sub("ru").c_str(), 1);
        setenv("VQ_REGISTRY_MACHINE", dir.Sub("rm").c_str(), 1);
        setenv("HOME", dir.Sub("home").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("VQ_REGISTRY_USER");
        unsetenv("VQ_REGISTRY_MACHINE");
        unsetenv("VQCONFIG");
        unsetenv("USERPROFILE");
        unsetenv("USERNAME");
    }
    ConfigTestDir dir;
};

std::string S(const StrBuf& b) {
    return std::string(b.Text(), b.Length());
}

} // namespace

TEST_F(HostInfoTest, CwdComesFromTheSettingBeforeTheSystem) {
    StrBuf out;
    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    EXPECT_EQ(1, HostInfo::GetCwd(&out, nullptr));
    EXPECT_EQ(cwd, S(out));

    setenv("VQCONFIG", "vq.cfg", 1);
    ConfigTestDir::Write(dir.Sub("vq.cfg"), "PWD=/from/config\n");
    EnvSettings s;
    s.ScanConfigFiles(StrPtr(dir.path.c_str()));
    EXPECT_EQ(1, HostInfo::GetCwd(&out, &s));
    // The directory does not exist: a PWD setting is taken as it stands, unlike the PWD variable
    // in the next test.
    EXPECT_EQ("/from/config", S(out));
}

// PWD is believed only if it is an absolute path that leads to the current directory. The symbolic
// link qualifies and is returned unresolved; another directory, a missing one and "." all give way
// to the getcwd result.
TEST_F(HostInfoTest, ProcessCwdTakesPwdOnlyWhenItNamesTheWorkingDirectory) {
    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    std::string link = dir.Sub("here");
    ASSERT_EQ(0, symlink(cwd, link.c_str()));
    struct Case {
        // An empty string can stand for "unset" because no row tests an empty PWD.
        std::string pwd; // empty: unset
        std::string want;
    } cases[] = {
        {"", cwd},       {cwd, cwd},
        {link, link}, // the way a shell came is kept
        {dir.path, cwd}, {dir.Sub("missing"), cwd},
        {".", cwd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pwd);
        if (c.pwd.empty())
            unsetenv("PWD");
        else
            setenv("PWD", c.pwd.c_str(), 1);
        StrBuf out;
        EXPECT_EQ(1, HostInfo::GetProcessCwd(&out, nullptr));
        EXPECT_EQ(c.want, S(out));
    }
    unsetenv("PWD");
}

// The ticket file name is joined to the home with exactly one slash, whether or not USERPROFILE
// ends in one. A VQTICKETS value replaces the whole path.
TEST_F(HostInfoTest, UserFilesJoinTheHomeUnlessASettingNamesThem) {
    struct Case {
        const char* profile; // USERPROFILE, or null
        const char* tickets; // VQTICKETS, or null
        const char* ticketFile;
    } cases[] = {
        {nullptr, nullptr, nullptr}, // HOME
        {"/d/home/", nullptr, "/d/home/vqtickets.txt"},
        {"/d/home", nullptr, "/d/home/vqtickets.txt"},
        {"/d/home", "/x/tix", "/x/tix"},
    };
    for (const Case& c : cases) {
        c.profile ? setenv("USERPROFILE", c.profile, 1) : unsetenv("USERPROFILE");
        c.tickets ? setenv("VQTICKETS", c.tickets, 1) : unsetenv("VQTICKETS");
        StrBuf out;
        EXPECT_TRUE(HostInfo::GetTicketFile(&out, nullptr));
        // The row without USERPROFILE expects a path below HOME, which is known only at run time,
        // so its table entry is null.
        std::string expect = c.ticketFile ? c.ticketFile : dir.Sub("home") + "/vqtickets.txt";
        EXPECT_EQ(expect, S(out));
    }
    setenv("VQTRUST", "/t/trust", 1);
    StrBuf trust;
    EXPECT_TRUE(HostInfo::GetTrustFile(&trust, nullptr));
    EXPECT_EQ("/t/trust", S(trust)); // no ".txt" added
    unsetenv("VQTRUST");
    EXPECT_TRUE(HostInfo::GetTrustFile(&trust, nullptr));
    // USERPROFILE still holds "/d/home" from the last row of the table, so this check depends on
    // the order of the rows.
    EXPECT_EQ("/d/home/vqtrust.txt", S(trust));
}

TEST_F(HostInfoTest, HostAndUserNames) {
    char host[256];
    ASSERT_EQ(0, gethostname(host, sizeof host));
    StrBuf out;
    EXPECT_TRUE(HostInfo::GetHostName(&out));
    EXPECT_EQ(host, S(out));

    setenv("USERNAME", "ann", 1);
    EXPECT_TRUE(HostInfo::GetUserName(&out, nullptr));
    EXPECT_EQ("ann", S(out));
    unsetenv("USERNAME");
    EXPECT_TRUE(HostInfo::GetUserName(&out, nullptr));
    // Without USERNAME the answer depends on the account running the test, so only a name that is
    // not empty can be required.
    EXPECT_LT(0u, out.Length());
}
