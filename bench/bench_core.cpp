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

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
