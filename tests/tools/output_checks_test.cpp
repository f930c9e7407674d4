/*
 * Checks on a real folder tree with symbolic links whether two names lead to one file, and whether
 * a run's input, output and preview may be used together. The fixture builds the tree in a fresh
 * temporary folder for each test and removes it afterwards. Names in the tables are relative to
 * that folder, and P makes them absolute before they reach the code under test.
 */
#include "lumisect/output_checks.h"

#include "host/errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace lumisect::host {
namespace {

namespace fs = std::filesystem;

// in.mkv beside sub/ and alias -> . ; elsewhere/in.mkv, a different file of
// the same name, below which jump -> elsewhere/deep leads; gone -> made.mkv
// (a link to nothing).
class SameFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lumisect-same-XXXXXX";
        // mkdtemp writes the new name over the X's, so pattern must be a writable array and holds
        // the folder's name afterwards.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        // Made canonical because ResolvedPath's answers are compared with P's strings as text; a
        // link on the way to the folder would make them differ.
        m_dir = fs::canonical(pattern);
        fs::create_directories(m_dir / "sub");
        fs::create_directories(m_dir / "elsewhere" / "deep");
        std::ofstream(m_dir / "in.mkv") << "input";
        std::ofstream(m_dir / "elsewhere" / "in.mkv") << "another";
        fs::create_directory_symlink(".", m_dir / "alias");
        fs::create_directory_symlink("elsewhere/deep", m_dir / "jump");
        fs::create_symlink("made.mkv", m_dir / "gone");
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string P(const std::string& rel) const { return (m_dir / rel).string(); }

    fs::path m_dir;
};

TEST_F(SameFileTest, NamesThatLeadToOneFileAreOneWhetherOrNotItExists) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } const cases[] = {
        {"in.mkv", "alias/in.mkv", true},
        {"in.mkv", "sub/../in.mkv", true},
        {"in.mkv", "alias/sub/../alias/in.mkv", true},
        // The folder resolves before ".." climbs out of it: another in.mkv.
        {"in.mkv", "jump/../in.mkv", false},
        {"elsewhere/in.mkv", "jump/../in.mkv", true},
        // Files that are not there yet: only their paths can tell.
        {"new.mkv", "alias/new.mkv", true},
        {"new.mkv", "sub/../new.mkv", true},
        {"new.mkv", "sub/new.mkv", false},
        {"gone", "made.mkv", true},
        {"gone", "alias/made.mkv", true},
        {"gone", "in.mkv", false},
        {"missing/new.mkv", "missing/../new.mkv", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        // Asked in both orders, as the answer must not depend on which name comes first.
        EXPECT_EQ(SameFile(P(c.a), P(c.b)), c.same);
        EXPECT_EQ(SameFile(P(c.b), P(c.a)), c.same);
    }
    EXPECT_FALSE(SameFile("-", "-"));
    EXPECT_FALSE(SameFile("", ""));
    EXPECT_EQ(ResolvedPath(P("jump/../x.mkv")), P("elsewhere/x.mkv"));
    // The file itself may be absent, as in the line before, but its folder must exist; otherwise
    // the result is empty.
    EXPECT_EQ(ResolvedPath(P("missing/x.mkv")), "");
}

TEST_F(SameFileTest, RunsWhoseFilesCollideAreRefusedAsUsageErrors) {
    struct Case {
        const char* output;
        const char* preview;
        const char* says;
    } const cases[] = {
        {"alias/in.mkv", "", "the output and the input are the same file"},
        {"out.mkv", "sub/../in.mkv", "the preview and the input are the same file"},
        {"new.mkv", "alias/new.mkv", "the preview and the output are the same file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        Command command;
        command.input = P("in.mkv");
        command.output = P(c.output);
        // P of an empty name would give the folder itself, so a row without a preview passes the
        // empty name on as it is.
        command.preview = *c.preview ? P(c.preview) : "";
        try {
            CheckRunFiles(command);
            ADD_FAILURE() << "not refused";
        } catch (const ToolError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.says));
            EXPECT_EQ(e.ExitCode(), kExitUsage);
        }
    }
    Command fine;
    fine.input = P("in.mkv");
    // Leads to elsewhere/in.mkv, a different file with the input's name, so the run is allowed.
    fine.output = P("jump/../in.mkv");
    fine.preview = P("sub/in.png");
    EXPECT_NO_THROW(CheckRunFiles(fine));
    fine.output = P("sub");
    EXPECT_THROW(CheckRunFiles(fine), ToolError); // a directory
}

} // namespace
} // namespace lumisect::host
