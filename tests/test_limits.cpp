// Limits that must hold without reading or allocating beyond them: each is a clear error, and the
// largest single allocation on the way to it stays small.

#include "Convert.h"
#include "Error.h"
#include "FileIO.h"
#include "GymFixtures.h"
#include "LargestAllocation.h"
#include "TestUtil.h"
#include "Translate.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace vorlane
