#include "faithful/Faithful.h"

#include "Error.h"
#include "FileIO.h"
#include "LogCommands.h"
#include "faithful/FmVoices.h"
#include "faithful/MidiTracks.h"
#include "faithful/Voice.h"

#include <string>
#include <vector>

namespace vorlane {

namespace {

// The first track: tempo, and what the log's header tells about the song.
Bytes ConductorTrack(const GymHeader* header, const FaithfulOptions& options, std::uint32_t end)
{
    TrackWriter track;
    if (header != nullptr && !header->title.empty()) track.Meta(0, kMetaTrackName, header->title);
    if (header != nullptr && !header->game.empty())
        track.Meta(0, kMetaText, "game: " + header->game);
    if (header != nullptr && !header->copyright.empty())
        track.Meta(0, kMetaCopyright, header->copyright);
    track.Tempo(0, options.tempo);
    // The loop starts after that many frames, as --info shows it (0 means no loop).
    if (header != nullptr && header->loopStart != 0)
        track.Meta(header->loopStart, kMetaMarker, "loop start");
    return track.Finish(end);
}

} // namespace

Bytes ConvertCommandsFaithful(ByteView commands, const GymHeader* header,
                              const FaithfulOptions& options, StreamPlace place)
{
    FmChip fm(options);
    std::vector<VoiceTrackBuilder> fmVoices;
    for (std::size_t i = 0; i < kFmChannels.size(); ++i) {
        fmVoices.emplace_back(VoiceConfig{"FM " + std::to_string(i + 1), kFmChannels[i],
                                          options.bends, options.levels});
    }

    std::uint32_t frame = 0;
    bool written = false; // something was written since the last frame ended
    const auto endFrame = [&] {
        for (std::size_t i = 0; i < kFmChannels.size(); ++i) {
            if (fm.Changed(kFmChannels[i])) fmVoices[i].Frame(frame, fm.Sample(kFmChannels[i]));
        }
        fm.EndFrame();
        ++frame;
        written = false;
    };
    WalkLogCommands(
        commands, place, endFrame,
        [&](std::uint8_t port, std::uint8_t reg, std::uint8_t data) {
            fm.Write(port, reg, data);
            written = true;
        },
        [](std::uint8_t /*psgData*/) {});
    // Writes after the last frame marker still sound for a frame.
    if (written) endFrame();

    std::vector<Bytes> tracks;
    tracks.push_back(ConductorTrack(header, options, frame));
    for (VoiceTrackBuilder& voice : fmVoices) {
        VoiceTrack track = voice.Finish(frame);
        if (track.sounded()) tracks.push_back(std::move(track.bytes));
    }
    std::vector<ByteView> views(tracks.begin(), tracks.end());
    return MultiTrackFileBytes(options.division, views);
}

Bytes ConvertLogFaithful(ByteView fileBytes, const FaithfulOptions& options)
{
    const GymLog log = OpenGymLog(fileBytes);
    return ConvertCommandsFaithful(log.Commands(fileBytes), log.hasHeader ? &log.header : nullptr,
                                   options, log.Place());
}

std::size_t ConvertFileFaithful(const std::string& input, const std::string& output,
                                const FaithfulOptions& options)
{
    CheckOutputPath(output);
    CheckDistinctFiles(input, output);
    const Bytes log = ReadWholeFile(input);
    Bytes midi;
    try {
        midi = ConvertLogFaithful(log, options);
    } catch (const VorlaneError& error) {
        throw error.file().empty() ? error.withFile(input) : error;
    }
    try {
        WriteFileAtomically(output, {ByteView(midi)});
    } catch (const VorlaneError& error) {
        throw error.file().empty() ? error.withFile(output) : error;
    }
    return midi.size();
}

} // namespace vorlane
