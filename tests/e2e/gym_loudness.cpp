// Plays .gym logs on a chip emulator (Game_Music_Emu) and checks that every FM part sounds: each
// FM channel that a log keys on is rendered alone, and every one of its notes must be louder than
// a threshold over the frames it is keyed. Written for the example logs, whose notes would be
// silent on a real chip without a patch (a reset chip's attack rates are 0).
//
// Usage: vorlane_gym_loudness [--threshold DBFS] FILE.gym...
// Prints one line per FM channel: its notes, their loudness together and the quietest note's.
// Exit status 0 when every note is loud enough, 1 otherwise, 2 for a usage error.

#include <gme/gme.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kSampleRate = 44100;
constexpr int kFramesPerSecond = 60;
constexpr int kSamplesPerFrame = kSampleRate / kFramesPerSecond; // per side of the stereo pair
constexpr std::size_t kHeaderBytes = 428;
constexpr std::size_t kPackedSizeAt = 0x1A8;
constexpr int kFmChannels = 6;
constexpr double kFullScale = 32768.0;
// Frames of silence with nothing keyed that are played; the rest of a longer silence is left out.
constexpr int kLongestSilence = 2 * kFramesPerSecond;

struct Note {
    int start; // first keyed frame
    int end;   // first frame keyed off again
};

Bytes ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("can't open it");
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

std::uint32_t LittleEndian32(const Bytes& data, std::size_t at)
{
    return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 | std::uint32_t(data[at + 2]) << 16 |
           std::uint32_t(data[at + 3]) << 24;
}

// The command stream of a log file: all of a bare log; behind a GYMX header, unpacked with zlib
// when the header gives a packed size. The emulator plays bare logs but no packed ones.
Bytes CommandStream(const Bytes& file)
{
    if (file.size() < 4 || std::memcmp(file.data(), "GYMX", 4) != 0) return file;
    if (file.size() < kHeaderBytes) throw std::runtime_error("a GYMX header cut short");
    const std::uint32_t unpacked = LittleEndian32(file, kPackedSizeAt);
    if (unpacked == 0) return Bytes(file.begin() + kHeaderBytes, file.end());
    Bytes commands(unpacked);
    uLongf size = unpacked;
    const auto packed = static_cast<uLong>(file.size() - kHeaderBytes);
    if (uncompress(commands.data(), &size, file.data() + kHeaderBytes, packed) != Z_OK || size != unpacked)
        throw std::runtime_error("packed commands that don't unpack to their size");
    return commands;
}

// Where each command of a log begins and ends.
struct Command {
    std::size_t begin;
    std::size_t end;
};

std::vector<Command> SplitCommands(const Bytes& log)
{
    std::vector<Command> commands;
    std::size_t pos = 0;
    while (pos < log.size()) {
        const std::uint8_t command = log[pos];
        if (command > 3) throw std::runtime_error("command byte " + std::to_string(command) + " isn't a log's");
        const std::size_t length = command == 1 || command == 2 ? 3 : command == 3 ? 2 : 1;
        if (pos + length > log.size()) throw std::runtime_error("the log ends inside a command");
        commands.push_back({pos, pos + length});
        pos += length;
    }
    return commands;
}

// A key write (register 0x28) that names an FM channel: the channel, numbered 0-5 as the
// emulator's voices "FM 1" to "FM 6", and whether any of its operators is keyed.
struct KeyWrite {
    int channel;
    bool keyed;
};

std::optional<KeyWrite> KeyWriteAt(const Bytes& log, const Command& command)
{
    if (log[command.begin] != 1 || log[command.begin + 1] != 0x28) return std::nullopt;
    const std::uint8_t data = log[command.begin + 2];
    const int code = data & 7;
    if (code == 3 || code == 7) return std::nullopt;
    return KeyWrite{code < 3 ? code : code - 1, (data & 0xF0) != 0};
}

// The log with every silence (frames with nothing keyed) cut to kLongestSilence frames: what a
// note sounds like doesn't depend on how long the chip was silent before it, once the release
// before has died away, and the longest example would take a minute to play otherwise.
struct Shortened {
    Bytes log;
    std::vector<int> frameInLog; // for each frame kept, its number in the whole log
};

Shortened ShortenSilences(const Bytes& log)
{
    Shortened shortened;
    unsigned keyed = 0; // a bit per channel
    int silence = 0;
    int frame = 0;
    for (const Command& command : SplitCommands(log)) {
        if (const auto key = KeyWriteAt(log, command)) {
            const unsigned bit = 1u << key->channel;
            keyed = key->keyed ? keyed | bit : keyed & ~bit;
        }
        const bool frameByte = log[command.begin] == 0;
        silence = frameByte && keyed == 0 ? silence + 1 : 0;
        if (silence <= kLongestSilence) {
            shortened.log.insert(shortened.log.end(), log.begin() + long(command.begin), log.begin() + long(command.end));
            if (frameByte) shortened.frameInLog.push_back(frame);
        }
        if (frameByte) ++frame;
    }
    shortened.frameInLog.push_back(frame); // where a note keyed after the last frame byte starts
    return shortened;
}

// Each FM channel's notes, from its key writes.
struct Reading {
    std::vector<Note> notes[kFmChannels];
    int frames = 0;
};

Reading ReadNotes(const Bytes& log)
{
    Reading reading;
    std::optional<int> keyedSince[kFmChannels];
    for (const Command& command : SplitCommands(log)) {
        if (log[command.begin] == 0) ++reading.frames;
        const auto key = KeyWriteAt(log, command);
        if (!key) continue;
        auto& since = keyedSince[key->channel];
        if (key->keyed && !since) since = reading.frames;
        if (!key->keyed && since) {
            // A note keyed on and off within a frame still sounds for that frame.
            reading.notes[key->channel].push_back({*since, std::max(reading.frames, *since + 1)});
            since.reset();
        }
    }
    for (int channel = 0; channel < kFmChannels; ++channel) {
        if (keyedSince[channel]) reading.notes[channel].push_back({*keyedSince[channel], reading.frames + 1});
    }
    return reading;
}

void Check(gme_err_t error, const char* what)
{
    if (error) throw std::runtime_error(std::string(what) + ": " + error);
}

// The sum of squares of each frame's samples, both sides, with only `voice` heard.
std::vector<double> RenderAlone(const Bytes& log, int frames, const std::string& voiceName)
{
    Music_Emu* emu = gme_new_emu(gme_gym_type, kSampleRate);
    if (!emu) throw std::runtime_error("the emulator can't start");
    struct Deleter {
        Music_Emu* emu;
        ~Deleter() { gme_delete(emu); }
    } deleter{emu};
    Check(gme_load_data(emu, log.data(), static_cast<long>(log.size())), "the emulator refuses the log");
    // Silence is music here: a gap must neither be skipped nor end the track.
    gme_ignore_silence(emu, 1);
    int voice = -1;
    for (int i = 0; i < gme_voice_count(emu); ++i) {
        if (voiceName == gme_voice_name(emu, i)) voice = i;
    }
    if (voice < 0) throw std::runtime_error("the emulator has no voice \"" + voiceName + "\"");
    gme_mute_voices(emu, ~(1 << voice));
    Check(gme_start_track(emu, 0), "the emulator can't start the log");

    std::vector<double> energy;
    std::vector<short> samples(2 * kSamplesPerFrame);
    // One frame more than the log holds: the last note's release.
    for (int frame = 0; frame <= frames; ++frame) {
        Check(gme_play(emu, static_cast<int>(samples.size()), samples.data()), "the emulator fails to play");
        double sum = 0;
        for (short sample : samples) sum += double(sample) * sample;
        energy.push_back(sum);
    }
    return energy;
}

double Dbfs(double energy, double sampleCount)
{
    const double rms = std::sqrt(energy / sampleCount) / kFullScale;
    return rms > 0 ? 20 * std::log10(rms) : -INFINITY;
}

// Checks one log; prints its channels' figures. True when every note is loud enough.
bool CheckLog(const std::string& path, double threshold)
{
    const Shortened played = ShortenSilences(CommandStream(ReadFile(path)));
    const Bytes& log = played.log;
    const Reading reading = ReadNotes(log);
    bool loud = true;
    bool any = false;
    for (int channel = 0; channel < kFmChannels; ++channel) {
        const auto& notes = reading.notes[channel];
        if (notes.empty()) continue;
        any = true;
        const auto energy = RenderAlone(log, reading.frames, "FM " + std::to_string(channel + 1));
        double total = 0;
        double totalFrames = 0;
        double quietest = INFINITY;
        int quietestAt = 0;
        for (const Note& note : notes) {
            const int end = std::min<int>(note.end, static_cast<int>(energy.size()));
            double sum = 0;
            for (int frame = note.start; frame < end; ++frame) sum += energy[std::size_t(frame)];
            const double frames = end - note.start;
            total += sum;
            totalFrames += frames;
            const double level = Dbfs(sum, frames * 2 * kSamplesPerFrame);
            if (level < quietest) {
                quietest = level;
                quietestAt = played.frameInLog[std::size_t(note.start)];
            }
        }
        const double level = Dbfs(total, totalFrames * 2 * kSamplesPerFrame);
        const bool ok = quietest >= threshold;
        loud = loud && ok;
        std::printf("%s: FM %d: %zu notes, %.1f dBFS over them, quietest %.1f dBFS (frame %d)%s\n", path.c_str(),
                    channel + 1, notes.size(), level, quietest, quietestAt, ok ? "" : "  <- too quiet");
    }
    if (!any) std::printf("%s: no FM notes\n", path.c_str());
    return loud;
}

} // namespace

int main(int argc, char** argv)
{
    double threshold = -40.0;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--threshold" && i + 1 < argc) {
            threshold = std::strtod(argv[++i], nullptr);
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "usage: %s [--threshold DBFS] FILE.gym...\n", argv[0]);
            return 2;
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: %s [--threshold DBFS] FILE.gym...\n", argv[0]);
        return 2;
    }
    bool allLoud = true;
    for (const auto& file : files) {
        try {
            allLoud = CheckLog(file, threshold) && allLoud;
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), error.what());
            allLoud = false;
        }
    }
    if (!allLoud) std::fprintf(stderr, "some FM notes are quieter than %.1f dBFS\n", threshold);
    return allLoud ? 0 : 1;
}
