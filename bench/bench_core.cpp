// Throughput of the conversion core on logs composed in memory, in bytes of log per second.
#include "Channel.h"
#include "Convert.h"
#include "LogShapes.h"
#include "Translate.h"

#include <benchmark/benchmark.h>

#include <map>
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
    benchmark::RegisterBenchmark("ConvertLog/capture", Convert, LogShape::Capture)
        ->Arg(kSongBytes)
        ->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
