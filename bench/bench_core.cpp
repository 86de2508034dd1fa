// Throughput of the conversion core on logs composed in memory, in bytes of log per second.
#include "vorlane/Channel.h"
#include "vorlane/Convert.h"
#include "LogShapes.h"
#include "Pipeline.h"
#include "plain/Translate.h"
#include "faithful/Faithful.h"
#include "formats/vgm/VgmSource.h"
#include "vorlane/Limits.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <utility>
#include <string>

namespace vorlane::bench {

namespace {

// About three minutes of a captured song.
constexpr std::int64_t kSongBytes = 1'200'000;

const Bytes& LogOf(LogShape shape, std::size_t bytes)
{
    static std::map<std::pair<LogShape, std::size_t>, Bytes> logs;
    auto [it, fresh] = logs.try_emplace({shape, bytes});
    if (fresh) it->second = ComposeLog(shape, bytes);
    return it->second;
}

// The walk alone, into a fresh track each time, as a conversion does it.
void Translate(benchmark::State& state, LogShape shape)
{
    const Bytes& log = LogOf(shape, static_cast<std::size_t>(state.range(0)));
    std::size_t trackBytes = 0;
    for (auto _ : state) {
        ChannelTable channels{};
        std::uint8_t current = 0;
        Bytes track;
        TranslateCommands(log, channels, current, track);
        trackBytes = track.size();
        benchmark::DoNotOptimize(track.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
    state.SetComplexityN(static_cast<std::int64_t>(log.size()));
    state.counters["track_bytes"] = static_cast<double>(trackBytes);
}

// The whole in-memory conversion: header check, walk, End of Track, file assembly.
void Convert(benchmark::State& state, LogShape shape)
{
    const Bytes& log = LogOf(shape, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Bytes file = ConvertLog(log);
        benchmark::DoNotOptimize(file.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
}

// The faithful conversion of the same log, file assembly included: it listens to every write the
// plain walk steps over, so it is measured against the plain walk of the same shape.
void Faithful(benchmark::State& state, LogShape shape)
{
    const Bytes& log = LogOf(shape, static_cast<std::size_t>(state.range(0)));
    std::size_t fileBytes = 0;
    ConversionOptions faithful;
    faithful.faithful = true;
    for (auto _ : state) {
        Bytes file = ConvertBytes(log, faithful);
        fileBytes = file.size();
        benchmark::DoNotOptimize(file.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
    state.counters["file_bytes"] = static_cast<double>(fileBytes);
}

// Pieces of a read's size out of memory, the carry in front, as a file reader hands them over.
NextChunk PiecesOf(const Bytes& file, Bytes& buffer, std::size_t& read)
{
    buffer.resize(kReadChunkBytes + kMaxCarry);
    read = 0;
    return [&file, &buffer, &read](ByteView carry) {
        std::copy(carry.begin(), carry.end(), buffer.begin());
        const std::size_t count = std::min(kReadChunkBytes, file.size() - read);
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(read), count,
                    buffer.begin() + static_cast<std::ptrdiff_t>(carry.size()));
        read += count;
        return ByteView(buffer.data(), carry.size() + count);
    };
}

const Bytes& VgmOf(LogShape shape, std::size_t bytes)
{
    static std::map<std::pair<LogShape, std::size_t>, Bytes> files;
    auto [it, fresh] = files.try_emplace({shape, bytes});
    if (fresh) it->second = LogAsVgm(LogOf(shape, bytes));
    return it->second;
}

// A VGM of the shape through the VGM source into the walk, piece by piece as a conversion goes,
// in bytes of the VGM a second (the GYM form's bytes a second in a counter): the plain
// conversion, which needs no DAC samples, and with them, as the faithful one reads them.
void TranslateVgm(benchmark::State& state, LogShape shape, VgmSamples samples)
{
    const Bytes& log = LogOf(shape, static_cast<std::size_t>(state.range(0)));
    const Bytes& vgm = VgmOf(shape, static_cast<std::size_t>(state.range(0)));
    Bytes buffer;
    std::size_t read = 0;
    std::size_t trackBytes = 0;
    for (auto _ : state) {
        VgmSource source(PiecesOf(vgm, buffer, read), vgm.size(), 60, " of the file", samples);
        ChannelTable channels{};
        std::uint8_t current = 0;
        Bytes track;
        TranslatePlain(source, channels, current, track);
        trackBytes = track.size();
        benchmark::DoNotOptimize(track.data());
    }
    state.counters["track_bytes"] = static_cast<double>(trackBytes); // as the GYM form's
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * vgm.size()));
    state.counters["gym_bytes_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * log.size()), benchmark::Counter::kIsRate);
}

// A VGM of the shape through the whole path in memory, as ConvertLog and Faithful time the log,
// in bytes of the VGM a second (the log's bytes a second in a counter).
void ConvertVgm(benchmark::State& state, LogShape shape, bool faithful)
{
    const Bytes& log = LogOf(shape, static_cast<std::size_t>(state.range(0)));
    const Bytes& vgm = VgmOf(shape, static_cast<std::size_t>(state.range(0)));
    ConversionOptions options;
    options.faithful = faithful;
    std::size_t fileBytes = 0;
    for (auto _ : state) {
        Bytes file = ConvertBytes(vgm, options);
        fileBytes = file.size();
        benchmark::DoNotOptimize(file.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * vgm.size()));
    state.counters["file_bytes"] = static_cast<double>(fileBytes);
    state.counters["gym_bytes_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * log.size()), benchmark::Counter::kIsRate);
}

// The VGM source alone: the writes handed over and dropped.
void ReadVgm(benchmark::State& state, LogShape shape, VgmSamples samples)
{
    const Bytes& vgm = VgmOf(shape, static_cast<std::size_t>(state.range(0)));
    Bytes buffer;
    std::size_t read = 0;
    std::size_t writes = 0;
    for (auto _ : state) {
        VgmSource source(PiecesOf(vgm, buffer, read), vgm.size(), 60, " of the file", samples);
        writes = 0;
        for (ByteView piece = source.Next({}); !piece.empty(); piece = source.Next({})) {
            writes += piece.size();
            benchmark::DoNotOptimize(piece.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * vgm.size()));
    state.counters["log_bytes"] = static_cast<double>(writes);
}

// A VGM of `streams` DAC streams that loop over one 256-byte block at the highest frequency (a
// write each sample) for `seconds`: 2 KB of file that asks for streams times samples writes.
Bytes StreamsVgm(std::size_t streams, std::uint32_t seconds)
{
    const auto le32 = [](Bytes& out, std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    Bytes data = {0x67, 0x66, 0x00};
    le32(data, 256);
    for (unsigned i = 0; i < 256; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + (i >> 3)));
    data.insert(data.end(), {0x52, 0x2B, 0x80}); // the DAC on
    for (std::size_t id = 0; id < streams; ++id) {
        const auto i = static_cast<std::uint8_t>(id);
        data.insert(data.end(), {0x90, i, 0x02, 0x00, 0x2A, 0x91, i, 0x00, 0x01, 0x00, 0x92, i});
        le32(data, 0xFFFFFFFF);
        data.insert(data.end(), {0x95, i, 0x00, 0x00, 0x01});
    }
    for (std::uint64_t left = std::uint64_t{seconds} * 44100; left > 0;) {
        const auto wait = static_cast<std::uint16_t>(std::min<std::uint64_t>(left, 0xFFFF));
        data.insert(data.end(), {0x61, static_cast<std::uint8_t>(wait), static_cast<std::uint8_t>(wait >> 8)});
        left -= wait;
    }
    data.push_back(0x66);
    Bytes file(0x100, 0);
    const auto put = [&file](std::size_t at, std::uint32_t value) {
        for (int k = 0; k < 4; ++k) file[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(value >> (8 * k));
    };
    file[0] = 'V'; file[1] = 'g'; file[2] = 'm'; file[3] = ' ';
    put(0x04, static_cast<std::uint32_t>(0x100 + data.size() - 4));
    put(0x08, 0x171);
    put(0x2C, 7670453);
    put(0x34, 0x100 - 0x34);
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// Many DAC streams over 10 s of song, faithfully converted (their writes are the faithful
// listener's), in streams' writes a second: the cost should follow the writes, not their square.
void FaithfulVgmStreams(benchmark::State& state)
{
    const Bytes vgm = StreamsVgm(static_cast<std::size_t>(state.range(0)), 10);
    ConversionOptions faithful;
    faithful.faithful = true;
    for (auto _ : state) {
        Bytes file = ConvertBytes(vgm, faithful);
        benchmark::DoNotOptimize(file.data());
    }
    state.counters["writes_per_second"] = benchmark::Counter(
        static_cast<double>(state.iterations() * state.range(0) * 10 * 44100),
        benchmark::Counter::kIsRate);
}

} // namespace

} // namespace vorlane::bench

int main(int argc, char** argv)
{
    using namespace vorlane::bench;
    for (const LogShape shape : kAllShapes) {
        const std::string name(ShapeName(shape));
        benchmark::RegisterBenchmark(("Translate/" + name).c_str(), Translate, shape)
            ->Arg(kSongBytes)
            ->Unit(benchmark::kMicrosecond);
    }
    // A capture-shaped log from one song to 64 songs: the cost should grow with the length alone.
    auto* growth = benchmark::RegisterBenchmark("TranslateGrowth/capture", Translate,
                                                LogShape::Capture);
    for (const std::int64_t songs : {1, 4, 16, 64}) growth->Arg(songs * kSongBytes);
    growth->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
    // The whole path in memory, the source of chip writes included, plain and faithful.
    for (const LogShape shape : kAllShapes) {
        const std::string name(ShapeName(shape));
        benchmark::RegisterBenchmark(("ConvertLog/" + name).c_str(), Convert, shape)
            ->Arg(kSongBytes)
            ->Unit(benchmark::kMicrosecond);
    }
    for (const LogShape shape : kAllShapes) {
        const std::string name(ShapeName(shape));
        benchmark::RegisterBenchmark(("Faithful/" + name).c_str(), Faithful, shape)
            ->Arg(kSongBytes)
            ->Unit(benchmark::kMicrosecond);
    }
    // The capture shape as a VGM: the whole path as ConvertLog/capture and Faithful/capture,
    // then its parts (the source and the walk, the source alone), with and without samples.
    benchmark::RegisterBenchmark("ConvertVgm/capture", ConvertVgm, LogShape::Capture, false)
        ->Arg(kSongBytes)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("FaithfulVgm/capture", ConvertVgm, LogShape::Capture, true)
        ->Arg(kSongBytes)
        ->Unit(benchmark::kMicrosecond);
    for (const auto& [name, samples] : {std::pair{"", vorlane::VgmSamples::Dropped},
                                        std::pair{"WithSamples", vorlane::VgmSamples::Kept}}) {
        benchmark::RegisterBenchmark(("TranslateVgm" + std::string(name) + "/capture").c_str(),
                                     TranslateVgm, LogShape::Capture, samples)
            ->Arg(kSongBytes)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("ReadVgm" + std::string(name) + "/capture").c_str(), ReadVgm,
                                     LogShape::Capture, samples)
            ->Arg(kSongBytes)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("FaithfulVgmStreams", FaithfulVgmStreams)
        ->Arg(1)
        ->Arg(64)
        ->Arg(255)
        ->Unit(benchmark::kMillisecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
