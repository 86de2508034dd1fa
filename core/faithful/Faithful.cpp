#include "faithful/Faithful.h"

#include "Error.h"
#include "FileIO.h"
#include "LogCommands.h"
#include "faithful/Dac.h"
#include "faithful/FmVoices.h"
#include "faithful/MidiTracks.h"
#include "faithful/Psg.h"
#include "faithful/Voice.h"

#include <string>
#include <vector>

namespace vorlane {

namespace {

// The first track: tempo, and what the log's header tells about the song.
Bytes ConductorTrack(const GymHeader* header, const TempoGrid& grid, std::uint32_t end)
{
    TrackWriter track;
    if (header != nullptr && !header->title.empty()) track.Meta(0, kMetaTrackName, header->title);
    if (header != nullptr && !header->game.empty())
        track.Meta(0, kMetaText, "game: " + header->game);
    if (header != nullptr && !header->copyright.empty())
        track.Meta(0, kMetaCopyright, header->copyright);
    track.Tempo(0, grid.tempo);
    // The loop starts after that many frames, as --info shows it (0 means no loop).
    if (header != nullptr && header->loopStart != 0)
        track.Meta(header->loopStart, kMetaMarker, "loop start");
    return track.Finish(end);
}

constexpr std::uint8_t kDacFmChannel = 6; // FM 6, whose output the DAC takes over
constexpr std::uint8_t kDacNote = 36;      // Bass Drum 1

// The DAC's hits as a drum track.
VoiceTrack DacTrack(const std::vector<DacHit>& hits, std::uint32_t end)
{
    VoiceTrackBuilder dac(VoiceConfig{"DAC", kDrumChannel, false, true});
    VoiceFrame hit;
    hit.pitch = kDacNote;
    for (const DacHit& h : hits) {
        hit.sounding = hit.restarted = true;
        dac.Frame(h.start, hit);
        hit.sounding = hit.restarted = false;
        dac.Frame(h.end, hit);
    }
    return dac.Finish(end);
}

} // namespace

Bytes ConvertCommandsFaithful(ByteView commands, const GymHeader* header,
                              const FaithfulOptions& options, StreamPlace place,
                              TempoGrid* tempoUsed)
{
    FmChip fm(options);
    std::vector<VoiceTrackBuilder> fmVoices;
    for (std::size_t i = 0; i < kFmChannels.size(); ++i) {
        fmVoices.emplace_back(VoiceConfig{"FM " + std::to_string(i + 1), kFmChannels[i],
                                          options.bends, options.levels});
    }

    PsgChip psg(options.psgClockHz);
    std::vector<VoiceTrackBuilder> psgVoices;
    for (std::size_t i = 0; i < kPsgToneVoices; ++i) {
        psgVoices.emplace_back(VoiceConfig{"PSG " + std::to_string(i + 1), kPsgToneChannels[i],
                                           options.bends, options.levels});
    }
    VoiceTrackBuilder noise(VoiceConfig{"Noise", kDrumChannel, false, options.levels});
    DacDetector dac;
    bool dacWasOn = false;

    std::uint32_t frame = 0;
    bool written = false; // something was written since the last frame ended
    const auto endFrame = [&] {
        const bool dacSwitched = dac.enabled() != dacWasOn;
        dacWasOn = dac.enabled();
        for (std::size_t i = 0; i < kFmChannels.size(); ++i) {
            const std::uint8_t channel = kFmChannels[i];
            const bool dacChannel = channel == kDacFmChannel;
            if (!fm.Changed(channel) && !(dacChannel && dacSwitched)) continue;
            VoiceFrame state = fm.Sample(channel);
            // While the DAC plays, FM 6 is not heard.
            if (dacChannel && dac.enabled()) state.sounding = state.restarted = false;
            fmVoices[i].Frame(frame, state);
        }
        fm.EndFrame();
        for (std::size_t i = 0; i < kPsgToneVoices; ++i) {
            if (psg.Changed(i)) psgVoices[i].Frame(frame, psg.Tone(i));
        }
        if (psg.Changed(kPsgNoiseVoice)) noise.Frame(frame, psg.Noise());
        psg.EndFrame();
        ++frame;
        written = false;
    };
    WalkLogCommands(
        commands, place, endFrame,
        [&](std::uint8_t port, std::uint8_t reg, std::uint8_t data) {
            fm.Write(port, reg, data);
            if (port == 0) dac.Write(frame, reg, data);
            written = true;
        },
        [&](std::uint8_t psgData) {
            psg.Write(psgData);
            written = true;
        });
    // Writes after the last frame marker still sound for a frame.
    if (written) endFrame();

    // Voice tracks in the order of their channels: FM 1-6, Noise, DAC, PSG 1-3.
    std::vector<VoiceTrack> voices;
    for (VoiceTrackBuilder& voice : fmVoices) voices.push_back(voice.Finish(frame));
    voices.push_back(noise.Finish(frame));
    voices.push_back(DacTrack(dac.Finish(), frame));
    for (VoiceTrackBuilder& voice : psgVoices) voices.push_back(voice.Finish(frame));

    std::vector<std::uint32_t> onsets;
    for (const VoiceTrack& voice : voices)
        onsets.insert(onsets.end(), voice.onsets.begin(), voice.onsets.end());
    const TempoGrid grid = options.bpm > 0 ? GridForBpm(options.bpm, options.frameRate)
                                           : EstimateTempo(onsets, options.frameRate);
    if (tempoUsed != nullptr) *tempoUsed = grid;

    std::vector<Bytes> tracks;
    tracks.push_back(ConductorTrack(header, grid, frame));
    for (VoiceTrack& voice : voices) {
        if (voice.sounded()) tracks.push_back(std::move(voice.bytes));
    }
    std::vector<ByteView> views(tracks.begin(), tracks.end());
    return MultiTrackFileBytes(grid.division, views);
}

Bytes ConvertLogFaithful(ByteView fileBytes, const FaithfulOptions& options, TempoGrid* tempoUsed)
{
    const GymLog log = OpenGymLog(fileBytes);
    return ConvertCommandsFaithful(log.Commands(fileBytes), log.hasHeader ? &log.header : nullptr,
                                   options, log.Place(), tempoUsed);
}

std::size_t ConvertFileFaithful(const std::string& input, const std::string& output,
                                const FaithfulOptions& options, TempoGrid* tempoUsed)
{
    CheckOutputPath(output);
    CheckDistinctFiles(input, output);
    const Bytes log = ReadWholeFile(input);
    Bytes midi;
    try {
        midi = ConvertLogFaithful(log, options, tempoUsed);
    } catch (const VorlaneError& error) {
        throw error.namingFile(input);
    }
    try {
        WriteFileAtomically(output, {ByteView(midi)});
    } catch (const VorlaneError& error) {
        throw error.namingFile(output);
    }
    return midi.size();
}

} // namespace vorlane
