// Limits that must hold without reading or allocating beyond them. This binary's operator new
// records the largest single allocation (LargestAllocation.cpp), so it is kept apart from the
// other tests.

#include "Convert.h"
#include "Error.h"
#include "FileIO.h"
#include "GymFile.h"
#include "TestUtil.h"
#include "Translate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <unistd.h>

namespace vorlane {

namespace test {
extern std::size_t largestAllocation;
}

namespace {

using test::largestAllocation;
using test::TempDir;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Runs `action`, which must fail with `code`, and returns the largest single allocation it made.
template <typename Action>
std::size_t LargestAllocationOfFailure(ErrorCode code, Action action)
{
    largestAllocation = 0;
    try {
        action();
        ADD_FAILURE() << "no error";
    } catch (const VorlaneError& error) {
        EXPECT_EQ(error.code(), code) << error.what();
        EXPECT_FALSE(error.description().empty());
    }
    return largestAllocation;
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

// The packed-log limits need the header reader; until a build has it, they say so and skip.
// A headered log whose commands are `stream`, declared to inflate to `packedSize` bytes.
std::vector<std::uint8_t> PackedLog(std::uint32_t packedSize, const std::vector<std::uint8_t>& stream)
{
    std::vector<std::uint8_t> file = test::Concat({{'G', 'Y', 'M', 'X'}, test::Repeat(0, 424)});
    for (int i = 0; i < 4; ++i) file[0x1A8 + i] = static_cast<std::uint8_t>(packedSize >> (8 * i));
    file.insert(file.end(), stream.begin(), stream.end());
    return file;
}

bool ReadsHeaders()
{
    try {
        return OpenGymLog(PackedLog(0, {})).hasHeader;
    } catch (const VorlaneError&) {
        return true;
    }
}

#define SKIP_WITHOUT_HEADER_READER()                                                              \
    if (!ReadsHeaders()) GTEST_SKIP() << "this build reads no GYMX header yet, so no packed logs"

// A zlib stream of `count` zero bytes, made a chunk at a time.
std::vector<std::uint8_t> DeflatedZeros(std::size_t count)
{
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
    std::vector<std::uint8_t> zeros(kMiB, 0);
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[64 * 1024];
    int result = Z_OK;
    do {
        const std::size_t chunk = std::min(count, zeros.size());
        count -= chunk;
        z.next_in = zeros.data();
        z.avail_in = static_cast<uInt>(chunk);
        const int flush = count == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            result = deflate(&z, flush);
            out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        } while (z.avail_out == 0);
    } while (result != Z_STREAM_END);
    deflateEnd(&z);
    return out;
}

TEST(Limits, APackedSizeOverTheInputLimitIsRefusedBeforeInflating)
{
    SKIP_WITHOUT_HEADER_READER();
    const auto file = PackedLog(0xFFFFFFFF, DeflatedZeros(16));
    EXPECT_LT(LargestAllocationOfFailure(ErrorCode::PackedTooLarge, [&] { ConvertLog(file); }), kMiB);
}

TEST(Limits, ADeclaredSizeIsNotAllocatedAheadOfTheStream)
{
    SKIP_WITHOUT_HEADER_READER();
    // About 1 KiB on disk claiming 1.5 GiB: the buffer grows with what the stream yields.
    const auto file = PackedLog(0x60000000, DeflatedZeros(1 << 20));
    ASSERT_LT(file.size(), 2048u);
    EXPECT_LT(LargestAllocationOfFailure(ErrorCode::PackedSmallerThanDeclared, [&] { ConvertLog(file); }),
              32 * kMiB);
}

TEST(Limits, AStreamInflatingFarBeyondItsDeclaredSizeStopsThere)
{
    SKIP_WITHOUT_HEADER_READER();
    // 64 MiB of zeros in about 64 KiB, declared as 1000 bytes.
    const auto file = PackedLog(1000, DeflatedZeros(64 * kMiB));
    EXPECT_LT(LargestAllocationOfFailure(ErrorCode::PackedLargerThanDeclared, [&] { ConvertLog(file); }),
              kMiB);
}

} // namespace
} // namespace vorlane
