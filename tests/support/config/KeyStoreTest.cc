// Tests of the file-backed key store and of the per-user data protection.
#include "support/config/KeyStore.h"
#include "support/config/DataProtect.h"

#include "support/config/ConfigTestDir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Exercises a key store kept in files, where each key is a directory holding a "values" file, and
// the sealing of secrets under a per-user key file. The fixture points both roots into a temporary
// directory where nothing exists yet, and holds one user key that most tests write to and read
// back through Get. Some tests also check the files themselves, for their place, their mode or
// their absence.
class KeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VQ_REGISTRY_USER", dir.Sub("user").c_str(), 1);
        setenv("VQ_REGISTRY_MACHINE", dir.Sub("machine").c_str(), 1);
        key.root = KEY_ROOT_USER;
        key.path.AssignCStr("Software\\Vorquill\\Environment");
    }
    void TearDown() override {
        unsetenv("VQ_REGISTRY_USER");
        unsetenv("VQ_REGISTRY_MACHINE");
    }
    std::string Get(const char* name, bool* prot = nullptr) {
        StrBuf v;
        bool p = false;
        if (!KeyStore::GetValue(key, name, &v, &p))
            return "<none>";
        if (prot)
            *prot = p;
        return std::string(v.Text(), v.Length());
    }
    ConfigTestDir dir;
    RegistryKey key;
};

std::string S(const StrPtr& s) {
    return std::string(s.Text(), s.Length());
}

} // namespace

// Backslash and slash both separate the parts of a path, so "a/B" becomes "user/a/b". A ".." part
// or an empty one, as in "a\\\\b", is refused, which keeps a key from leaving its root.
TEST_F(KeyStoreTest, KeysAreLowerCasedDirectoriesBelowTheirRoot) {
    struct Case {
        KeyRoot root;
        const char* path;
        const char* dir; // below the test directory; null when refused
    } cases[] = {
        {KEY_ROOT_USER, "Software\\Vorquill\\Environment", "user/software/vorquill/environment"},
        {KEY_ROOT_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\My Svc\\Parameters",
         "machine/system/currentcontrolset/services/my svc/parameters"},
        {KEY_ROOT_USER, "a/B", "user/a/b"},
        {KEY_ROOT_USER, "a\\..\\b", nullptr},
        {KEY_ROOT_USER, "a\\\\b", nullptr},
        {KEY_ROOT_USER, "..", nullptr},
    };
    for (const Case& c : cases) {
        RegistryKey k;
        k.root = c.root;
        k.path.AssignCStr(c.path);
        StrBuf out;
        bool ok = KeyStore::KeyDir(k, &out);
        EXPECT_EQ(c.dir != nullptr, ok) << c.path;
        if (c.dir && ok) {
            EXPECT_EQ(dir.Sub(c.dir), S(out)) << c.path;
        }
    }
}

TEST_F(KeyStoreTest, ValuesRoundTripWhateverTheirBytes) {
    // These hold bytes that a file of lines could confuse with its own layout. The last needs its
    // length of 9 (4 + 1 + 4), since a plain C string would end at the zero byte as "zero".
    const std::string values[] = {
        "plain", "", "tab\there", "two\nlines\r\n", "back\\slash\\", std::string("zero\0byte", 9)};
    for (const std::string& v : values) {
        ASSERT_EQ(0, KeyStore::SetValue(key, "VQPORT", StrPtr(v.data(), v.size()), false));
        // Starts as true so that the check below proves the stored flag was read, not just left at
        // its initial value.
        bool prot = true;
        EXPECT_EQ(v, Get("VQPORT", &prot));
        EXPECT_FALSE(prot);
    }
    std::string file = dir.Sub("user/software/vorquill/environment/values");
    // The values file and its directory are open to their owner only, even for values that are not
    // protected.
    EXPECT_EQ(0600u, ConfigTestDir::Mode(file));
    EXPECT_EQ(0700u, ConfigTestDir::Mode(dir.Sub("user/software/vorquill/environment")));
}

TEST_F(KeyStoreTest, NamesCompareWithoutCaseAndSetReplacesDeleteRemoves) {
    ASSERT_EQ(0, KeyStore::SetValue(key, "VQUser", "a", false));
    ASSERT_EQ(0, KeyStore::SetValue(key, "VQPORT", "1666", false));
    ASSERT_EQ(0, KeyStore::SetValue(key, "vquser", "b", false));
    // "vquser" replaced the entry stored as "VQUser", and a single delete below removes it; a
    // second entry under the other spelling would show up there.
    EXPECT_EQ("b", Get("VQUSER"));
    EXPECT_EQ("1666", Get("vqport"));
    ASSERT_EQ(0, KeyStore::DeleteValue(key, "VQUSER"));
    EXPECT_EQ("<none>", Get("VQUSER"));
    EXPECT_EQ("1666", Get("VQPORT"));
    // Deleting a name that is not there counts as success, so callers need not check first.
    EXPECT_EQ(0, KeyStore::DeleteValue(key, "VQNOSUCH"));
}

TEST_F(KeyStoreTest, AMissingKeyReadsAsUnsetAndIsNotCreatedByReading) {
    EXPECT_EQ("<none>", Get("VQPORT"));
    EXPECT_FALSE(ConfigTestDir::Exists(dir.Sub("user")));
    // Only an explicit create, or a write, makes the directories.
    EXPECT_EQ(0, KeyStore::CreateKey(key));
    EXPECT_TRUE(ConfigTestDir::Exists(dir.Sub("user/software/vorquill/environment")));
}

// The store keeps the flag beside the text and does no sealing of its own: what is passed in comes
// back unchanged, and sealing is left to DataProtect.
TEST_F(KeyStoreTest, ProtectedValuesKeepTheirKind) {
    ASSERT_EQ(0, KeyStore::SetValue(key, "VQPASSWD", "sealed-text", true));
    bool prot = false;
    EXPECT_EQ("sealed-text", Get("VQPASSWD", &prot));
    EXPECT_TRUE(prot);
}

TEST_F(KeyStoreTest, ProtectSealsUnderAPrivatePerUserKey) {
    StrBuf sealed, clear;
    ASSERT_EQ(0, DataProtect::Protect("VQPASSWD", "s3cret pass", &sealed));
    EXPECT_EQ(std::string::npos, S(sealed).find("s3cret"));
    // The key file lies next to the user root, named after it with ".key" added, and is readable
    // by its owner only.
    EXPECT_EQ(0600u, ConfigTestDir::Mode(dir.Sub("user.key")));
    ASSERT_TRUE(DataProtect::Unprotect("VQPASSWD", sealed, &clear));
    EXPECT_EQ("s3cret pass", S(clear));

    // A second sealing of the same text differs (fresh nonce), both open.
    StrBuf again;
    // Sealed under the lower-case name but opened under the upper-case one: the name is tied to
    // the sealed text without regard to case.
    ASSERT_EQ(0, DataProtect::Protect("vqpasswd", "s3cret pass", &again));
    EXPECT_NE(S(sealed), S(again));
    ASSERT_TRUE(DataProtect::Unprotect("VQPASSWD", again, &clear));

    // Another name, a changed byte, a cut text or a shared key file open nothing.
    EXPECT_FALSE(DataProtect::Unprotect("VQUSER", sealed, &clear));
    std::string bad = S(sealed);
    // Always a real change: '0' becomes '1' and anything else becomes '0'.
    bad[30] = bad[30] == '0' ? '1' : '0';
    EXPECT_FALSE(DataProtect::Unprotect("VQPASSWD", StrPtr(bad.data(), bad.size()), &clear));
    EXPECT_FALSE(DataProtect::Unprotect("VQPASSWD", StrPtr(sealed.Text(), 20), &clear));
    EXPECT_FALSE(DataProtect::Unprotect("VQPASSWD",
                                        "not hex at all, not at all!!"
                                        "not hex at all, not at all!!",
                                        &clear));
    // Once group and others can read the key file, it is refused, and the sealed text that opened
    // above no longer does.
    chmod(dir.Sub("user.key").c_str(), 0644);
    EXPECT_FALSE(DataProtect::Unprotect("VQPASSWD", sealed, &clear));
}
