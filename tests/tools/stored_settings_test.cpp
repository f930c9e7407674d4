// The stored settings when another process changes them while the tool runs:
// a run that does not save leaves what was stored just before it ended.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class StoredSettingsDuringARun : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lumisect-settings-race-XXXXXX";
        m_dir = ::mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    // Runs `script` with bash in the test's folder and store; its standard
    // output, or a failure with both streams.
    std::string Bash(const std::string& script) {
        const fs::path file = m_dir / "script.sh", out = m_dir / "out.txt";
        std::ofstream(file) << "set -e\ncd " << Quote(m_dir.string())
                            << "\nexport LUMISECT_REGISTRY="
                            << Quote((m_dir / "store.reg").string())
                            << "\ntool=" << Quote(LUMISECT_TOOL_PATH) << "\n"
                            << script;
        const int raw = std::system(
            ("bash " + Quote(file.string()) + " >" + Quote(out.string()) + " 2>&1").c_str());
        std::ifstream in(out);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << text;
        return text;
    }

    fs::path m_dir;
};

// The run reads raw frames from a pipe: after its first frame has come out,
// `settings` stores 50/50 from another process; then the input ends.
TEST_P(StoredSettingsDuringARun, TheChangeOutlivesTheRun) {
    const std::string run = GetParam();
    const std::string out = Bash(R"(
"$tool" settings --scale 20 --intensity 30 >/dev/null
head -c 512 /dev/zero >frames
mkfifo in.fifo
"$tool" --raw 16x8 )" + run + R"( in.fifo - >out.yuy2 &
exec 3>in.fifo
head -c 256 frames >&3
for _ in $(seq 400); do
    [[ $(stat -c %s out.yuy2) -ge 256 ]] && break
    sleep 0.05
done
[[ $(stat -c %s out.yuy2) -ge 256 ]] || { echo "the run gave no frame"; exit 1; }
"$tool" settings --scale 50 --intensity 50 >/dev/null
head -c 256 frames >&3
exec 3>&-
wait $!
"$tool" settings
)");
    EXPECT_EQ(out, "Scale 50\nIntensity 50\n");
}

INSTANTIATE_TEST_SUITE_P(Runs, StoredSettingsDuringARun,
                         ::testing::Values("", "--scale 70", "--scale 70 --intensity 10",
                                           "--bypass"));

} // namespace
