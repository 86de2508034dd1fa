// Limits that must hold without reading or allocating beyond them: each is a clear error, and the
// largest single allocation on the way to it stays small.

#include "vorlane/Convert.h"
#include "vorlane/Error.h"
#include "vorlane/Info.h"
#include "support/Expect.h"
#include "io/Input.h"
#include "support/GymFixtures.h"
#include "support/LargestAllocation.h"
#include "support/TestUtil.h"
#include "plain/Translate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

namespace vorlane {
namespace {

using test::TempDir;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Runs `action`, which must fail with `code`, and returns the largest single allocation it made.
template <typename Action>
std::size_t LargestAllocationOfFailure(ErrorCode code, Action action)
{
    return test::LargestAllocationOf([&] {
        try {
            action();
            ADD_FAILURE() << "no error";
        } catch (const VorlaneError& error) {
            EXPECT_EQ(error.code(), code) << error.what();
        }
    });
}

TEST(Limits, AnInputOver2GiBIsRefusedBeforeReading)
{
    TempDir dir;
    const std::string in = dir / "huge.gym";
    test::WriteFile(in, {});
    // Sparse: it takes no room on the disk, and reading any of it would show in the allocations.
    ASSERT_EQ(::truncate(in.c_str(), static_cast<off_t>(kMaxInputBytes + 1)), 0);
    const std::size_t largest = LargestAllocationOfFailure(ErrorCode::InputTooLarge, [&] {
        try {
            ConvertFile(in, dir / "out.mid");
        } catch (const VorlaneError& error) {
            EXPECT_EQ(error.what(), in + ": the file is 2147483648 bytes long; the largest log read is "
                                         "2147483647 bytes (error 104)");
            throw;
        }
    });
    EXPECT_LT(largest, kMiB);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"huge.gym"});
}

TEST(Limits, AGapTooLongForADeltaTimeIsRefusedWithoutCopyingTheLog)
{
    std::vector<std::uint8_t> log(std::size_t{kMaxDeltaTime} + 1, 0);
    log.insert(log.end(), {0x01, 0x28, 0x00});
    EXPECT_LT(LargestAllocationOfFailure(ErrorCode::GapTooLong, [&] { ConvertLog(log); }), kMiB);
}

TEST(Limits, APackedSizeOverTheInputLimitIsRefusedBeforeInflating)
{
    const auto file = test::PackedHeadered(test::ZlibPack(test::Repeat(0, 16)), 0xFFFFFFFF);
    EXPECT_LT(LargestAllocationOfFailure(ErrorCode::PackedTooLarge, [&] { ConvertLog(file); }), kMiB);
}

TEST(Limits, AStreamInflatingFarBeyondItsDeclaredSizeStopsThere)
{
    // 64 MiB of zeros in about 64 KiB, declared as 1000 bytes.
    const auto file = test::PackedHeadered(test::ZlibPack(test::Repeat(0, 64 * kMiB)), 1000);
    ASSERT_LT(file.size(), 128 * 1024u);
    EXPECT_LT(LargestAllocationOfFailure(ErrorCode::PackedLargerThanDeclared, [&] { ConvertLog(file); }),
              kMiB);
}

std::vector<std::uint8_t> ReadRange(const std::string& path, std::uint64_t from, std::size_t count)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    std::vector<std::uint8_t> bytes(count);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

constexpr std::uint32_t kGiB = std::uint32_t{1} << 30;

// A gigabyte walked under ThreadSanitizer takes many minutes, and its memory isn't the program's;
// the other builds run these.
#if defined(__SANITIZE_THREAD__)
constexpr const char* kTooSlowHere = "a gigabyte under ThreadSanitizer takes many minutes";
#else
constexpr const char* kTooSlowHere = nullptr;
#endif

// About 1 MiB that unpacks to 1 GiB of key-ons: 357,913,941 of them, 8 bytes of track each, a
// MIDI file of 2.7 GiB. Neither the conversion nor --info holds the log or the track.
TEST(Limits, AGigabyteOfKeyOnsConvertsAndIsDescribedInLittleMemory)
{
    if (kTooSlowHere != nullptr) GTEST_SKIP() << kTooSlowHere;
    TempDir dir;
    const std::string in = dir / "keyons.gym";
    test::WriteFile(in, test::PackedKeyOns(kGiB));
    ASSERT_LT(std::filesystem::file_size(in), 1100000u);
    const std::uint64_t keyOns = kGiB / 3; // and one frame byte after them
    const std::uint64_t track = keyOns * 8 + 4;

    ConversionResult result;
    const std::size_t converting =
        test::PeakAllocationOf([&] { result = ConvertFile(in, dir / "out.mid"); });
    EXPECT_EQ(result.outputBytes, 22 + track);
    EXPECT_EQ(std::filesystem::file_size(dir / "out.mid"), 22 + track);
    EXPECT_EQ(ReadRange(dir / "out.mid", 0, 30),
              test::Hex("4D 54 68 64 00 00 00 06 00 00 00 01 00 1E 4D 54 72 6B AA AA AA AC "
                        "00 80 00 00 00 90 00 7F"));
    EXPECT_EQ(ReadRange(dir / "out.mid", 22 + track - 12, 12),
              test::Hex("00 80 00 00 00 90 00 7F 00 FF 2F 00"));
    std::filesystem::remove(dir / "out.mid");

    FileReport report;
    const std::size_t describing = test::PeakAllocationOf([&] { report = DescribeFile(in); });
    EXPECT_FALSE(report.problem);
    EXPECT_NE(std::find(report.lines.begin(), report.lines.end(),
                        "key-ons: 357913941 (channel 1: 357913941)"),
              report.lines.end());
    EXPECT_NE(std::find(report.lines.begin(), report.lines.end(),
                        "events: 715827882 (357913941 Note On, 357913941 Note Off, 0 Program "
                        "Change, 0 Pan)"),
              report.lines.end());

    std::printf("peak allocation: converting %zu bytes, describing %zu bytes\n", converting, describing);
    RecordProperty("PeakBytesConverting", std::to_string(converting));
    RecordProperty("PeakBytesDescribing", std::to_string(describing));
    EXPECT_LT(converting, 8 * kMiB);
    EXPECT_LT(describing, 8 * kMiB);
}

// 2 GiB of key-ons would make a track of 5.3 GiB: the conversion stops where it passes 4 GiB, at
// about 1.5 GiB of the commands, naming the input; --info says so as the file's problem.
TEST(Limits, ATrackPassing4GiBFailsAsSoonAsItPasses)
{
    if (kTooSlowHere != nullptr) GTEST_SKIP() << kTooSlowHere;
    TempDir dir;
    const std::string in = dir / "keyons.gym";
    test::WriteFile(in, test::PackedKeyOns(static_cast<std::uint32_t>(kMaxInputBytes)));
    test::WriteFile(dir / "out.mid", test::Hex("4B 45 45 50"));
    const std::string before = "the track would be longer than a MIDI file can hold (4294967295 bytes) from byte ";
    const std::string after = " of the unpacked commands on";
    // The 536,870,912th key-on passes it, at byte 1,610,612,736; the check comes after each piece.
    const auto passedAt = [&](const std::string& description) {
        EXPECT_EQ(description.rfind(before, 0), 0u) << description;
        EXPECT_EQ(description.substr(description.size() - std::min(description.size(), after.size())), after);
        const std::uint64_t at = std::stoull(description.substr(before.size()));
        EXPECT_GE(at, 1610612736u);
        EXPECT_LE(at, 1610612736u + kReadChunkBytes + 16);
    };

    const std::size_t peak = test::PeakAllocationOf([&] {
        const auto error = test::ExpectError(ErrorCode::TrackTooLong, [&] { ConvertFile(in, dir / "out.mid"); });
        EXPECT_EQ(error.file(), in);
        passedAt(error.description());
    });
    EXPECT_LT(peak, 8 * kMiB);
    EXPECT_EQ(test::ReadFile(dir / "out.mid"), test::Hex("4B 45 45 50"));
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"keyons.gym", "out.mid"}));

    const FileReport report = DescribeFile(in);
    ASSERT_TRUE(report.problem);
    EXPECT_EQ(report.problem->code(), ErrorCode::TrackTooLong);
    passedAt(report.problem->description());
    EXPECT_EQ(report.lines.back(), "problem: " + FormatError(*report.problem));
}

} // namespace
} // namespace vorlane
