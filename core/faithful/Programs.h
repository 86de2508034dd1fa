#pragma once

#include "faithful/FmChip.h"

namespace vorlane {

// What shapes the sound of an FM patch, read from its registers: how the envelopes of its
// carriers that are heard (attack rate above 0, level below 127) run (the chip's rates as
// times, without key scaling) and how strongly it is modulated.
struct PatchSound {
    int algorithm = 0;
    int feedback = 0;
    int carriers = 1;            // operators heard at the output
    double attackSeconds = 0.0;  // the quickest carrier's attack
    double holdSeconds = 0.0;    // while held, until the longest-ringing carrier is 30 dB down
    double releaseSeconds = 0.0; // after the key-off, until the longest carrier is 30 dB down
    double brightness = 0.0;     // loud modulators (1 each at level 0, 0 from level 0x40 on),
                                 // plus feedback (a half at 7)
    bool bell = false;           // a loud modulator at a multiple that is no whole multiple or
                                 // fraction of a carrier's, or 7 times it or more
};

// Hold times of a patch that never fades while held.
constexpr double kForever = 1.0e9;

PatchSound SoundOf(const FmChip::PatchBytes& patch);

// A patch's notes last this long on average, or less, are short: a program whose attack takes
// 100 ms or more in the soundfont would barely sound before they end.
constexpr double kShortNoteSeconds = 0.25;
// Notes this long on average, or less, are hits: a frame or two of tone, then silence (a driver
// dropping the F-number to 0, or keying off), which no pitched program plays.
constexpr double kHitNoteSeconds = 0.035;

// The General MIDI program (0-111, never sound effects, and of the percussive family only the
// Synth Drum) for a patch that plays around MIDI note `meanNote`, its notes short
// (kShortNoteSeconds) or not, at `distinctNotes` pitches (the nearest notes it started), its
// notes hits (kHitNoteSeconds) or not. The first rule that fits gives the family's program:
//   a drum (at most 6 pitches, and hits, or feedback 6 or more, a bell, and percussive or its
//     notes short): 118 (Synth Drum);
//   percussive (falls 30 dB within 1.5 s while held):
//     below note 48: bass, 33 (Electric Bass, finger) or 34 (picked) when bright (1 or more);
//     bell-like: chromatic percussion, ringing 0.5 s or more 9 (Glockenspiel) from note 72,
//       else 11 (Vibraphone); shorter 13 (Xylophone) from note 72, else 12 (Marimba);
//     within 0.4 s: guitar, 24 (Nylon) or 25 (Steel) when bright (0.5 or more);
//     else piano: 4 (Electric Piano 1) with two carriers or more, else 0 (Acoustic Grand);
//   sustained:
//     below note 48: bass, 38 (Synth Bass 1) or 39 (Synth Bass 2) when bright;
//     three carriers or more, an attack within 30 ms and little modulation (under 0.5):
//       organ, 16 (Drawbar) or 18 (Rock) with feedback 4 or more;
//     an attack of 80 ms or more: pad 89 (Warm) when it takes 300 ms or more or its release
//       1 s or more, else strings 48 (String Ensemble 1);
//     bright (1.2 or more): 81 (Sawtooth Lead) from note 67, else brass 61 (Brass Section);
//     half as bright (0.5 or more): reed, 66 (Tenor Sax) below note 60, 65 (Alto Sax) below 72,
//       else 68 (Oboe);
//     else, soft: 82 (Calliope Lead) from note 60, else 16 (Drawbar Organ).
// Then, where the soundfont plays that program away from the written pitch, another of its
// family that it plays at the written pitch: 9 -> 8 (Celesta), 16 -> 20 (Reed Organ), 18 -> 23
// (Tango Accordion), 61 -> 62 (Synth Brass 1), 66 -> 65 (Alto Sax), 68 -> 64 (Soprano Sax);
// where its held sound is heard starting notes of its own, 39 -> 38 (Synth Bass 1); and
// for short notes, where its attack is slow or its held sound swells or wavers, one that starts
// each note sharply: 48 -> 45 (Pizzicato Strings), 89 -> 88 (New Age Pad), 81 and 61 -> 84
// (Charang Lead), 65, 66 and 68 -> 64 (Soprano Sax).
int ProgramForPatch(const FmChip::PatchBytes& patch, double meanNote, bool shortNotes = false, int distinctNotes = 1,
                    bool hits = false);

// The program of an FM drum (ProgramForPatch): 118 (Synth Drum).
constexpr int kSynthDrumProgram = 118;

// The program of the PSG's square waves: 80 (Square Lead).
constexpr int kSquareWaveProgram = 80;

} // namespace vorlane
