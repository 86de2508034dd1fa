#pragma once

#include <cstdint>
#include <string>
#include <map>

namespace vorlane {

constexpr double kNtscFrameRate = 60.0;
constexpr double kPalFrameRate = 50.0;

// How the faithful conversion hears the chips and lays out time. A clock or frame rate of 0 is
// the log's own where it names one (a VGM's header), else an NTSC console's at 60 frames a
// second. The division is the beat's length in ticks, found in the music unless `bpm` sets it.
struct FaithfulOptions {
    double fmClockHz = 0.0;  // YM2612 master clock
    double psgClockHz = 0.0; // SN76489 clock
    double frameRate = 0.0;
    double bpm = 0.0; // beats a minute by hand; 0 estimates the beat from the note onsets

    // Each can be switched off on its own; off gives the plain behaviour for that part.
    bool bends = true;   // follow frequency changes with pitch bends (else: key-on pitch only)
    bool levels = true;  // velocity and Expression from the level (else: velocity 127)
    bool patches = true; // programs by patch, with "patch N" texts (else: no Program Change)
    // The chip's vibrato as Modulation (CC 1) at its depth, not as bends that follow it frame by
    // frame: a lighter file. No vibrato at all without bends.
    bool vibratoAsModulation = false;

    // General MIDI programs (0-127) set by hand for patches, by patch number ("patch N"); the
    // others get the program their sound suggests.
    std::map<int, int> programs;
};

// `options` for a PAL console: 50 frames a second and the PAL clocks of both chips, whatever
// the log says.
FaithfulOptions PalOptions(FaithfulOptions options = {});

// The beat grid written to a faithful file: every frame is the same whole number of ticks, so
// every event stays on its frame; the division is the beat in ticks and the tempo its length in
// microseconds. A beat of a whole number of frames is one tick a frame; one of 25.71 frames
// (140 bpm) is 7 ticks a frame and 180 a beat.
struct TempoGrid {
    std::uint16_t division = 30;     // ticks a quarter
    std::uint32_t tempo = 500000;    // µs a quarter
    std::uint16_t ticksPerFrame = 1;
    bool estimated = false;          // true when found in the music, false for the fallback
    // How the music was laid on the grid, for --verbose: the beats of a bar, the ticks of silence
    // in front that put the first downbeat on a bar line, and the driver's rows the notes keep to
    // (0 frames: none found) with how closely they keep to them (0-1).
    int beatsPerBar = 4;
    std::uint32_t leadInTicks = 0;
    double rowFrames = 0.0;
    double rowStrength = 0.0;
    // The phase, and how sure the beat is as a notation program reads it: the log's frame of the
    // first downbeat (-1: no beat found), and the share (0-1) of the beats that notes start near
    // whose first note starts within 1/32 beat of it (-1: none).
    double downbeatFrame = -1.0;
    double beatsOnTime = -1.0;

    double Bpm() const { return 60.0e6 / tempo; }
    double FramesPerBeat() const { return static_cast<double>(division) / ticksPerFrame; }
};

// "28 frames", or "25.71 frames, 7 ticks a frame": the beat of a grid, for messages.
std::string DescribeBeat(const TempoGrid& grid);

} // namespace vorlane
