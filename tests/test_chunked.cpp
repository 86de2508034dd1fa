// The command line reads a log in chunks; whatever the chunk size, it must give the very bytes
// and errors of the conversion of the whole log.

#include "Pipeline.h"
#include "vorlane/Convert.h"
#include "vorlane/Error.h"
#include "io/Input.h"
#include "formats/gym/GymFile.h"
#include "midi/MidiWriter.h"
#include "stream/LogCommands.h"
#include "support/Expect.h"
#include "support/GymFixtures.h"
#include "support/PoisonedPieces.h"
#include "support/TestUtil.h"
#include "vorlane/MidiFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorlane {
namespace {

namespace fs = std::filesystem;
using test::Concat;

// The plain track, End of Track included, of what `next` hands over, read as a file would be.
Bytes TranslateChunks(const NextChunk& next, std::uint64_t expectedSize)
{
    const auto source = OpenSource(next, expectedSize, {});
    ChannelTable channels{};
    std::uint8_t currentChannel = 0;
    Bytes track;
    TranslatePlain(*source, channels, currentChannel, track);
    AppendEndOfTrack(track);
    return track;
}
using test::Hex;
using test::Repeat;

using test::Outcome;
using test::OutcomeOf;

Outcome Whole(const std::vector<std::uint8_t>& log)
{
    return OutcomeOf([&] { return test::ToVector(ConvertLog(log)); });
}

// A log handed over in chunks, as ChunkReader does with a file; only a command cut by a chunk's
// end is carried, and past the chunk the buffer holds 0x01, a write command.
class MemoryChunks : public test::PoisonedPieces {
public:
    MemoryChunks(const std::vector<std::uint8_t>& log, std::size_t chunk)
        : PoisonedPieces(log, chunk, 2, 0x01)
    {
    }
};

Outcome Chunked(const std::vector<std::uint8_t>& log, std::size_t chunk, std::uint64_t expected)
{
    MemoryChunks chunks(log, chunk);
    return OutcomeOf([&] {
        const Bytes track =
            TranslateChunks([&chunks](ByteView carry) { return chunks.Next(carry); }, expected);
        return test::ToVector(MidiFileBytes(track));
    });
}

// Random command streams from a fixed seed, shaped like captures: frame runs (some longer than
// one delta-time byte), sample bursts, notes, frequencies, pans, programs, PSG and unknown bytes.
std::vector<std::uint8_t> RandomCommands(std::mt19937& random, std::size_t commands)
{
    const auto pick = [&random](unsigned below) { return static_cast<std::uint8_t>(random() % below); };
    std::vector<std::uint8_t> log;
    static constexpr std::uint8_t kRegisters[] = {0x28, 0xA0, 0xA1, 0xA2, 0xA4, 0xA5, 0xA6, 0xB0,
                                                  0xB2, 0xB4, 0xB5, 0xB6, 0x2A, 0x40, 0x22};
    for (std::size_t i = 0; i < commands; ++i) {
        switch (pick(8)) {
        case 0: log.insert(log.end(), pick(4) == 0 ? 130u + pick(200) : pick(20), 0x00); break;
        case 1:
            for (int n = pick(30); n > 0; --n) log.insert(log.end(), {0x01, 0x2A, pick(255)});
            break;
        case 2:
        case 3:
            log.insert(log.end(), {static_cast<std::uint8_t>(1 + pick(2)),
                                   kRegisters[pick(sizeof kRegisters)], pick(255)});
            break;
        case 4: log.insert(log.end(), {0x01, 0x28, static_cast<std::uint8_t>(0xF0 | pick(8))}); break;
        case 5: log.insert(log.end(), {0x03, pick(255)}); break;
        case 6: log.push_back(static_cast<std::uint8_t>(4 + pick(250))); break;
        default: log.insert(log.end(), {0x02, pick(255), pick(255)}); break;
        }
    }
    return log;
}

std::vector<std::uint8_t> ReadExample(const std::string& name)
{
    return test::ReadFile(fs::path(VORLANE_EXAMPLES_DIR) / name);
}

// Logs of every layout and ending: the examples, cut and gapped logs, headered, packed and cut
// headers, and random ones, plain, cut inside a command and behind a header.
std::vector<std::vector<std::uint8_t>> Logs()
{
    std::vector<std::vector<std::uint8_t>> logs;
    for (const char* name : {"band.gym", "chords.gym", "expressive.gym", "gaps.gym",
                             "headered_packed.gym", "pan_and_algorithms.gym", "scale.gym"}) {
        logs.push_back(ReadExample(name));
        EXPECT_FALSE(logs.back().empty()) << name;
    }
    const auto tune = Hex("01 A4 24 01 A0 3B 01 28 F0 00 00 01 B4 C0 03 9F 01 28 00");
    logs.push_back({});
    logs.push_back(Hex("47 59 4D"));       // "GYM": too short to be a header
    logs.push_back(Hex("01 28"));          // cut write
    logs.push_back(Hex("00 00 03"));       // cut PSG write
    logs.push_back(Concat({Repeat(0, 300), Hex("01 28 01"), Repeat(0, 20000), Hex("02 B4 80")}));
    logs.push_back(test::PlainHeadered({}));
    logs.push_back(test::PlainHeadered(tune));
    logs.push_back(test::PlainHeadered(Concat({tune, Hex("02 B4")})));
    logs.push_back(test::PackedHeadered(test::ZlibPack(tune), static_cast<std::uint32_t>(tune.size())));
    logs.push_back(test::PackedHeadered(test::GzipPack(tune), static_cast<std::uint32_t>(tune.size())));
    logs.push_back(test::PackedHeadered(test::ZlibPack(tune), 5)); // declares too little
    // Both iterators from one vector: two temporaries would give a range between two objects.
    const auto headeredTune = test::PlainHeadered(tune);
    logs.push_back(std::vector<std::uint8_t>(headeredTune.begin(), headeredTune.begin() + 200));
    std::mt19937 random(20261222);
    for (int i = 0; i < 40; ++i) {
        auto log = RandomCommands(random, 10 + random() % 300);
        if (i % 4 == 1) log.resize(log.size() - 1 - random() % 2); // likely inside a command
        if (i % 4 == 2) log = test::PlainHeadered(log);
        logs.push_back(std::move(log));
    }
    return logs;
}

TEST(TranslateChunks, EveryChunkSizeGivesTheBytesAndErrorsOfTheWholeLog)
{
    int errors = 0;
    const auto logs = Logs();
    for (std::size_t i = 0; i < logs.size(); ++i) {
        const Outcome whole = Whole(logs[i]);
        errors += whole.code != 0;
        for (std::size_t chunk = 1; chunk <= 17; ++chunk) {
            // The expected size only steers the track's growth; a pipe doesn't know it.
            const std::uint64_t expected = chunk % 2 == 0 ? logs[i].size() : 0;
            ASSERT_EQ(Chunked(logs[i], chunk, expected), whole) << "log " << i << ", chunk " << chunk;
        }
        EXPECT_EQ(Chunked(logs[i], kReadChunkBytes, logs[i].size()), whole) << "log " << i;
    }
    // Both endings are covered: logs that convert and logs that fail.
    EXPECT_GE(errors, 10);
    EXPECT_LE(errors, static_cast<int>(logs.size()) - 20);
}

TEST(ConvertBytes, PackedAndGzippedLogsGiveTheBytesAndErrorsOfTheLogAtEveryPieceSize)
{
    // Unpacking happens as the pieces come: every cut of the packed stream, and of the commands
    // inside it, must land where reading them whole would.
    const auto logs = Logs();
    for (std::size_t i = 0; i < logs.size(); i += 3) {
        std::vector<std::vector<std::uint8_t>> files = {test::GzipPack(logs[i])};
        // Packing behind a header holds a bare command stream (a declared size of 0 means none).
        if (!logs[i].empty() && !HasGymHeader(logs[i])) {
            files.push_back(test::PackedHeadered(test::ZlibPack(logs[i]),
                                                 static_cast<std::uint32_t>(logs[i].size())));
        }
        for (const std::vector<std::uint8_t>& file : files) {
            const Outcome whole = OutcomeOf([&] { return test::ToVector(ConvertLog(file)); });
            for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                                      std::size_t{16}, std::size_t{17}, std::size_t{4096}}) {
                ConversionOptions options;
                options.chunkBytes = chunk;
                const Outcome pieces = OutcomeOf([&] { return test::ToVector(ConvertBytes(file, options)); });
                ASSERT_EQ(pieces, whole) << "log " << i << ", pieces of " << chunk;
            }
            // The bytes inside convert the same, error messages apart (they name the unpacked
            // stream).
            EXPECT_EQ(whole.bytes, Whole(logs[i]).bytes) << "log " << i;
            EXPECT_EQ(whole.code, Whole(logs[i]).code) << "log " << i;
        }
    }
}

// Zeros, then `tail`, handed over a chunk at a time without the log ever being in memory.
class ZerosThen {
public:
    ZerosThen(std::size_t zeros, std::vector<std::uint8_t> tail, std::size_t chunk)
        : zeros_(zeros), tail_(std::move(tail)), buffer_(ChunkReader::kMaxCarry + chunk)
    {
    }
    ByteView Next(ByteView carry)
    {
        if (!carry.empty()) std::memmove(buffer_.data(), carry.data(), carry.size());
        const std::size_t end = carry.size() + buffer_.size() - ChunkReader::kMaxCarry;
        std::size_t filled = carry.size();
        const std::size_t zeros = std::min(end - filled, zeros_ - std::min(read_, zeros_));
        std::memset(buffer_.data() + filled, 0, zeros);
        filled += zeros;
        read_ += zeros;
        for (; filled < end && read_ < zeros_ + tail_.size(); ++read_) {
            buffer_[filled++] = tail_[read_ - zeros_];
        }
        return ByteView(buffer_.data(), filled);
    }

private:
    std::size_t zeros_;
    std::vector<std::uint8_t> tail_;
    std::size_t read_ = 0;
    std::vector<std::uint8_t> buffer_;
};

TEST(TranslateChunks, AGapTooLongIsCountedAcrossChunks)
{
    // The write's first byte ends a chunk: the gap is counted over 257 chunks and the position
    // named is the write's in the whole log.
    constexpr std::size_t kChunk = std::size_t{1} << 20;
    constexpr std::size_t kZeros = 257 * kChunk - 1;
    ZerosThen chunks(kZeros, Hex("01 28 00"), kChunk);
    const Outcome outcome = OutcomeOf([&] {
        return test::ToVector(
            TranslateChunks([&chunks](ByteView carry) { return chunks.Next(carry); }, 0));
    });
    EXPECT_EQ(outcome.code, static_cast<int>(ErrorCode::GapTooLong));
    EXPECT_EQ(outcome.description, "a gap of " + std::to_string(kZeros) +
                                       " frames before the write at byte " +
                                       std::to_string(kZeros) +
                                       " is longer than a MIDI delta-time can hold (268435455)");

    // A fault of the input after the gap comes first, as when the log was read whole.
    ZerosThen tooLong(kZeros, Hex("01 28 00 00"), kChunk);
    const Outcome input = OutcomeOf([&] {
        return test::ToVector(TranslateChunks(
            [&tooLong](ByteView carry) {
                const ByteView piece = tooLong.Next(carry);
                if (piece.size() == carry.size()) {
                    throw VorlaneError(ErrorCode::InputTooLarge, "too long", "pipe");
                }
                return piece;
            },
            0));
    });
    EXPECT_EQ(input.code, static_cast<int>(ErrorCode::InputTooLarge));

    // The longest gap a delta-time holds, across chunks, is one event.
    ZerosThen longest(kMaxDeltaTime, Hex("01 28 00"), kChunk);
    const Bytes track =
        TranslateChunks([&longest](ByteView carry) { return longest.Next(carry); }, 0);
    EXPECT_EQ(test::ToVector(track), Hex("FF FF FF 7F 80 00 00 00 FF 2F 00"));
}

TEST(ConvertFile, GivesTheBytesAndErrorsOfTheWholeLogAtEveryChunkSize)
{
    test::TempDir dir;
    const auto logs = Logs();
    for (std::size_t i = 0; i < logs.size(); ++i) {
        const std::string in = dir / ("in" + std::to_string(i) + ".gym");
        test::WriteFile(in, logs[i]);
        Outcome whole = Whole(logs[i]);
        if (whole.code != 0) whole.file = in;
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, kReadChunkBytes}) {
            const std::string out = dir / "out.mid";
            const Outcome outcome = OutcomeOf([&] {
                ConversionOptions options;
                options.chunkBytes = chunk;
                const auto summary = ConvertFile(in, out, options);
                EXPECT_EQ(summary.inputBytes, logs[i].size());
                return test::ReadFile(out);
            });
            EXPECT_EQ(outcome, whole) << "log " << i << ", chunk " << chunk;
            fs::remove(out);
        }
    }
}

// What a walk of a piece told, one line a call.
struct ToldWalk {
    std::vector<std::string> told;
    std::vector<std::uint8_t> samples; // of every DacSamples, in order
    void Frames(std::size_t n) { told.push_back("frames " + std::to_string(n)); }
    void Write(std::uint8_t port, std::uint8_t reg, std::uint8_t data)
    {
        told.push_back("write " + std::to_string(port) + " " + std::to_string(reg) + " " + std::to_string(data));
    }
    void DacSamples(const std::uint8_t* at, std::size_t count)
    {
        if (told.empty() || told.back() != "samples") told.push_back("samples");
        for (std::size_t i = 0; i < count; ++i) samples.push_back(at[3 * i]);
    }
    void Psg(std::uint8_t data) { told.push_back("psg " + std::to_string(data)); }
};

TEST(WalkLogPiece, TellsEveryBurstOfSamplesWholeWhateverItsLengthAndWhatEndsIt)
{
    // Bursts are counted many at a time; where one ends inside such a group, not one sample
    // more or less may be told, nor the command after it lost. Sample values that look like
    // commands (0x00, 0x01, 0x2A) are among them.
    struct Tail {
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> told;
    };
    const std::vector<Tail> tails = {
        {{}, {}},
        {Hex("00 00"), {"frames 2"}},
        {Hex("01 28 F0"), {"write 0 40 240"}},
        {Hex("02 2A 10"), {"write 1 42 16"}},
        {Hex("01 2B 80"), {"write 0 43 128"}},
        {Hex("01 2A"), {}}, // cut short: carried to the next piece
        {Hex("03 9F"), {"psg 159"}},
        {Hex("07 00"), {"frames 1"}}, // an unknown byte is skipped alone
    };
    for (std::size_t length = 1; length <= 70; ++length) {
        std::vector<std::uint8_t> burst;
        std::vector<std::uint8_t> want;
        for (std::size_t i = 0; i < length; ++i) {
            const auto sample = static_cast<std::uint8_t>(std::vector<int>{0x00, 0x01, 0x2A, 0x55}[i % 4] + i / 4);
            burst.insert(burst.end(), {0x01, 0x2A, sample});
            want.push_back(sample);
        }
        for (std::size_t t = 0; t < tails.size(); ++t) {
            const Tail& tail = tails[t];
            ToldWalk walk;
            const std::vector<std::uint8_t> piece = Concat({burst, tail.bytes});
            const std::size_t carry = WalkLogPiece(piece, false, 0, {}, walk);
            std::vector<std::string> told = {"samples"};
            told.insert(told.end(), tail.told.begin(), tail.told.end());
            EXPECT_EQ(walk.told, told) << length << " samples, then tail " << t;
            EXPECT_EQ(walk.samples, want) << length << " samples, then tail " << t;
            EXPECT_EQ(carry, tail.told.empty() && !tail.bytes.empty() ? 2u : 0u) << length << ", " << t;
        }
    }
}

TEST(ChunkReader, HandsOverEveryByteBehindTheCarry)
{
    test::TempDir dir;
    std::mt19937 random(7);
    // Read as asked (a file of up to four chunks) and read ahead on a second thread, through a
    // ring many times over, with carries of every length up to the longest.
    for (const auto& [size, chunk] : {std::pair<std::size_t, std::size_t>{11, 4}, {17, 4},
                                      {5000, 4}, {300000, 1000}, {1 << 20, 64 * 1024}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes in chunks of " + std::to_string(chunk));
        std::vector<std::uint8_t> bytes(size);
        for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
        test::WriteFile(dir / "log.gym", bytes);
        ChunkReader reader(dir / "log.gym", chunk);
        EXPECT_EQ(reader.expectedSize(), bytes.size());
        std::vector<std::uint8_t> seen;
        ByteView piece = reader.Next({});
        EXPECT_EQ(piece.size(), std::min(size, chunk));
        for (;;) {
            // The last bytes of each piece come again in front of the next one.
            const std::size_t keep = std::min<std::size_t>(
                piece.size(), std::uniform_int_distribution<std::size_t>(0, ChunkReader::kMaxCarry)(random));
            const ByteView carry = piece.last(keep);
            seen.insert(seen.end(), piece.begin(), piece.end() - static_cast<std::ptrdiff_t>(keep));
            // The carry's bytes may be reused once Next returns.
            const std::vector<std::uint8_t> carried(carry.begin(), carry.end());
            piece = reader.Next(carry);
            ASSERT_GE(piece.size(), carried.size());
            ASSERT_TRUE(std::equal(carried.begin(), carried.end(), piece.begin()));
            if (piece.size() == carried.size()) break;
        }
        seen.insert(seen.end(), piece.begin(), piece.end());
        EXPECT_EQ(seen, bytes);
        EXPECT_EQ(reader.bytesRead(), bytes.size());
        // Past the end, every call hands over the carry alone.
        EXPECT_EQ(reader.Next(piece.last(std::min<std::size_t>(piece.size(), 3))).size(),
                  std::min<std::size_t>(piece.size(), 3));
    }
}

TEST(ChunkReader, ReadsAsFarAsTheFileReachedWhenOpenedAndStopsWhenDropped)
{
    test::TempDir dir;
    const std::vector<std::uint8_t> bytes(400000, 0x5A);
    test::WriteFile(dir / "log.gym", bytes);
    {
        ChunkReader reader(dir / "log.gym", 1000);
        std::ofstream(dir / "log.gym", std::ios::binary | std::ios::app) << "more";
        std::size_t total = 0;
        for (ByteView piece = reader.Next({}); !piece.empty(); piece = reader.Next({})) {
            total += piece.size();
        }
        EXPECT_EQ(total, bytes.size());
    }
    // A reader given up after one chunk, its filler waiting for room, ends at once.
    ChunkReader reader(dir / "log.gym", 1000);
    EXPECT_EQ(reader.Next({}).size(), 1000u);
}

// Another program cuts the file short while it is read: after the first chunk has been handed
// over, whether the rest is read as asked (four chunks) or ahead on the second thread (a hundred).
TEST(ChunkReader, AFileCutShortWhileReadIsAnErrorOfItsOwn)
{
    test::TempDir dir;
    const std::string path = dir / "log.gym";
    for (const std::size_t chunks : {std::size_t{4}, std::size_t{100}}) {
        SCOPED_TRACE(std::to_string(chunks) + " chunks");
        test::WriteFile(path, Repeat(0, chunks * 16));
        const auto error = test::ExpectError(ErrorCode::InputChanged, [&] {
            ChunkReader reader(path, 16);
            ASSERT_EQ(reader.Next({}).size(), 16u);
            ASSERT_EQ(::truncate(path.c_str(), 40), 0);
            while (!reader.Next({}).empty()) {
            }
        });
        EXPECT_EQ(error.file(), path);
        // The second thread may have read more than the cut leaves before it was made.
        const std::string before = "the input changed while it was read: it ended after ";
        const std::string after = " of the " + std::to_string(chunks * 16) +
                                  " bytes it had when it was opened";
        ASSERT_EQ(error.description().rfind(before, 0), 0u) << error.description();
        EXPECT_EQ(error.description().substr(error.description().size() - after.size()), after);
    }
}

// "-" is standard input, read from where its descriptor stands: a file behind `<` that a shell
// has read part of, or a pipe.
TEST(ChunkReader, ReadsStandardInput)
{
    test::TempDir dir;
    const std::vector<std::uint8_t> bytes = Concat({Hex("AA BB"), Repeat(0x5A, 300)});
    test::WriteFile(dir / "log.gym", bytes);
    const int saved = ::dup(STDIN_FILENO);
    const int file = ::open((dir / "log.gym").c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::lseek(file, 2, SEEK_SET), 2);
    ::dup2(file, STDIN_FILENO);
    ::close(file);
    std::vector<std::uint8_t> seen;
    std::uint64_t expected = 0;
    {
        ChunkReader reader(kStandardStream, 64);
        expected = reader.expectedSize();
        for (ByteView piece = reader.Next({}); !piece.empty(); piece = reader.Next({})) {
            seen.insert(seen.end(), piece.begin(), piece.end());
        }
    }
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(expected, 300u);
    EXPECT_EQ(seen, Repeat(0x5A, 300));
}

TEST(ChunkReader, RefusesWhatReadWholeFileRefuses)
{
    test::TempDir dir;
    test::WriteFile(dir / "big.gym", Repeat(0, 11));
    const auto codeOf = [](auto action) {
        try {
            action();
        } catch (const VorlaneError& error) {
            return error.code();
        }
        return ErrorCode{};
    };
    EXPECT_EQ(codeOf([&] { ChunkReader(dir / "big.gym", 4, 10); }), ErrorCode::InputTooLarge);
    EXPECT_EQ(codeOf([&] { ChunkReader(dir / "gone.gym"); }), ErrorCode::InputNotFound);
    EXPECT_EQ(codeOf([&] { ChunkReader(dir.path().string()); }), ErrorCode::InputIsFolder);

    // A pipe has no size to check first: what it yields past the limit is refused, a pipe of
    // exactly the limit read whole.
    for (const std::size_t yielded : {10u, 11u}) {
        const std::string fifo = dir / ("pipe" + std::to_string(yielded));
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        std::thread writer([&] { test::WriteFile(fifo, Repeat(0, yielded)); });
        std::uint64_t read = 0;
        const ErrorCode code = codeOf([&] {
            ChunkReader reader(fifo, 3, 10);
            while (!reader.Next({}).empty()) {
            }
            read = reader.bytesRead();
        });
        writer.join();
        if (yielded == 10) {
            EXPECT_EQ(read, 10u);
            EXPECT_EQ(code, ErrorCode{});
        } else {
            EXPECT_EQ(code, ErrorCode::InputTooLarge);
        }
    }
}

} // namespace
} // namespace vorlane
