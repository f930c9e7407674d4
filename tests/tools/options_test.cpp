/*
 * Feeds literal words to the command-line parser and to the smaller readers of frame sizes, start
 * times and bit rates, and compares what comes back. Good input is checked on the returned Command
 * or value; bad input must throw a ToolError, mostly with its exit code and a piece of its message
 * checked too. Progress lines are compared as whole strings, so spacing and rounding count. The
 * tests share no state, so their order does not matter.
 */
#include "host/errors.h"
#include "lumisect/command_values.h"
#include "lumisect/options.h"
#include "lumisect/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace lumisect::host {
namespace {

using ::testing::HasSubstr;

Command Parse(std::vector<std::string> args) {
    return ParseCommandLine(args);
}

TEST(RawVideo, AcceptsSizesAndRates) {
    struct Case {
        const char* text;
        int w, h, num, den;
    };
    // Without a rate the result is 25/1. 29.97 stays the exact decimal 2997/100 and is not turned
    // into 30000/1001; the word ntsc gives that.
    const Case cases[] = {
        {"640x480", 640, 480, 25, 1},
        {"1920x1080@30", 1920, 1080, 30, 1},
        {"320x240@30000/1001", 320, 240, 30000, 1001},
        {"2x1@29.97", 2, 1, 2997, 100},
        {"2x1@ntsc", 2, 1, 30000, 1001},
        // Odd widths end their lines in a whole word.
        {"641x480", 641, 480, 25, 1},
        {"1x1", 1, 1, 25, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const RawVideo s = ParseRawVideo(c.text);
        EXPECT_EQ(s.width, c.w);
        EXPECT_EQ(s.height, c.h);
        EXPECT_EQ(s.frameRate.num, c.num);
        EXPECT_EQ(s.frameRate.den, c.den);
    }
}

TEST(RawVideo, RefusesWhatIsNotASizeAndAPositiveRate) {
    // A size alone is enough, but a rate once begun with @ must be complete and above zero.
    // 65536x65536 is 4294967296 pixels, one more than the largest unsigned 32-bit number.
    for (const char* text : {"640", "0x480", "640x0", "-2x4", "640x480x3", "640x480@",
                             "640x480@abc", "640x480@-5", "640x480@0", "65536x65536", ""}) {
        SCOPED_TRACE(text);
        try {
            ParseRawVideo(text);
            // Reached only when nothing was thrown. ADD_FAILURE records the failure and goes on,
            // so the remaining texts are still tried.
            ADD_FAILURE() << "accepted";
        } catch (const ToolError& e) {
            EXPECT_EQ(e.ExitCode(), kExitUsage);
            EXPECT_THAT(e.what(), HasSubstr("--raw"));
        }
    }
}

TEST(StartTime, ReadsSecondsAndClockTimes) {
    // Fields count from the right: 01:02.5 is 1 * 60 + 2.5 = 62.5 seconds, and 1:00:00 is 3600.
    // Zero is a valid start, while a negative one is refused.
    EXPECT_DOUBLE_EQ(ParseStartTime("12.5"), 12.5);
    EXPECT_DOUBLE_EQ(ParseStartTime("01:02.5"), 62.5);
    EXPECT_DOUBLE_EQ(ParseStartTime("1:00:00"), 3600.0);
    EXPECT_DOUBLE_EQ(ParseStartTime("0"), 0.0);
    for (const char* bad : {"-1", "abc", "", "1:xx"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(ParseStartTime(bad), ToolError);
    }
}

TEST(CommandLine, BadValuesAreUsageErrorsWithTheirReason) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // Raw output chosen by - or by a .yuy2 name conflicts with a named encoder and with --format.
    // Container endings are recognised in either case, as r.MP4 shows.
    const Case cases[] = {
        {{"--scale", "101", "in", "out.mkv"}, "--scale"},
        {{"--scale", "-1", "in", "out.mkv"}, "--scale"},
        {{"--intensity", "abc", "in", "out.mkv"}, "--intensity"},
        {{"--frames", "0", "in", "out.mkv"}, "--frames"},
        {{"--start", "soon", "in", "out.mkv"}, "--start"},
        {{"--bogus", "in", "out.mkv"}, "--bogus"},
        {{}, "no input"},
        {{"in.mkv"}, "nothing to write"},
        {{"in.mkv", "in.mkv"}, "the output and the input are the same file"},
        {{"--codec", "libx264", "in.mkv", "-"}, "standard output takes raw YUY2 only, not --codec"},
        {{"--codec", "ffv1", "in.mkv", "-"}, "standard output takes raw YUY2 only, not --codec"},
        {{"--format", "matroska", "in.mkv", "-"}, "not --format matroska"},
        {{"--codec", "libx264", "in.mkv", "x.yuy2"}, "x.yuy2 takes raw YUY2 only"},
        {{"--format", "mp4", "in.mkv", "f.yuy2"}, "not --format mp4"},
        {{"--codec", "raw", "in.mkv", "r.mkv"}, "not the container r.mkv"},
        {{"--codec", "raw", "in.mkv", "r.MP4"}, "not the container"},
        {{"--codec", "raw", "--format", "nut", "in.mkv", "r.bin"}, "no container"},
        {{"a", "b", "c"}, "c"},
        // The preview is PNG; a name that says otherwise would lie.
        {{"--preview", "x.jpg", "in.mkv"}, "give a name ending in .png, not x.jpg"},
        {{"--preview", "png", "in.mkv"}, "ending in .png"},
        // A command takes the tool's options after it, not a run's.
        {{"demo", "--codec", "libx264"}, "--codec does not apply to 'lumisect demo'"},
        {{"demo", "x.mkv"}, "a file name (x.mkv) does not apply to 'lumisect demo'"},
        {{"settings", "--preview", "p.png"}, "--preview does not apply to 'lumisect settings'"},
        {{"register", "--threads", "2"}, "--threads does not apply to 'lumisect register'"},
        // Encoder settings the tool reads itself; the encoder judges the rest.
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            Parse(c.args);
            ADD_FAILURE() << "accepted";
        } catch (const ToolError& e) {
            EXPECT_EQ(e.ExitCode(), kExitUsage);
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// Numbers are plain decimal whole numbers; a bad one is named with a short reason.
TEST(CommandLine, BadNumbersGetAPlainReason) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // A value fails in one of three ways, each with its own words: not a whole number, too large,
    // or outside the option's range. So -3 is read and then found out of range, while +5 and 0x10
    // are not numbers at all. 65536x16384 is 1073741824 pixels, or 2147483648 bytes of YUY2 at two
    // bytes a pixel, one more than a signed 32-bit integer holds.
    const Case cases[] = {
        {{"--frames", "0"}, "--frames: 0 is out of range (1 or more)"},
        {{"--frames", "-3"}, "--frames: -3 is out of range (1 or more)"},
        {{"--frames", "x"}, "--frames: 'x' is not a whole number"},
        {{"--frames", "99999999999999999999999"}, "--frames: 99999999999999999999999 is too large"},
        {{"--scale", "abc"}, "--scale: 'abc' is not a whole number"},
        {{"--scale", "50.7"}, "--scale: '50.7' is not a whole number"},
        {{"--scale", "0x10"}, "--scale: '0x10' is not a whole number"},
        {{"--scale", "+5"}, "--scale: '+5' is not a whole number"},
        {{"--intensity", "1e1"}, "--intensity: '1e1' is not a whole number"},
        {{"--intensity", "101"}, "--intensity: 101 is out of range (0 to 100)"},
        {{"--raw", "99999999999x2"}, "--raw: 99999999999x2 is too large a frame"},
        {{"--raw", "2x99999999999"}, "--raw: 2x99999999999 is too large a frame"},
        {{"--raw", "65536x16384"}, "too large a frame"},
        {{"--raw", "0x10x2"}, "is not WIDTHxHEIGHT"},
        {{"--raw", "+2x2"}, "is not WIDTHxHEIGHT"},
        {{"--threads", "0"}, "--threads: 0 is out of range (1 to 1024)"},
        {{"--video-stream", "-1"}, "--video-stream: -1 is out of range (0 to 1023)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        // The rows leave out the file names; without them the parse could fail for want of an
        // input or output instead of for the number. c is const, hence the copy.
        args.insert(args.end(), {"in", "out.mkv"});
        try {
            Parse(args);
            ADD_FAILURE() << "accepted";
        } catch (const ToolError& e) {
            EXPECT_EQ(e.ExitCode(), kExitUsage);
            EXPECT_THAT(e.what(), HasSubstr(c.message));
            EXPECT_LT(std::string(e.what()).size(), 120u) << e.what();
        }
    }
    // And good ones still read, in every place that takes them.
    const Command run = Parse({"--scale", "007", "--intensity", "100", "--frames", "3", "in", "o"});
    EXPECT_EQ(run.effect.scale, 7);
    EXPECT_EQ(run.effect.intensity, 100);
    EXPECT_EQ(run.frames, 3);
    EXPECT_EQ(Parse({"settings", "--scale", "0"}).effect.scale, 0);
    EXPECT_EQ(Parse({"demo", "--frames", "12"}).frames, 12);
}

TEST(CommandLine, ChoosesRawOutputByCodecNameOrStandardOutput) {
    struct Case {
        std::vector<std::string> args;
        bool raw;
    };
    // Any of three things chooses raw output: the name -, a name ending in .yuy2, or --codec raw.
    // Only the last ending counts, so out.yuy2.mkv is not raw.
    const Case cases[] = {
        {{"in.mkv", "out.mkv"}, false},
        {{"in.mkv", "out.yuy2"}, true},
        {{"in.mkv", "-"}, true},
        {{"--codec", "raw", "in.mkv", "out.bin"}, true},
        {{"--codec", "raw", "in.mkv", "-"}, true},
        {{"--codec", "raw", "in.mkv", "out.yuy2"}, true},
        {{"--codec", "libx264", "in.mkv", "out.yuy2.mkv"}, false},
        {{"--format", "matroska", "in.mkv", "out.bin"}, false},
        {{"--codec", "mpeg4", "in.mkv", "out.avi"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(Parse(c.args).rawOutput, c.raw);
    }
}

TEST(CommandLine, ReadsARunWithEveryOption) {
    // A lone - is taken as a file name, here the input, although it starts like an option.
    const Command c = Parse({"--raw", "320x240@50", "--scale", "40", "--intensity", "65",
                             "--bypass", "--save", "--frames", "9", "--start", "2", "--preview",
                             "p.png", "-q", "--module", "/m.so", "-", "out.mkv"});
    EXPECT_EQ(c.action, Action::Run);
    // Stops the test when no raw format was read, because the next lines go through c.raw with ->.
    ASSERT_TRUE(c.raw);
    EXPECT_EQ(c.raw->width, 320);
    EXPECT_EQ(c.raw->frameRate.num, 50);
    EXPECT_EQ(c.effect.scale, 40);
    EXPECT_EQ(c.effect.intensity, 65);
    EXPECT_TRUE(c.effect.bypass);
    EXPECT_TRUE(c.effect.save);
    EXPECT_EQ(c.frames, 9);
    EXPECT_DOUBLE_EQ(c.start, 2.0);
    EXPECT_EQ(c.preview, "p.png");
    EXPECT_TRUE(c.quiet);
    EXPECT_EQ(c.module, "/m.so");
    EXPECT_EQ(c.input, "-");
    EXPECT_EQ(c.output, "out.mkv");
    // Neither option was given. Both defaults lie outside what the options accept, 1 to 1024 for
    // --threads and 0 to 1023 for --video-stream, so they cannot be confused with a chosen value.
    EXPECT_EQ(c.threads, 0);
    EXPECT_EQ(c.videoStream, -1);
    EXPECT_FALSE(c.noAudio || c.noSubtitles || c.noData);

    // The stream options, with ffmpeg's spellings too.
    const Command m = Parse(
        {"--threads", "4", "--video-stream", "1", "-an", "-sn", "--no-data", "in.mkv", "out.mkv"});
    EXPECT_EQ(m.threads, 4);
    EXPECT_EQ(m.videoStream, 1);
    EXPECT_TRUE(m.noAudio && m.noSubtitles && m.noData);
    EXPECT_FALSE(Parse({"-dn", "in.mkv", "out.mkv"}).noAudio);
    EXPECT_TRUE(Parse({"-dn", "in.mkv", "out.mkv"}).noData);
}

TEST(CommandLine, SubcommandsAndMessages) {
    const Command demo = Parse({"demo"});
    EXPECT_EQ(demo.action, Action::Demo);
    EXPECT_EQ(demo.frames, 100);
    EXPECT_EQ(demo.outDir, "out");
    EXPECT_FALSE(demo.effect.save); // the demo never changes stored settings

    // The tool's own options after the command as before it.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"demo", "-q"}, {"-q", "demo"}, {"demo", "--frames", "3", "--quiet"}}) {
        const Command quiet = Parse(args);
        EXPECT_EQ(quiet.action, Action::Demo);
        EXPECT_TRUE(quiet.quiet);
    }
    EXPECT_EQ(Parse({"settings", "--module", "/m.so"}).module, "/m.so");
    // The .png ending is matched in either case. A preview alone also counts as something to
    // write, so this run with no output name is accepted.
    EXPECT_EQ(Parse({"--preview", "P.PNG", "in.mkv"}).preview, "P.PNG");

    const Command settings = Parse({"settings", "--scale", "30"});
    EXPECT_EQ(settings.action, Action::Settings);
    EXPECT_EQ(settings.effect.scale, 30);
    // The settings command turns saving on by itself; --save is not among the words.
    EXPECT_TRUE(settings.effect.save);

    EXPECT_EQ(Parse({"--list-effects"}).action, Action::ListEffects);
    EXPECT_EQ(Parse({"register"}).action, Action::Register);

    const Command help = Parse({"--help"});
    EXPECT_EQ(help.action, Action::Message);
    EXPECT_THAT(help.message, HasSubstr("--save"));
    EXPECT_THAT(help.message, HasSubstr("stored values are put back"));
    const Command version = Parse({"--version"});
    EXPECT_THAT(version.message, HasSubstr("lumisect "));
}

TEST(ProgressLine, ShowsTimeLeftOnlyWhenTheTotalIsKnown) {
    // 100 frames in 2.0 seconds are 50 a second, and the 2900 left take 2900 / 50 = 58 seconds. A
    // total of -1 means unknown, which drops the total and the time left. With no frames and no
    // time there is no rate to show.
    EXPECT_EQ(FormatProgress(100, 3000, 2.0), "frame 100/3000  50.0 fps  0:58 left");
    EXPECT_EQ(FormatProgress(100, -1, 2.0), "frame 100  50.0 fps");
    EXPECT_EQ(FormatProgress(0, 10, 0.0), "frame 0/10");
    // More frames than announced: no negative time left.
    EXPECT_EQ(FormatProgress(12, 10, 1.0), "frame 12/10  12.0 fps");
}

// The first frame comes microseconds after the start: no rate until there
// is time enough to tell one, but always on the last line.
TEST(ProgressLine, TheRateWaitsForASensibleInterval) {
    EXPECT_EQ(FormatProgress(1, 100, 0.000002), "frame 1/100");
    EXPECT_EQ(FormatProgress(10, 100, kRateAfterSeconds - 0.01), "frame 10/100");
    // The limit itself already counts as enough. The text ties the constant to half a second: 10 /
    // 0.5 is 20 fps, and the 90 frames left take 4.5 seconds, shown as 0:05.
    EXPECT_EQ(FormatProgress(10, 100, kRateAfterSeconds), "frame 10/100  20.0 fps  0:05 left");
    // The final argument marks the last line and overrides the wait: 3 / 0.01 is 300 fps, though
    // 0.01 seconds is below the limit.
    EXPECT_EQ(FormatProgress(3, 3, 0.01, true), "frame 3/3  300.0 fps  0:00 left");
}

// Encoder settings are read as given; the encoder judges their values.
TEST(EncoderSettings, AreReadInOrderWithRatesInBitsPerSecond) {
    const Command c = Parse({"--crf", "18.5", "--bitrate", "2.5M", "--preset", "slow",
                             "--encoder-option", "g=50", "--encoder-option", "x264-params=a=1:b=2",
                             "--encoder-option", "tune=", "-vv", "--conceal", "in.mkv", "out.mkv"});
    EXPECT_EQ(c.encoder.crf, "18.5");
    EXPECT_EQ(c.encoder.bitRate, 2500000);
    EXPECT_EQ(c.encoder.preset, "slow");
    using Option = std::pair<std::string, std::string>;
    // A pair is split at its first =, so x264-params keeps a=1:b=2 whole, and tune= is kept with
    // an empty value. The order given is part of the comparison.
    EXPECT_EQ(c.encoder.options,
              (std::vector<Option>{Option{"g", "50"}, Option{"x264-params", "a=1:b=2"},
                                   Option{"tune", ""}}));
    // The file names are not taken as further options' values.
    EXPECT_EQ(c.input, "in.mkv");
    EXPECT_EQ(c.output, "out.mkv");
    EXPECT_EQ(c.verbosity, 2);
    EXPECT_TRUE(c.conceal);
    // The rate appears as typed, 2.5M, not as the 2500000 it was read as, so this text cannot be
    // built from bitRate alone.
    EXPECT_EQ(c.encoder.Text(), "--crf 18.5 --bitrate 2.5M --preset slow --encoder-option g=50 "
                                "--encoder-option x264-params=a=1:b=2 --encoder-option tune=");

    struct Rate {
        const char* text;
        std::int64_t bits;
    };
    // Suffixes are powers of 1000, not 1024, and k and m are taken in either case. A fraction is
    // scaled before it becomes whole, so 0.5m is 500000.
    for (const Rate& r : {Rate{"4M", 4000000}, Rate{"800k", 800000}, Rate{"800K", 800000},
                          Rate{"1500000", 1500000}, Rate{"0.5m", 500000}, Rate{"2G", 2000000000}}) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(ParseBitRate(r.text), r.bits);
    }
    const Command plain = Parse({"in.mkv", "out.mkv"});
    EXPECT_TRUE(plain.encoder.Empty());
    EXPECT_EQ(plain.verbosity, 0);
    EXPECT_FALSE(plain.conceal);
}

// One option a line, with its words, as the manual page made from it needs.
TEST(EncoderSettings, HelpNamesEachOptionOnALineOfItsOwn) {
    std::istringstream help(Parse({"--help"}).message);
    std::vector<std::string> lines;
    for (std::string line; std::getline(help, line);)
        lines.push_back(line);
    for (const char* option : {"--crf N ", "--bitrate RATE ", "--preset NAME ",
                               "--encoder-option KEY=VALUE ", "--conceal ", "-v,--verbose "}) {
        SCOPED_TRACE(option);
        // rfind with position 0 can match only at the start of the line, so an option mentioned
        // inside another's description does not count.
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind(std::string("  ") + option, 0) == 0;
        });
        ASSERT_NE(line, lines.end());
        // Looks past the two-space indent and the option, from index 10 for the 8 characters of
        // "--crf N ". Only spaces there would mean the description is not on this line.
        EXPECT_NE(line->find_first_not_of(" ", std::strlen(option) + 2), std::string::npos);
    }
}

} // namespace
} // namespace lumisect::host
