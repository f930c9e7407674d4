// Fault tests of the native settings store: writers killed at random moments,
// a folder the process may not write, a full disk and a file that does not
// parse. In every case the file must hold a whole registry (the old or the
// new content, and everything written through one key before it was closed
// in one or the other), nothing already stored may be lost, and an effect
// object must go on working, on the stored values where they can be read and
// on its defaults where they cannot.
#include "platform/posix/registry_store.h"
#include "platform/posix/registry_text.h"
#include "platform/registry.h"
#include "support/test_effect.h"
#include "support/video_type.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace lumisect {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRoot = "Software\\LumisectFaults";
constexpr const char* kEffectKey = "Software\\LumisectFaults\\Lumisect";
constexpr const char* kWriterKey = "Software\\LumisectFaults\\Writer";
constexpr int kValues = 40;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

registry::Path Split(const std::string& path) {
    registry::Path out;
    std::size_t from = 0;
    for (std::size_t cut; (cut = path.find('\\', from)) != std::string::npos; from = cut + 1)
        out.push_back(path.substr(from, cut - from));
    out.push_back(path.substr(from));
    return out;
}

void PutDword(registry::Model& model, const char* key, const std::string& name, DWORD v) {
    const BYTE bytes[4] = {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
    model.Create(registry::Hive::CurrentUser, Split(key), nullptr)
        .SetValue(name, REG_DWORD, bytes, 4);
}

// The DWORD value `name` of `key` in a parsed file, or -1.
long long DwordIn(registry::Model& model, const char* key, const std::string& name) {
    const registry::Key* k = model.Find(registry::Hive::CurrentUser, Split(key));
    const registry::Value* v = k ? k->FindValue(name) : nullptr;
    if (!v || v->type != REG_DWORD || v->data.size() != 4)
        return -1;
    return DWORD{v->data[0]} | DWORD{v->data[1]} << 8 | DWORD{v->data[2]} << 16 |
           DWORD{v->data[3]} << 24;
}

// Runs `body` in a child process; its result is the child's exit status (0
// when every check in it held).
int InChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What an effect object made in this process sees and does: 0 when it loads
// `scale` and `intensity`, takes a picture and posterizes a frame; other
// numbers say which step went wrong. The object is then given new values and
// released, which stores them if the store lets it.
int EffectWorks(LONG scale, LONG intensity) {
    auto effect = testing::MakeEffect(false);
    if (effect->m_scale != scale || effect->m_intensity != intensity)
        return 10;
    testing::VideoType type({.width = 16, .height = 2});
    if (effect->SetInputType(0, type.get(), 0) != S_OK ||
        effect->SetOutputType(0, type.get(), 0) != S_OK)
        return 11;
    std::vector<BYTE> frame(16 * 2 * 2, 0xFF);
    if (effect->Process(static_cast<ULONG>(frame.size()), frame.data(), 0, 0) != S_OK)
        return 12;
    // Intensity 100 keeps only the top bit of each luma byte.
    if (intensity == 100 && scale == 100 && (frame[0] != 0x80 || frame[1] != 0xFF))
        return 13;
    effect->put_scale(7);
    effect->put_Intensity(8);
    effect->SaveSettings();
    return 0;
}

class StoreFaults : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "lumisect-faults-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_file = m_dir / "registry.reg";
        setenv("LUMISECT_REGISTRY", m_file.c_str(), 1);
        setenv("__@@0C025CFF_37A9_4908_9323_15FA0E0D5E06_4", kRoot, 1);
        setenv("LUMISECT_WINDOWS_VERSION", "2.10.0", 1);
    }
    void TearDown() override {
        chmod(m_dir.c_str(), 0700);
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // A store holding Scale 40, Intensity 26 and a few values of another key.
    std::string StoredSettings() {
        registry::Model model;
        PutDword(model, kEffectKey, "Scale", 40);
        PutDword(model, kEffectKey, "Intensity", 26);
        for (int i = 0; i < 5; ++i)
            PutDword(model, kWriterKey, "keep" + std::to_string(i), 1000 + i);
        const std::string text = registry::FormatRegistryText(model);
        WriteFile(m_file, text);
        return text;
    }

    fs::path m_dir;
    fs::path m_file;
};

int Trials() {
    const char* n = std::getenv("LUMISECT_FAULT_TRIALS");
    return n ? std::atoi(n) : 200;
}

// A writer sets v0, v1, ... to the next generation through one key, closes
// it, and starts again, until it is killed at a random moment. The writes
// made through one key are committed together when it is closed, so the file
// must parse and hold every value at one generation, never some at the new
// one and the rest at the old.
TEST_F(StoreFaults, KilledWritersLeaveOldOrNewValues) {
    std::mt19937 rng(20261223);
    registry::Model start;
    for (int i = 0; i < kValues; ++i)
        PutDword(start, kWriterKey, "v" + std::to_string(i), 0);
    WriteFile(m_file, registry::FormatRegistryText(start));

    long long generation = 0;
    int cutShort = 0, torn = 0;
    const int trials = Trials();
    for (int trial = 0; trial < trials; ++trial) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (DWORD next = static_cast<DWORD>(generation) + 1;; ++next) {
                HKEY key = nullptr;
                if (RegCreateKeyExA(HKEY_CURRENT_USER, kWriterKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr) != ERROR_SUCCESS)
                    _exit(1);
                for (int i = 0; i < kValues; ++i)
                    RegSetValueExA(key, ("v" + std::to_string(i)).c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&next), 4);
                RegCloseKey(key);
            }
        }
        usleep(std::uniform_int_distribution<int>(0, 12000)(rng));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        cutShort += WIFSIGNALED(status) ? 1 : 0;

        registry::Model model;
        std::string error;
        ASSERT_TRUE(registry::ParseRegistryText(ReadFile(m_file), model, &error))
            << "trial " << trial << ": " << error;
        const long long now = DwordIn(model, kWriterKey, "v0");
        bool whole = now >= generation;
        for (int i = 1; i < kValues; ++i)
            whole = whole && DwordIn(model, kWriterKey, "v" + std::to_string(i)) == now;
        torn += whole ? 0 : 1;
        EXPECT_TRUE(whole) << "trial " << trial << ": v0 is " << now << " after " << generation;
        generation = now;
    }
    std::printf("%d trials: %d writers killed, %d files torn between two generations, "
                "%lld generations stored\n",
                trials, cutShort, torn, generation);
    // The kills must have hit writers at work, and the writers must have got
    // somewhere.
    EXPECT_EQ(cutShort, trials);
    EXPECT_GT(generation, 0) << "no writer ever finished a round";

    // A killed writer cannot remove its temporary file; the next change
    // clears what such writers left, so the folder does not fill up.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kWriterKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(key, "after", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    for (const auto& entry : fs::directory_iterator(m_dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "registry.reg" || name == "registry.reg.lock") << name;
    }
}

// An effect object released while a killer waits: each object stores a new
// pair (Scale and Intensity together), and the next object must load the
// old pair or the new one, never the new Scale with the old Intensity.
TEST_F(StoreFaults, EffectKilledWhileStoringKeepsAWholePair) {
    StoredSettings(); // 40 and 26
    constexpr LONG kOther[2] = {60, 70};
    std::mt19937 rng(7);
    int savedNew = 0, torn = 0;
    const int trials = Trials() / 2;
    for (int trial = 0; trial < trials; ++trial) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (;;) {
                auto effect = testing::MakeEffect(false);
                const bool first = effect->m_scale == 40;
                effect->put_scale(first ? kOther[0] : 40);
                effect->put_Intensity(first ? kOther[1] : 26);
                effect->SaveSettings();
            }
        }
        usleep(std::uniform_int_distribution<int>(0, 20000)(rng));
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        registry::Model model;
        ASSERT_TRUE(registry::ParseRegistryText(ReadFile(m_file), model)) << "trial " << trial;
        const long long scale = DwordIn(model, kEffectKey, "Scale");
        const long long intensity = DwordIn(model, kEffectKey, "Intensity");
        const bool old = scale == 40 && intensity == 26;
        const bool fresh = scale == kOther[0] && intensity == kOther[1];
        EXPECT_TRUE(old || fresh) << "trial " << trial << ": Scale " << scale << ", Intensity "
                                  << intensity;
        torn += old || fresh ? 0 : 1;
        savedNew += fresh ? 1 : 0;
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(DwordIn(model, kWriterKey, "keep" + std::to_string(i)), 1000 + i);
    }
    std::printf("%d trials: %d torn pairs, %d with the new pair\n", trials, torn, savedNew);
    EXPECT_GT(savedNew, 0) << "no killed effect ever stored its new pair";
}

// The child may not write the folder: as root that takes giving up root.
bool LoseWriteAccess(const fs::path& dir) {
    if (chmod(dir.c_str(), 0555) != 0)
        return false;
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
        return false;
    return access(dir.c_str(), W_OK) != 0;
}

TEST_F(StoreFaults, ReadOnlyFolderLoadsStoredValuesAndLosesNothing) {
    const std::string before = StoredSettings();
    chmod(m_file.c_str(), 0644);
    EXPECT_EQ(InChild([&] { return LoseWriteAccess(m_dir) ? EffectWorks(40, 26) : 99; }), 0);
    EXPECT_EQ(ReadFile(m_file), before);
}

TEST_F(StoreFaults, ReadOnlyFolderWithoutStoreGivesDefaults) {
    EXPECT_EQ(InChild([&] { return LoseWriteAccess(m_dir) ? EffectWorks(100, 100) : 99; }), 0);
    EXPECT_FALSE(fs::exists(m_file));
}

// Nothing half-written is left beside the store.
void ExpectOnlyTheStoreIn(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "registry.reg" || name == "registry.reg.lock" || name == "filler")
            << name;
    }
}

// 0 when the store's write problem names `file` and `cause`.
int NamesTheCause(const fs::path& file, const std::string& cause) {
    const std::string problem = registry::StoreWriteProblem();
    if (problem == file.string() + " cannot be written (" + cause + ") and was left unchanged")
        return 0;
    std::fprintf(stderr, "the store's problem: %s\n", problem.c_str());
    return 20;
}

// A full disk, as a file size limit: the child may write no file beyond a
// few bytes, so the new content cannot be written; the old file must stay
// whole, and the store must say what stopped it.
TEST_F(StoreFaults, FullDiskKeepsTheOldFile) {
    const std::string before = StoredSettings();
    EXPECT_EQ(InChild([&] {
                  signal(SIGXFSZ, SIG_IGN);
                  const rlimit limit{64, 64};
                  if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                      return 99;
                  const int works = EffectWorks(40, 26);
                  return works != 0 ? works : NamesTheCause(m_file, "File too large");
              }),
              0);
    EXPECT_EQ(ReadFile(m_file), before);
    ExpectOnlyTheStoreIn(m_dir);
}

// A file system with no space left, where the child may mount one of its own
// (a small memory file system, filled up).
TEST_F(StoreFaults, FullFileSystemKeepsTheOldFileAndSaysSo) {
    const fs::path mount = m_dir / "full";
    fs::create_directory(mount);
    const fs::path file = mount / "registry.reg";
    const std::string before = StoredSettings();
    const int result = InChild([&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("lumisect-full", mount.c_str(), "tmpfs", 0, "size=64k") != 0)
            return 77;
        WriteFile(file, before);
        // Fill what is left, a block at a time, until the file system refuses.
        std::FILE* filler = std::fopen((mount / "filler").c_str(), "wb");
        const std::string block(512, 'x');
        while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
               std::fflush(filler) == 0) {
        }
        if (filler)
            std::fclose(filler);
        setenv("LUMISECT_REGISTRY", file.c_str(), 1);
        const int works = EffectWorks(40, 26);
        if (works != 0)
            return works;
        if (ReadFile(file) != before)
            return 21;
        ExpectOnlyTheStoreIn(mount);
        if (::testing::Test::HasFailure())
            return 22;
        return NamesTheCause(file, "No space left on device");
    });
    if (result == 77)
        GTEST_SKIP() << "this process may not mount a file system of its own";
    EXPECT_EQ(result, 0);
}

TEST_F(StoreFaults, UnparsableFileStaysAsItWas) {
    const std::string cases[] = {
        "not a registry\n",
        std::string("\x00\xFF\xFE junk", 8),
        "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software]\n\"a\"=hex:01,\\\n",
        "Windows Registry Editor Version 5.00\n\n[HKEY_NOWHERE\\Software]\n",
        "Windows Registry Editor Version "
        "5.00\n\n[HKEY_CURRENT_USER\\Software\\LumisectFaults\\Lumisect]\n"
        "\"Scale\"=dword:0000002\n\"Intensity\"=dword:zz\n",
    };
    for (const std::string& text : cases) {
        WriteFile(m_file, text);
        EXPECT_EQ(InChild([] { return EffectWorks(100, 100); }), 0) << text;
        EXPECT_EQ(ReadFile(m_file), text);
    }
}

} // namespace
} // namespace lumisect
