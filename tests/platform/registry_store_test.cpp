// The registry calls as the module uses them. The same cases run against the
// real registry under Wine and against the native store; the native store's
// file, its locking and its refusal to touch a file it cannot read follow.
#include "platform/registry.h"
#include "support/registry_helpers.h"
#include "support/test_environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#if !defined(_WIN32)
#include "platform/posix/registry_store.h"
#include "platform/posix/registry_text.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace lumisect {
namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        path = testing::TestProductRoot() + "\\Store\\" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        testing::DeleteKeyTree(HKEY_CURRENT_USER, path);
    }
    void TearDown() override { testing::DeleteKeyTree(HKEY_CURRENT_USER, path); }

    HKEY Create(const std::string& sub, REGSAM access = KEY_ALL_ACCESS,
                DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (path + sub).c_str(), 0, nullptr, 0, access,
                                  nullptr, &key, disposition),
                  ERROR_SUCCESS);
        return key;
    }

    std::string path;
};

TEST_F(RegistryTest, KeysOpenWithoutRegardToCaseAndReportCreation) {
    DWORD disposition = 0;
    HKEY key = Create("\\Mixed\\Case", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(key);
    key = Create("\\MIXED\\case", KEY_ALL_ACCESS, &disposition);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    RegCloseKey(key);

    HKEY parent = nullptr, child = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &parent), ERROR_SUCCESS);
    EXPECT_EQ(RegOpenKeyExA(parent, "mixed\\CASE", 0, KEY_READ, &child), ERROR_SUCCESS);
    RegCloseKey(child);
    char name[16];
    DWORD length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(parent, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_STREQ(name, "Mixed") << "the case it was created with";
    EXPECT_EQ(length, 5u);
    length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(parent, 1, name, &length, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
    HKEY missing = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(RegOpenKeyExA(parent, "Absent", 0, KEY_READ, &missing),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(missing, nullptr);
    RegCloseKey(parent);
}

TEST_F(RegistryTest, ValuesByNameTypeAndSize) {
    HKEY key = Create("");
    const BYTE text[] = "text";
    const DWORD number = 0x1e;
    ASSERT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, text, sizeof text), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), 4),
              ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "NAME", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(size, sizeof text);
    BYTE small[3];
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, small, &size),
              static_cast<LSTATUS>(ERROR_MORE_DATA));
    EXPECT_EQ(size, sizeof text) << "the size it needs";
    DWORD back = 0;
    size = sizeof back;
    EXPECT_EQ(RegQueryValueExA(key, "", nullptr, &type, reinterpret_cast<BYTE*>(&back), &size),
              ERROR_SUCCESS)
        << "the default value";
    EXPECT_EQ(back, number);
    EXPECT_EQ(RegQueryValueExA(key, "Absent", nullptr, &type, nullptr, &size),
              static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));

    // Enumeration sees both, then ends.
    int seen = 0;
    for (DWORD i = 0;; ++i) {
        char name[32];
        DWORD nameLength = sizeof name;
        BYTE data[32];
        DWORD dataLength = sizeof data;
        const LSTATUS s =
            RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &dataLength);
        if (s == ERROR_NO_MORE_ITEMS)
            break;
        ASSERT_EQ(s, ERROR_SUCCESS);
        ++seen;
    }
    EXPECT_EQ(seen, 2);
    char tiny[2];
    DWORD tinyLength = sizeof tiny;
    DWORD index = 0;
    for (; index < 2; ++index) {
        char name[32];
        DWORD nameLength = sizeof name;
        RegEnumValueA(key, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
        if (std::string(name) == "Name")
            break;
    }
    EXPECT_EQ(RegEnumValueA(key, index, tiny, &tinyLength, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_MORE_DATA));

    EXPECT_EQ(RegDeleteValueA(key, "name"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(key, "name"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
    RegCloseKey(key);
}

TEST_F(RegistryTest, AccessRightsOfTheHandleAreChecked) {
    RegCloseKey(Create("\\Sub"));
    HKEY reader = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &reader), ERROR_SUCCESS);
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(reader, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
#if !defined(_WIN32)
    // Wine lets a reading handle create subkeys; the native store does not.
    HKEY created = nullptr;
    EXPECT_EQ(
        RegCreateKeyExA(reader, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr),
        static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(testing::KeyExists(HKEY_CURRENT_USER, path + "\\New"));
#endif
    RegCloseKey(reader);

    HKEY valuesOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, &valuesOnly),
              ERROR_SUCCESS);
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExA(valuesOnly, "v", nullptr, nullptr, nullptr, &size),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    char name[8];
    DWORD length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(valuesOnly, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
    RegCloseKey(valuesOnly);
}

TEST_F(RegistryTest, DeletingKeys) {
    RegCloseKey(Create("\\A\\B"));
    testing::PutDword(HKEY_CURRENT_USER, path + "\\A\\B", "v", 1);
    EXPECT_NE(RegDeleteKeyA(HKEY_CURRENT_USER, (path + "\\A").c_str()), ERROR_SUCCESS)
        << "a key with subkeys stays";
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, (path + "\\a\\b").c_str()), ERROR_SUCCESS);
    EXPECT_FALSE(testing::KeyExists(HKEY_CURRENT_USER, path + "\\A\\B"));
    RegCloseKey(Create("\\A\\C\\D"));
    EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, (path + "\\A").c_str()), ERROR_SUCCESS);
    EXPECT_FALSE(testing::KeyExists(HKEY_CURRENT_USER, path + "\\A"));
    EXPECT_TRUE(testing::KeyExists(HKEY_CURRENT_USER, path));
}

#if !defined(_WIN32)
std::string StoreFile() {
    return registry::StoreFilePath();
}

std::string ReadFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

TEST_F(RegistryTest, ChangesLandInTheFileAsAnExport) {
    EXPECT_EQ(StoreFile(), testing::GetEnv("LUMISECT_REGISTRY"));
    testing::PutDword(HKEY_CURRENT_USER, path, "Scale", 30);
    testing::PutValue(HKEY_CURRENT_USER, path, "Text", REG_SZ, {'h', 'i', 0});
    const std::string text = ReadFile(StoreFile());
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    EXPECT_NE(
        text.find("[HKEY_CURRENT_USER\\" + path + "]\n\"Scale\"=dword:0000001e\n\"Text\"=\"hi\"\n"),
        std::string::npos)
        << text;

    // An edit of the file is what the next call sees.
    WriteFile(StoreFile(), "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\" + path +
                               "]\n\"Scale\"=dword:00000028\n");
    EXPECT_EQ(testing::GetDword(HKEY_CURRENT_USER, path, "Scale"), 40u);
    EXPECT_FALSE(testing::GetValue(HKEY_CURRENT_USER, path, "Text"));
}

TEST_F(RegistryTest, UnreadableFileIsNeverOverwritten) {
    const std::string garbage = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A]\n"
                                "\"broken\"=dword:xyz\n";
    WriteFile(StoreFile(), garbage);
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              static_cast<LSTATUS>(ERROR_BADDB));
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "A", 0, KEY_READ, &key),
              static_cast<LSTATUS>(ERROR_BADDB));
    EXPECT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, "A"), static_cast<LSTATUS>(ERROR_BADDB));
    EXPECT_EQ(ReadFile(StoreFile()), garbage);
    std::remove(StoreFile().c_str());
}

// A file exported by the registry editor in its default form stays in that
// form: the editor can still read it after the store has changed it.
TEST_F(RegistryTest, AnEditorsUtf16ExportIsChangedInItsOwnForm) {
    const std::string exported =
        ReadFile(std::string(LUMISECT_SOURCE_DIR) + "/tests/platform/data/editor-export-utf16.reg");
    ASSERT_EQ(exported.substr(0, 2), "\xFF\xFE") << "fixture missing";
    WriteFile(StoreFile(), exported);
    const std::string key = "Software\\Quorvane\\Tovrin5\\Lumisect";
    EXPECT_EQ(testing::GetDword(HKEY_CURRENT_USER, key, "Scale"), 0x37u);
    testing::PutDword(HKEY_CURRENT_USER, key, "Scale", 30);

    const std::string changed = ReadFile(StoreFile());
    registry::Model model;
    std::string error;
    registry::FileEncoding encoding = registry::FileEncoding::EightBit;
    ASSERT_TRUE(registry::ParseRegistryText(changed, model, &error, &encoding)) << error;
    EXPECT_EQ(encoding, registry::FileEncoding::Utf16Le);
    EXPECT_EQ(testing::GetDword(HKEY_CURRENT_USER, key, "Scale"), 30u);
    EXPECT_EQ(testing::GetDword(HKEY_CURRENT_USER, key, "Intensity"), 0x2cu);
    const auto notes = testing::GetValue(HKEY_CURRENT_USER, key + "\\Notes", "Z\xC3\xBCrich");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->data, (std::vector<BYTE>{'G', 'r', 0xC3, 0xBC, 0xC3, 0x9F, 'e', 0}));

    // A name with no UTF-16 spelling is refused and the file stays as it was.
    HKEY handle = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_ALL_ACCESS, &handle),
              ERROR_SUCCESS);
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(handle, "Caf\xE9", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one),
                             sizeof one),
              static_cast<LSTATUS>(ERROR_NO_UNICODE_TRANSLATION));
    RegCloseKey(handle);
    EXPECT_EQ(ReadFile(StoreFile()), changed);
    std::remove(StoreFile().c_str());

    // A new file takes the 8-bit form.
    testing::PutDword(HKEY_CURRENT_USER, key, "Scale", 30);
    EXPECT_EQ(ReadFile(StoreFile()).rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
    std::remove(StoreFile().c_str());
}

TEST_F(RegistryTest, StoreProblemNamesTheFileAndWhyNothingLanded) {
    EXPECT_EQ(registry::StoreProblem(), "") << "no file yet";
    testing::PutDword(HKEY_CURRENT_USER, path, "Scale", 30);
    EXPECT_EQ(registry::StoreProblem(), "") << "a good file";

    WriteFile(StoreFile(), std::string("\xFF\xFEW\0", 4));
    EXPECT_EQ(registry::StoreProblem(),
              StoreFile() +
                  " cannot be parsed (line 1: not a registry file) and was left unchanged");
    std::remove(StoreFile().c_str());

    {
        testing::ScopedEnv noFile("LUMISECT_REGISTRY", nullptr);
        testing::ScopedEnv noConfig("XDG_CONFIG_HOME", nullptr);
        testing::ScopedEnv noHome("HOME", nullptr);
        EXPECT_EQ(registry::StoreProblem(),
                  "no store file is named (neither LUMISECT_REGISTRY nor HOME is set)");
    }

    char pattern[] = "/tmp/lumisect-store-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    {
        testing::ScopedEnv file("LUMISECT_REGISTRY", (dir + "/sub").c_str());
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
        EXPECT_EQ(registry::StoreProblem().find(dir + "/sub cannot be read ("), 0u)
            << registry::StoreProblem();
        rmdir((dir + "/sub").c_str());
        // Permissions do not stop the superuser.
        if (geteuid() != 0) {
            ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
            EXPECT_EQ(registry::StoreProblem(), "the folder " + dir +
                                                    " cannot be written (Permission denied); " +
                                                    dir + "/sub was left unchanged");
            chmod(dir.c_str(), 0700);
        }
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

TEST_F(RegistryTest, DefaultPlaceIsTheUsersConfigFolder) {
    char pattern[] = "/tmp/lumisect-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    {
        testing::ScopedEnv noFile("LUMISECT_REGISTRY", nullptr);
        testing::ScopedEnv config("XDG_CONFIG_HOME", (dir + "/config").c_str());
        EXPECT_EQ(StoreFile(), dir + "/config/lumisect/registry.reg");
        testing::PutDword(HKEY_CURRENT_USER, "Software\\LumisectTest", "Here", 1);
        EXPECT_NE(ReadFile(dir + "/config/lumisect/registry.reg").find("\"Here\"=dword:00000001"),
                  std::string::npos);
        testing::ScopedEnv noConfig("XDG_CONFIG_HOME", nullptr);
        testing::ScopedEnv home("HOME", dir.c_str());
        EXPECT_EQ(StoreFile(), dir + "/.config/lumisect/registry.reg");
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Writes `count` values named "<prefix><i>", one call each.
void WriteMany(const std::string& path, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i)
        testing::PutDword(HKEY_CURRENT_USER, path, (prefix + std::to_string(i)).c_str(), i);
}

TEST_F(RegistryTest, ParallelWritersLoseNothing) {
    constexpr int kWriters = 6, kEach = 25;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            WriteMany(path, "w" + std::to_string(w) + "_", kEach);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int w = 0; w < kWriters; ++w)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(
                testing::GetDword(HKEY_CURRENT_USER, path,
                                  ("w" + std::to_string(w) + "_" + std::to_string(i)).c_str()),
                static_cast<DWORD>(i));
}

TEST_F(RegistryTest, WriterKilledAtAnyMomentLeavesOldOrNewContent) {
    std::mt19937 rng(12345);
    DWORD lastSeen = 0;
    for (int round = 0; round < 30; ++round) {
        // The child reports its first stored pair through the pipe. Odd
        // rounds kill it at a random moment from its start, even rounds at a
        // random moment after that first pair, so that a slow, loaded machine
        // still sees writers killed between writes.
        int firstWrite[2];
        ASSERT_EQ(pipe(firstWrite), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(firstWrite[0]);
            // Each round goes on counting from what the file holds; the blob
            // always carries the counter in every byte, so a torn write shows.
            DWORD n = testing::GetDword(HKEY_CURRENT_USER, path, "Counter").value_or(0);
            while (true) {
                ++n;
                testing::PutValue(HKEY_CURRENT_USER, path, "Blob", REG_BINARY,
                                  std::vector<BYTE>(4096, static_cast<BYTE>(n)));
                testing::PutDword(HKEY_CURRENT_USER, path, "Counter", n);
                if (firstWrite[1] >= 0) {
                    const char done = 1;
                    (void)!write(firstWrite[1], &done, 1);
                    close(firstWrite[1]);
                    firstWrite[1] = -1;
                }
            }
        }
        close(firstWrite[1]);
        if (round % 2 == 0) {
            char done = 0;
            EXPECT_EQ(read(firstWrite[0], &done, 1), 1) << "the writer stored nothing";
        }
        usleep(std::uniform_int_distribution<int>(0, 20000)(rng));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Open until the writer is gone, so that its report never meets a
        // closed pipe.
        close(firstWrite[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        registry::Model model;
        std::string error;
        ASSERT_TRUE(registry::ParseRegistryText(ReadFile(StoreFile()), model, &error)) << error;
        const auto counter = testing::GetDword(HKEY_CURRENT_USER, path, "Counter");
        const auto blob = testing::GetValue(HKEY_CURRENT_USER, path, "Blob");
        if (!counter)
            continue; // killed before its first write
        ASSERT_TRUE(blob);
        ASSERT_EQ(blob->data.size(), 4096u);
        EXPECT_EQ(blob->data, std::vector<BYTE>(4096, blob->data[0]));
        // The blob is written first, so it is the counter's or one ahead.
        const BYTE c = static_cast<BYTE>(*counter);
        EXPECT_TRUE(blob->data[0] == c || blob->data[0] == static_cast<BYTE>(c + 1));
        EXPECT_GE(*counter, lastSeen);
        lastSeen = *counter;
    }
    EXPECT_GT(lastSeen, 0u) << "no writer ever stored a value before it was killed";
}

bool FileHas(const std::string& text) {
    return ReadFile(StoreFile()).find(text) != std::string::npos;
}

void Set(HKEY key, const char* name, DWORD value) {
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4),
              ERROR_SUCCESS);
}

TEST_F(RegistryTest, WritesThroughAKeyLandTogetherWhenItIsClosedOrFlushed) {
    HKEY key = Create("");
    ASSERT_TRUE(FileHas("[HKEY_CURRENT_USER\\" + path + "]")) << "made through a root: at once";
    Set(key, "Scale", 30);
    Set(key, "Intensity", 40);
    EXPECT_EQ(testing::GetDword(HKEY_CURRENT_USER, path, "Scale"), 30u)
        << "another handle sees the write at once";
    EXPECT_FALSE(FileHas("\"Scale\"")) << "the file waits for the close";
    const std::uint64_t commits = registry::StoreCommits();
    EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    EXPECT_TRUE(FileHas("\"Scale\"=dword:0000001e\n\"Intensity\"=dword:00000028\n"));
    EXPECT_EQ(registry::StoreCommits(), commits + 1) << "both in one replacement";
    Set(key, "Scale", 30);
    EXPECT_EQ(RegFlushKey(key), ERROR_SUCCESS);
    EXPECT_EQ(registry::StoreCommits(), commits + 1) << "nothing changed, nothing written";

    // A key made through an open key, and what is deleted through it, wait
    // for the close as well.
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyExA(key, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    Set(sub, "Inner", 1);
    EXPECT_EQ(RegDeleteValueA(key, "Intensity"), ERROR_SUCCESS);
    EXPECT_TRUE(testing::KeyExists(HKEY_CURRENT_USER, path + "\\Sub"));
    EXPECT_FALSE(testing::GetValue(HKEY_CURRENT_USER, path, "Intensity"));
    EXPECT_FALSE(FileHas("Sub]"));
    EXPECT_EQ(RegCloseKey(sub), ERROR_SUCCESS);
    // The close of `sub` wrote what was made before its last write (the key
    // itself, through `key`), not the later deletion.
    EXPECT_TRUE(FileHas("Sub]\n\"Inner\"=dword:00000001\n"));
    EXPECT_TRUE(FileHas("\"Intensity\""));
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_FALSE(FileHas("\"Intensity\""));
    EXPECT_EQ(RegCloseKey(key), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));

    // Two keys writing one value: the file ends as the process saw it, in
    // whichever order the keys are closed.
    for (const bool firstClosesFirst : {true, false}) {
        HKEY first = Create(""), second = Create("");
        Set(first, "Order", 1);
        Set(second, "Order", 2);
        RegCloseKey(firstClosesFirst ? first : second);
        EXPECT_EQ(testing::GetDword(HKEY_CURRENT_USER, path, "Order"), 2u);
        RegCloseKey(firstClosesFirst ? second : first);
        EXPECT_TRUE(FileHas("\"Order\"=dword:00000002\n")) << firstClosesFirst;
        testing::PutDword(HKEY_CURRENT_USER, path, "Order", 0);
    }
}

// The test's key holding Scale 30 and Intensity 40, open.
HKEY OpenStoredPair(const std::string& path) {
    testing::PutDword(HKEY_CURRENT_USER, path, "Scale", 30);
    testing::PutDword(HKEY_CURRENT_USER, path, "Intensity", 40);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    return key;
}

// Another process's pair, Scale 60 and Intensity 70, replacing the file.
void AnotherWriter(const std::string& path) {
    WriteFile(StoreFile(), "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\" + path +
                               "]\n\"Scale\"=dword:0000003c\n\"Intensity\"=dword:00000046\n");
}

DWORD Query(HKEY key, const char* name) {
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    return value;
}

// A write is committed as made, even one that changed nothing when it was
// made: another process may have changed the file before the close, and the
// write is the later one. The pair a key writes lands whole.
TEST_F(RegistryTest, AWriteThatChangedNothingYetStillLandsAtTheClose) {
    HKEY key = OpenStoredPair(path);
    Set(key, "Scale", 50);
    Set(key, "Intensity", 40); // as stored
    AnotherWriter(path);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(testing::GetDword(HKEY_CURRENT_USER, path, "Scale"), 50u);
    EXPECT_EQ(testing::GetDword(HKEY_CURRENT_USER, path, "Intensity"), 40u) << "a torn pair";
}

// The values read through one open key come from one version of the file, as
// they are written in one, so a pair is read whole even while another
// process replaces it; a new key, or a commit of this process, reads anew.
TEST_F(RegistryTest, ReadsThroughOneKeyComeFromOneVersionOfTheFile) {
    HKEY key = OpenStoredPair(path);
    EXPECT_EQ(Query(key, "Scale"), 30u);
    AnotherWriter(path);
    EXPECT_EQ(Query(key, "Intensity"), 40u) << "the pair of the version the key first read";
    EXPECT_EQ(testing::GetDword(HKEY_CURRENT_USER, path, "Intensity"), 70u) << "a new key";
    testing::PutDword(HKEY_CURRENT_USER, path, "Other", 1); // a commit of this process
    EXPECT_EQ(Query(key, "Intensity"), 70u);
    RegCloseKey(key);
}

// What a process leaves when it ends with a key open: everything it wrote
// when it exits, nothing when it dies (a kill, or _exit), and never what it
// inherited from the process it was forked from.
TEST_F(RegistryTest, AnOpenKeyIsCommittedWhenTheProcessExitsNotWhenItDies) {
    HKEY inherited = Create("");
    Set(inherited, "Parent", 1);
    for (const bool exits : {true, false}) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            HKEY key = nullptr;
            RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &key);
            const DWORD one = 1;
            RegSetValueExA(key, exits ? "Exited" : "Died", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&one), 4);
            if (exits)
                std::exit(0);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_TRUE(FileHas("\"Exited\"=dword:00000001"));
    EXPECT_FALSE(FileHas("\"Died\""));
    EXPECT_FALSE(FileHas("\"Parent\"")) << "a child commits only its own writes";
    EXPECT_EQ(RegCloseKey(inherited), ERROR_SUCCESS);
    EXPECT_TRUE(FileHas("\"Parent\"=dword:00000001"));
}

// A commit the file cannot take (here a file size limit, as on a full disk)
// fails the close and is not kept in the process's view; the store's write
// problem then names the file and the cause.
TEST_F(RegistryTest, ACommitTheFileCannotTakeFailsTheCloseAndIsDropped) {
    testing::PutDword(HKEY_CURRENT_USER, path, "Scale", 30);
    const std::string before = ReadFile(StoreFile());
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{64, 64};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(99);
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_ALL_ACCESS, &key) != 0)
            _exit(1);
        const DWORD v = 55;
        if (RegSetValueExA(key, "Scale", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) != 0)
            _exit(2);
        if (testing::GetDword(HKEY_CURRENT_USER, path, "Scale") != 55u)
            _exit(3);
        if (RegCloseKey(key) != ERROR_REGISTRY_IO_FAILED)
            _exit(4);
        if (testing::GetDword(HKEY_CURRENT_USER, path, "Scale") != 30u)
            _exit(5);
        if (registry::StoreWriteProblem() !=
            StoreFile() + " cannot be written (File too large) and was left unchanged")
            _exit(6);
        _exit(registry::StoreProblem().empty() ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(StoreFile()), before);
    EXPECT_EQ(registry::StoreWriteProblem(), "") << "a folder that takes the file";
    // Neither the failed commit nor the trials leave a file behind.
    const std::filesystem::path file = StoreFile();
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
        EXPECT_NE(entry.path().filename().string().size(), file.filename().string().size() + 7)
            << entry.path();
}
#endif

} // namespace
} // namespace lumisect
