#include "faithful/Faithful.h"

#include "Error.h"
#include "FileIO.h"
#include "faithful/FmVoices.h"
#include "faithful/MidiTracks.h"
#include "faithful/Voice.h"

#include <string>
#include <vector>

namespace vorlane {

namespace {

constexpr std::uint8_t kCmdFrame = 0x00;
constexpr std::uint8_t kCmdWritePort0 = 0x01;
constexpr std::uint8_t kCmdWritePort1 = 0x02;
constexpr std::uint8_t kCmdPsgWrite = 0x03;

[[noreturn]] void CutShort(std::uint8_t command, std::size_t position)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name = "0x";
    name += kHex[command >> 4];
    name += kHex[command & 0x0F];
    throw VorlaneError(ErrorCode::LogCutShort, "the log ends inside a command (" + name +
                                                   " at byte " + std::to_string(position) + ")");
}

// The first track: tempo, and what the log's header tells about the song.
Bytes ConductorTrack(const GymHeader* header, const FaithfulOptions& options, std::uint32_t end)
{
    TrackWriter track;
    if (header != nullptr && !header->title.empty()) track.Meta(0, kMetaTrackName, header->title);
    if (header != nullptr && !header->game.empty()) track.Meta(0, kMetaText, "game: " + header->game);
    if (header != nullptr && !header->copyright.empty())
        track.Meta(0, kMetaCopyright, header->copyright);
    track.Tempo(0, options.tempo);
    // The header counts frames from 1 (0 means no loop); the first frame is tick 0.
    if (header != nullptr && header->loopStart != 0)
        track.Meta(header->loopStart - 1, kMetaMarker, "loop start");
    return track.Finish(end);
}

} // namespace

Bytes ConvertCommandsFaithful(ByteView commands, const GymHeader* header,
                              const FaithfulOptions& options)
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

    const std::uint8_t* const data = commands.data();
    const std::size_t size = commands.size();
    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t command = data[pos];
        switch (command) {
        case kCmdFrame:
            endFrame();
            ++pos;
            break;
        case kCmdWritePort0:
        case kCmdWritePort1:
            if (size - pos < 3) CutShort(command, pos);
            fm.Write(static_cast<std::uint8_t>(command - kCmdWritePort0), data[pos + 1], data[pos + 2]);
            written = true;
            pos += 3;
            break;
        case kCmdPsgWrite:
            if (size - pos < 2) CutShort(command, pos);
            pos += 2;
            break;
        default:
            ++pos;
            break;
        }
    }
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
                                   options);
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
