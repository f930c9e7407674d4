/*
 * Checks that frames pass through the video readers and writers unchanged and that output files
 * appear complete or not at all. Frames from Pattern() go out through a sink or WriteFile(), come
 * back through a source or ReadAll(), and are compared byte for byte. A TempDir holds the files,
 * and its listing also shows leftovers under temporary names. Sinks must be finished and pending
 * files committed before their output is read. Several tests flip PendingFile::s_noUnnamedFiles, a
 * process-wide switch that has to be back at false before the next test runs.
 */
#include "host/errors.h"
#include "lumisect/command_values.h"
#include "lumisect/pending_file.h"
#include "lumisect/preview.h"
#include "lumisect/video_io.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <png.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumisect::host {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        // A writable array, not a pointer to a literal, because mkdtemp() replaces the X
        // characters in place.
        char pattern[] = "/tmp/lumisect-tool-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    // Removes a symbolic link itself, not its target. Declare a TempDir before the sinks and
    // pending files that work in it, so that they are destroyed while the folder still exists.
    ~TempDir() { fs::remove_all(m_path); }
    // An empty name gives the folder's path with a trailing slash, which the long path test builds
    // on.
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }
    // Hidden names are listed too, so a forgotten ".x.partial-" file shows up. The order is
    // unspecified: sort the result before comparing more than one name.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(m_path))
            names.push_back(e.path().filename().string());
        return names;
    }

private:
    fs::path m_path;
};

constexpr std::int32_t kW = 16, kH = 8;
// Two bytes per pixel: 16 * 2 * 8 = 256 bytes.
constexpr std::size_t kFrame = kW * 2 * kH;

// Even bytes hold luma from 16 to 215, odd bytes a constant chroma of 128 + seed, so frames of
// different small seeds differ in every pixel. With seed 1, byte 2 is 16 + (14 + 13) % 200 = 43
// and byte 3 is 129. Seeds above 127 would overflow the chroma byte.
std::vector<std::uint8_t> Pattern(int seed) {
    std::vector<std::uint8_t> f(kFrame);
    for (std::size_t i = 0; i < kFrame; ++i)
        f[i] = static_cast<std::uint8_t>(i % 2 == 0 ? 16 + (i * 7 + seed * 13) % 200 : 128 + seed);
    return f;
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file can be opened at once by the code under test.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty, so a comparison with non-empty content also proves
// that the file exists.
std::vector<std::uint8_t> ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), {});
}

std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(RawSource, ReadsFramesWithTimesAndHonoursTheStart) {
    TempDir dir;
    const std::string path = dir / "in.yuy2";
    WriteFile(path, Concat({Pattern(0), Pattern(1), Pattern(2), Pattern(3)}));
    struct Case {
        double start;
        int first;
    };
    // At 25 frames per second a frame lasts 40 ms. 0.04 is exactly the start of frame 1, which is
    // kept; 0.05 falls inside frame 1, so reading begins at frame 2; 1.0 lies past the 160 ms of
    // the file, which leaves no frames but is no error.
    for (const Case c : {Case{0, 0}, Case{0.04, 1}, Case{0.05, 2}, Case{1.0, 4}}) {
        SCOPED_TRACE(c.start);
        auto src = OpenRawSource(path, ParseRawVideo("16x8@25"), c.start);
        EXPECT_EQ(src->Format().expectedFrames, 4 - c.first);
        std::vector<std::uint8_t> frame(kFrame);
        FrameTime t;
        for (int i = c.first; i < 4; ++i) {
            ASSERT_TRUE(src->Read(frame.data(), t));
            EXPECT_EQ(frame, Pattern(i));
            EXPECT_TRUE(t.valid);
            // Times count from the start of the file, not from the requested start, in units of
            // 100 ns: with start 0.05 the first frame read has 2 * 400000 = 800000.
            EXPECT_EQ(t.start, i * 400000);
            EXPECT_EQ(t.duration, 400000);
        }
        // A clean end is reported by returning false, in contrast to the truncated file below,
        // which throws.
        EXPECT_FALSE(src->Read(frame.data(), t));
    }
}

TEST(RawSource, ATruncatedFrameIsAnErrorNamingTheFrame) {
    TempDir dir;
    const std::string path = dir / "in.yuy2";
    const auto whole = Concat({Pattern(0), Pattern(1)});
    // 512 - 3 = 509 bytes: one whole frame of 256 and 253 bytes of the second.
    WriteFile(path, std::vector<std::uint8_t>(whole.begin(), whole.end() - 3));
    auto src = OpenRawSource(path, ParseRawVideo("16x8"), 0);
    std::vector<std::uint8_t> frame(kFrame);
    FrameTime t;
    ASSERT_TRUE(src->Read(frame.data(), t));
    try {
        src->Read(frame.data(), t);
        // FAIL() records the failure and returns from the test, so reaching it means that Read()
        // came back without throwing.
        FAIL() << "no error";
    } catch (const ToolError& e) {
        // The message counts frames from one: the second frame is "frame 2".
        EXPECT_THAT(e.what(), HasSubstr("ends inside frame 2"));
    }
}

TEST(RawSource, MissingFileIsAnError) {
    try {
        // The error has to come from opening, before any Read().
        OpenRawSource("/nonexistent/in.yuy2", ParseRawVideo("16x8"), 0);
        FAIL() << "no error";
    } catch (const ToolError& e) {
        EXPECT_THAT(e.what(), HasSubstr("cannot open /nonexistent/in.yuy2"));
        EXPECT_EQ(e.ExitCode(), kExitFailure);
    }
}

TEST(RawSink, WritesOnlyOnFinishAndLeavesNothingOtherwise) {
    TempDir dir;
    const std::string path = dir / "out.yuy2";
    // The sink writes in the background: frames stay put until the next call.
    const auto five = Pattern(5), six = Pattern(6);
    {
        // This sink is destroyed without Finish(), which must discard the frame already handed
        // over.
        auto sink = CreateRawSink(path, kFrame);
        sink->Write(five.data(), {});
        EXPECT_FALSE(fs::exists(path)); // still under its temporary name
    }
    EXPECT_TRUE(dir.Entries().empty());
    {
        auto sink = CreateRawSink(path, kFrame);
        sink->Write(five.data(), {});
        sink->Write(six.data(), {});
        // Finish() is what puts the file under its final name; the frames have to outlive it
        // because the sink may still be reading them until then.
        sink->Finish();
    }
    std::ifstream f(path, std::ios::binary);
    std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(got, Concat({Pattern(5), Pattern(6)}));
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.yuy2"});
}

// Through the default encoder and container and back: pictures unchanged,
// time stamps where they were, even with a gap.
TEST(MediaSinkAndSource, Ffv1MatroskaRoundTripKeepsPicturesAndTimes) {
    TempDir dir;
    const std::string path = dir / "clip.mkv";
    VideoFormat format;
    format.width = kW;
    format.height = kH;
    format.frameRate = {25, 1};
    format.timeBase = {1, 25};
    // The last frame starts at 200 ms instead of 120 ms, leaving two frame slots empty. Each start
    // is a multiple of 400000, one step of the 1/25 time base, so the times can be compared
    // exactly.
    const REFERENCE_TIME starts[] = {0, 400000, 800000, 2000000};
    {
        auto sink = CreateMediaSink(path, "ffv1", "", format);
        // The pattern is a temporary that dies with this statement, so this sink must be done with
        // the caller's bytes when Write() returns, unlike the raw sink.
        for (int i = 0; i < 4; ++i)
            sink->Write(Pattern(i).data(), {true, starts[i], 400000});
        sink->Finish();
    }
    auto src = OpenMediaSource(path, 0);
    EXPECT_EQ(src->Format().width, kW);
    EXPECT_EQ(src->Format().height, kH);
    std::vector<std::uint8_t> frame(kFrame);
    FrameTime t;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(src->Read(frame.data(), t));
        // Byte equality is a fair demand because FFV1 is lossless; another encoder would need a
        // tolerance here.
        EXPECT_EQ(frame, Pattern(i));
        EXPECT_EQ(t.start, starts[i]);
    }
    EXPECT_FALSE(src->Read(frame.data(), t));

    // Starting at 50 ms skips to the first frame that starts after it, at 80 ms.
    auto later = OpenMediaSource(path, 0.05);
    ASSERT_TRUE(later->Read(frame.data(), t));
    EXPECT_EQ(t.start, 800000);
    EXPECT_EQ(frame, Pattern(2));
}

TEST(MediaSink, UnknownEncoderOrContainerIsAUsageErrorAndLeavesNoFile) {
    TempDir dir;
    VideoFormat format;
    format.width = kW;
    format.height = kH;
    struct Case {
        const char* codec;
        const char* container;
        const char* message;
    };
    // The second case names an encoder that exists but is for audio, which gets its own message.
    // The third uses a valid video encoder so that the container name is what fails.
    for (const Case c : {Case{"no-such-codec", "", "unknown video encoder 'no-such-codec'"},
                         Case{"aac", "", "'aac' is an audio encoder"},
                         Case{"ffv1", "no-such-format", "unknown container format"}}) {
        SCOPED_TRACE(c.message);
        try {
            CreateMediaSink(dir / "x.mkv", c.codec, c.container, format);
            // Not FAIL(), which would return and skip the remaining cases.
            ADD_FAILURE() << "no error";
        } catch (const ToolError& e) {
            // A wrong name is the caller's mistake and has its own exit code, distinct from the
            // kExitFailure of a missing input file.
            EXPECT_EQ(e.ExitCode(), kExitUsage);
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
    EXPECT_TRUE(dir.Entries().empty());
}

TEST(MediaSource, UnreadableInputsAreErrors) {
    TempDir dir;
    WriteFile(dir / "junk.mkv", std::vector<std::uint8_t>(1000, 0x5A));
    struct Case {
        // Owns its text, since the paths below are temporary strings to which a plain pointer
        // would dangle.
        std::string path;
        const char* message;
    };
    for (const Case& c :
         {Case{dir / "missing.mkv", "cannot open"}, Case{dir / "junk.mkv", "cannot open"}}) {
        SCOPED_TRACE(c.path);
        try {
            OpenMediaSource(c.path, 0);
            ADD_FAILURE() << "no error";
        } catch (const ToolError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.message));
            EXPECT_THAT(e.what(), HasSubstr(c.path));
        }
    }
}

TEST(Preview, PngHoldsBeforeAndAfterSideBySide) {
    TempDir dir;
    const std::string path = dir / "p.png";
    // A mid-grey frame, and the same frame black.
    std::vector<std::uint8_t> grey(kFrame), black(kFrame);
    // In video range, luma 126 with neutral chroma 128 becomes (126 - 16) * 255 / 219, about 128
    // in RGB, and luma 16 becomes 0.
    for (std::size_t i = 0; i < kFrame; ++i) {
        grey[i] = i % 2 == 0 ? 126 : 128;
        black[i] = i % 2 == 0 ? 16 : 128;
    }
    Preview p(path, kW, kH);
    p.Capture(grey.data(), black.data());
    // The picture must be complete when Write() returns, since p is still alive while the file is
    // read below.
    p.Write();

    // libpng's simplified interface requires a zeroed structure with the version set before the
    // first call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
    // Must come after the begin call, which fills in the file's own format, and before
    // PNG_IMAGE_SIZE, which depends on it: 32 * 8 * 3 = 768 bytes.
    image.format = PNG_FORMAT_RGB;
    EXPECT_EQ(image.width, 2u * kW);
    EXPECT_EQ(image.height, static_cast<unsigned>(kH));
    std::vector<std::uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    // A row holds both pictures: 3 * 2 * 16 = 96 bytes.
    const std::size_t row = 3u * 2u * kW;
    for (std::size_t y = 0; y < kH; ++y) {
        // Samples the red value of pixel 2 in each half: byte 6 of the row on the left, byte 3 *
        // 18 = 54 on the right. The margins allow for rounding in the colour conversion.
        EXPECT_NEAR(rgb[y * row + 3 * 2], 128, 3); // left: grey
        EXPECT_LE(rgb[y * row + 3 * (kW + 2)], 2); // right: black
    }
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"p.png"});
}

// Each writer under a name planted in advance at the old predictable
// temporary name: a link there must not be followed, and the finished file
// gets a new file's ordinary permissions.
TEST(OutputFiles, TemporaryNamesAreNotFollowedAndFilesGetOrdinaryPermissions) {
    VideoFormat format;
    format.width = kW;
    format.height = kH;
    struct Case {
        const char* name;
        // A std::function lets the lambda that captures format share one table with those that
        // capture nothing.
        std::function<void(const std::string&)> write;
    };
    const Case cases[] = {
        {"out.yuy2",
         [](const std::string& path) {
             const auto frame = Pattern(1); // in use until Finish() returns
             auto sink = CreateRawSink(path, kFrame);
             sink->Write(frame.data(), {});
             sink->Finish();
         }},
        {"out.mkv",
         [&format](const std::string& path) {
             auto sink = CreateMediaSink(path, "ffv1", "", format);
             sink->Write(Pattern(1).data(), {true, 0, 400000});
             sink->Finish();
         }},
        {"out.png",
         [](const std::string& path) {
             Preview p(path, kW, kH);
             // Both patterns are gone after this statement, so Capture() has to keep what Write()
             // needs.
             p.Capture(Pattern(1).data(), Pattern(2).data());
             p.Write();
         }},
    };
    // With this mask an ordinary new file gets 0666 & ~027 = 0640, the permissions expected below.
    // The mask belongs to the whole process and is restored after the loop; the checks inside are
    // EXPECTs so that a failed one does not skip that.
    const mode_t old = ::umask(027);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFile(dir / "victim", {1, 2, 3});
        // The planted name has the form ".out.mkv.partial-" plus this process's number, and points
        // at a file whose content would change if a writer opened the link.
        fs::create_symlink(dir / "victim", dir / ("." + std::string(c.name) + ".partial-" +
                                                  std::to_string(::getpid())));
        c.write(dir / c.name);
        EXPECT_EQ(ReadAll(dir / "victim"), (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_GT(fs::file_size(dir / c.name), 0u);
        EXPECT_EQ(fs::status(dir / c.name).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    ::umask(old);
}

// A file written over another takes its permissions, with unnamed files or without.
TEST(OutputFiles, AReplacedFileKeepsItsPermissions) {
    for (const bool unnamed : {true, false})
        for (const fs::perms mode : {fs::perms(0600), fs::perms(0751)}) {
            // The mode is printed in decimal: 0600 shows as 384 and 0751 as 489.
            SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + " " +
                         std::to_string(static_cast<int>(mode)));
            TempDir dir;
            WriteFile(dir / "out.mkv", {1, 2, 3});
            fs::permissions(dir / "out.mkv", mode);
            // Set before the PendingFile is made and cleared once it is gone, so that both ways of
            // writing are covered.
            PendingFile::s_noUnnamedFiles = !unnamed;
            {
                PendingFile file(dir / "out.mkv");
                ASSERT_EQ(::write(file.Fd(), "new", 3), 3);
                file.Commit();
            }
            PendingFile::s_noUnnamedFiles = false;
            EXPECT_EQ(ReadAll(dir / "out.mkv"), (std::vector<std::uint8_t>{'n', 'e', 'w'}));
            // The mask keeps just the permission bits. 0751 is a telling case because an ordinary
            // new file has no execute bits.
            EXPECT_EQ(fs::status(dir / "out.mkv").permissions() & fs::perms::mask, mode);
        }
}

// Without unnamed files, a writer keeps its named file locked: the next
// writer in the folder removes only what killed runs left (unlocked, ours,
// of the temporary names' shape) and leaves a running writer's file alone.
// Whether or not the file system has unnamed files: a run killed while its
// output had a temporary name leaves it unlocked, and it goes.
TEST(OutputFiles, StalePartialFilesOfKilledRunsAreRemovedOnEveryFileSystem) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed files" : "no unnamed files");
        TempDir dir;
        // The shape that counts as temporary is a leading dot, a name, ".partial-" and six
        // characters. The third file has eight characters at the end and the fourth lacks the dot,
        // so both must survive.
        WriteFile(dir / ".old.mkv.partial-AbC123", std::vector<std::uint8_t>(1000, 7)); // killed
        WriteFile(dir / ".busy.mkv.partial-XyZ789", {1}); // a run still writing
        WriteFile(dir / ".notes.partial-toolong1", {2});  // not a temporary name
        WriteFile(dir / "keep.partial-AbC123", {3});      // nor this
        const int busy = ::open((dir / ".busy.mkv.partial-XyZ789").c_str(), O_RDONLY);
        ASSERT_GE(busy, 0);
        // A flock() lock belongs to the open file, not to the process, so this descriptor can
        // stand in for another running writer even though the sweep happens in the same process.
        // Opening read-only is enough for an exclusive lock.
        ASSERT_EQ(::flock(busy, LOCK_EX), 0);
        PendingFile::s_noUnnamedFiles = !unnamed;
        {
            // Making a PendingFile is what sweeps the folder, so the stale file is gone before
            // anything is committed.
            PendingFile file(dir / "new.mkv");
            ASSERT_EQ(::write(file.Fd(), "x", 1), 1);
            // A second writer now must not take the first one's file for stale.
            PendingFile second(dir / "other.mkv");
            auto names = dir.Entries();
            std::sort(names.begin(), names.end());
            std::vector<std::string> partial;
            // rfind() with position 0 can match only at the start, so this tests for a prefix.
            for (const std::string& n : names)
                if (n.rfind(".new.mkv.partial-", 0) == 0 || n.rfind(".other.mkv.partial-", 0) == 0)
                    partial.push_back(n);
            // With unnamed files allowed the count is left open, because whether they are
            // available depends on the file system; the total below adjusts to either outcome.
            if (!unnamed) {
                EXPECT_EQ(partial.size(), 2u) << ::testing::PrintToString(names);
            }
            // The three survivors are the busy file and the two of another shape. Without unnamed
            // files the total is 3 + 2 = 5.
            EXPECT_EQ(names.size(), 3u + partial.size());
            EXPECT_EQ(names[0], ".busy.mkv.partial-XyZ789");
            // The second writer is dropped without a commit, so "other.mkv" must be absent from
            // the final listing.
            file.Commit();
        }
        PendingFile::s_noUnnamedFiles = false;
        ::close(busy);
        auto names = dir.Entries();
        std::sort(names.begin(), names.end());
        // The busy file is still there although its lock has been released: no writer has been
        // started since to sweep it.
        EXPECT_EQ(names,
                  (std::vector<std::string>{".busy.mkv.partial-XyZ789", ".notes.partial-toolong1",
                                            "keep.partial-AbC123", "new.mkv"}));
        EXPECT_EQ(ReadAll(dir / "new.mkv"), (std::vector<std::uint8_t>{'x'}));
    }
}

// The unnamed file appears under its name only when committed, complete.
TEST(OutputFiles, AnUnnamedFileAppearsOnlyWhenCommitted) {
    // Needs a temporary folder whose file system supports unnamed files; a named temporary file
    // would show up in the listings below.
    TempDir dir;
    {
        PendingFile dropped(dir / "dropped.mkv");
        ASSERT_EQ(::write(dropped.Fd(), "abc", 3), 3);
        EXPECT_TRUE(dir.Entries().empty());
    }
    EXPECT_TRUE(dir.Entries().empty());
    // Stays open to the end of the test, so the checks after Commit() prove that the file is
    // complete without waiting for the destructor.
    PendingFile kept(dir / "kept.mkv");
    ASSERT_EQ(::write(kept.Fd(), "abc", 3), 3);
    EXPECT_TRUE(dir.Entries().empty());
    kept.Commit();
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"kept.mkv"});
    EXPECT_EQ(ReadAll(dir / "kept.mkv"), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

// A name of `bytes` bytes ending in ".mkv", of two-byte UTF-8 characters
// where `wide` (so that a cut can fall inside one).
std::string NameOfLength(std::size_t bytes, bool wide) {
    std::string name;
    while (name.size() + 4 < bytes)
        name += wide && name.size() + 6 <= bytes ? "\xC3\xA9" : "n";
    return name + ".mkv";
}

// Every name the folder takes works, with unnamed files or without: the
// temporary name is cut to fit, between characters, and a killed run's file
// under the cut name is swept; a longer name is refused before anything is
// made.
TEST(OutputFiles, AnyNameTheFolderTakesIsWrittenAndALongerOneRefusedFirst) {
    // The temporary name adds 1 + 9 + 6 = 16 bytes, so even a name of 240 bytes would reach 256
    // and has to be cut.
    for (const bool unnamed : {true, false})
        for (const bool wide : {false, true})
            for (const std::size_t length : {240u, 250u, 255u}) {
                const std::string name = NameOfLength(length, wide);
                ASSERT_EQ(name.size(), length);
                SCOPED_TRACE(std::to_string(length) + (wide ? " wide" : "") +
                             (unnamed ? " unnamed" : " named"));
                TempDir dir;
                PendingFile::s_noUnnamedFiles = !unnamed;
                // Stays empty when unnamed files are allowed, which skips the sweep check at the
                // end of the round.
                std::string temp;
                {
                    PendingFile file(dir / name);
                    ASSERT_EQ(::write(file.Fd(), "abc", 3), 3);
                    if (!unnamed) {
                        const auto entries = dir.Entries();
                        ASSERT_EQ(entries.size(), 1u);
                        temp = entries[0];
                        EXPECT_LE(temp.size(), 255u);
                        // "." + a whole-character prefix of the name + ".partial-XXXXXX"
                        const std::string own = temp.substr(1, temp.size() - 16);
                        // At most 255 - 16 = 239 bytes of the name fit. In the wide names of 250
                        // and 255 bytes, characters start at even offsets there, so a cut at 239
                        // would split one and 238 is the longest whole prefix.
                        EXPECT_EQ(name.compare(0, own.size(), own), 0) << temp;
                        // Looks at the first byte left out. UTF-8 continuation bytes have the form
                        // 10xxxxxx, so finding one here would mean that the cut went through a
                        // character.
                        EXPECT_NE(static_cast<unsigned char>(name[own.size()]) & 0xC0, 0x80);
                    }
                    file.Commit();
                }
                EXPECT_EQ(dir.Entries(), std::vector<std::string>{name});
                EXPECT_EQ(ReadAll(dir / name), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
                // Cleared before the sweep check, so the writer made there may use an unnamed file
                // and still has to remove the named leftover.
                PendingFile::s_noUnnamedFiles = false;
                if (!temp.empty()) {
                    WriteFile(dir / temp, {1}); // what a killed run leaves
                    PendingFile next(dir / "next.mkv");
                    // The new writer is not committed, so the finished file is the single name
                    // left.
                    EXPECT_EQ(dir.Entries(), std::vector<std::string>{name});
                }
            }
    TempDir dir;
    const std::string tooLong = NameOfLength(256, false);
    for (const bool unnamed : {true, false}) {
        PendingFile::s_noUnnamedFiles = !unnamed;
        try {
            PendingFile file(dir / tooLong);
            ADD_FAILURE() << "a 256-byte name was taken";
        } catch (const ToolError& e) {
            EXPECT_THAT(e.what(), HasSubstr("its name is 256 bytes long"));
            EXPECT_THAT(e.what(), HasSubstr("255 at most"));
        }
        PendingFile::s_noUnnamedFiles = false;
    }
    EXPECT_THROW(CheckOutputPath(dir / tooLong), ToolError);
    // The limit counts bytes, and a name of exactly 255 is accepted even when it is made of
    // two-byte characters.
    EXPECT_NO_THROW(CheckOutputPath(dir / NameOfLength(255, true)));
    EXPECT_TRUE(dir.Entries().empty());
}

// A path as long as the system takes is written (its temporary path is cut
// to fit too); one byte more is refused before anything is made.
TEST(OutputFiles, APathAsLongAsTheSystemTakesIsWrittenAndALongerOneRefused) {
    TempDir dir;
    std::string folder = dir / "";
    // Nests folders with names of 200 bytes until fewer than about 300 bytes remain, which leaves
    // a last name short enough for one folder entry. With a PATH_MAX of 4096 the 26 bytes of the
    // start grow by 201 a round to 3845 after 19 rounds.
    while (folder.size() + 200 + 100 < PATH_MAX) {
        folder += std::string(200, 'd') + "/";
        ASSERT_TRUE(fs::create_directory(folder));
    }
    // PATH_MAX includes the terminating null, so the longest usable path has PATH_MAX - 1 bytes.
    // In the example above the file name gets 4095 - 3845 = 250 bytes.
    const std::string longest = folder + std::string(PATH_MAX - 1 - folder.size(), 'f');
    ASSERT_LE(longest.size() - folder.size(), 255u);
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named");
        PendingFile::s_noUnnamedFiles = !unnamed;
        {
            PendingFile file(longest);
            ASSERT_EQ(::write(file.Fd(), "x", 1), 1);
            file.Commit();
        }
        PendingFile::s_noUnnamedFiles = false;
        EXPECT_EQ(ReadAll(longest), std::vector<std::uint8_t>{'x'});
        // Removed so that the second round also creates a new file instead of replacing one, and
        // so that the folder can be checked for emptiness at the end.
        ASSERT_TRUE(fs::remove(longest));
    }
    EXPECT_THROW(PendingFile(longest + "f"), ToolError);
    EXPECT_THROW(CheckOutputPath(longest + "f"), ToolError);
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST(DemoClip, FramesMoveAndStayInVideoRange) {
    // Both dimensions are doubled below, so a frame takes four times kFrame: 32 * 2 * 16 = 1024
    // bytes.
    std::vector<std::uint8_t> a(kFrame * 4), b(kFrame * 4);
    DrawDemoFrame(a.data(), kW * 2, kH * 2, 0);
    DrawDemoFrame(b.data(), kW * 2, kH * 2, 10);
    EXPECT_NE(a, b);
    // Steps over the chroma bytes; 16 to 235 is the video range of luma alone.
    for (std::size_t i = 0; i < a.size(); i += 2) {
        EXPECT_GE(a[i], 16);
        EXPECT_LE(a[i], 235);
    }
}

} // namespace
} // namespace lumisect::host
