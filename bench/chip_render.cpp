// Plays a .gym log or a VGM/VGZ file on a chip emulator (Game_Music_Emu) into WAV files, the
// whole mix and each group of voices alone, for the listening benchmark (bench/listening.py).
// It also says which frames the emulator cannot be trusted on: it plays no DAC streams (VGM
// commands 0x90-0x95, which are taken out of what it is given, as it misreads them), so the
// frames where one sounds are listed, and where it stops before the file's end, that frame is
// given.
//
// Usage: vorlane-chip-render [--rate HZ] INPUT STEM=OUT.wav...
//   STEM: all (every voice), fm (FM 1-6), fm1 … fm6 (one FM channel), psg (the SN76489's voices),
//         dac (the YM2612's DAC)
// Prints on stdout, one "key<TAB>value" a line:
//   frames N          frames of 1/60 s rendered into each file (the file's own length)
//   voices A|B|…      the emulator's voice names
//   ended F           the first frame the emulator did not play (-1 when it played them all)
//   dac_streams N     stream commands (0x90-0x95) in the file
//   stream_frames a-b,c-d,…   frame spans (inclusive) where a DAC stream sounds
// Exit status 0 on success, 1 when the file can't be played, 2 for a usage error.

#include <gme/gme.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kFramesPerSecond = 60;
constexpr long kVgmRate = 44100; // VGM waits count samples at this rate
constexpr std::size_t kGymxHeaderBytes = 428;
constexpr std::size_t kGymxPackedSizeAt = 0x1A8;

Bytes ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("can't open it");
    return Bytes(std::istreambuf_iterator<char>(file), {});
}

std::uint32_t LittleEndian32(const Bytes& data, std::size_t at)
{
    if (at + 4 > data.size()) throw std::runtime_error("the file ends inside a field");
    return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 | std::uint32_t(data[at + 2]) << 16 |
           std::uint32_t(data[at + 3]) << 24;
}

Bytes Gunzip(const Bytes& packed)
{
    z_stream stream{};
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("zlib won't start");
    Bytes out;
    std::uint8_t buffer[1 << 16];
    stream.next_in = const_cast<Bytef*>(packed.data());
    stream.avail_in = static_cast<uInt>(packed.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            inflateEnd(&stream);
            throw std::runtime_error("a gzip stream that doesn't unpack");
        }
        out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    }
    inflateEnd(&stream);
    return out;
}

// The bare command stream of a .gym log: the emulator plays bare logs, not packed ones.
Bytes GymCommands(const Bytes& file)
{
    if (file.size() < 4 || std::memcmp(file.data(), "GYMX", 4) != 0) return file;
    if (file.size() < kGymxHeaderBytes) throw std::runtime_error("a GYMX header cut short");
    const std::uint32_t unpacked = LittleEndian32(file, kGymxPackedSizeAt);
    if (unpacked == 0) return Bytes(file.begin() + long(kGymxHeaderBytes), file.end());
    Bytes commands(unpacked);
    uLongf size = unpacked;
    const auto packed = static_cast<uLong>(file.size() - kGymxHeaderBytes);
    if (uncompress(commands.data(), &size, file.data() + kGymxHeaderBytes, packed) != Z_OK || size != unpacked)
        throw std::runtime_error("packed commands that don't unpack to their size");
    return commands;
}

int GymFrames(const Bytes& log)
{
    int frames = 0;
    for (std::size_t pos = 0; pos < log.size();) {
        const std::uint8_t command = log[pos];
        if (command == 0) ++frames;
        pos += command == 1 || command == 2 ? 3 : command == 3 ? 2 : 1;
    }
    return frames;
}

// Where DAC streams sound in a VGM file, in samples at 44.1 kHz.
struct StreamScan {
    int commands = 0;
    std::vector<std::pair<long, long>> spans; // [begin, end) samples
};

// Bytes a VGM command takes, its operands included; 0 for a command the format doesn't define.
std::size_t VgmCommandLength(const Bytes& data, std::size_t pos)
{
    const std::uint8_t c = data[pos];
    if (c == 0x67) return 7 + (pos + 7 <= data.size() ? LittleEndian32(data, pos + 3) : 0);
    if (c >= 0x30 && c <= 0x3F) return 2;
    if (c >= 0x40 && c <= 0x4E) return 3;
    if (c == 0x4F || c == 0x50) return 2;
    if (c >= 0x51 && c <= 0x5F) return 3;
    if (c == 0x61) return 3;
    if (c == 0x62 || c == 0x63 || c == 0x66) return 1;
    if (c == 0x68) return 12;
    if (c >= 0x70 && c <= 0x8F) return 1;
    if (c == 0x90 || c == 0x91 || c == 0x95) return 5;
    if (c == 0x92) return 6;
    if (c == 0x93) return 11;
    if (c == 0x94) return 2;
    if (c >= 0xA0 && c <= 0xBF) return 3;
    if (c >= 0xC0 && c <= 0xDF) return 4;
    if (c >= 0xE0) return 5;
    return 0;
}

// Where a VGM file's commands begin: at its data offset (version 1.50 on), else at 0x40.
std::size_t VgmDataStart(const Bytes& vgm)
{
    const std::uint32_t version = LittleEndian32(vgm, 0x08);
    return version >= 0x150 && LittleEndian32(vgm, 0x34) != 0 ? 0x34 + LittleEndian32(vgm, 0x34) : 0x40;
}

StreamScan ScanStreams(const Bytes& vgm, long totalSamples)
{
    StreamScan scan;
    const std::size_t start = VgmDataStart(vgm);
    struct Stream {
        int bank = 0;
        int step = 1;
        double frequency = 0;
        std::optional<long> since; // sounding from this sample
        long until = 0;             // to this one, unless stopped first
    };
    std::map<int, Stream> streams;
    std::map<int, std::vector<std::uint32_t>> blocks; // bank type -> each block's size
    long now = 0;
    const auto close = [&](Stream& s) {
        if (s.since) scan.spans.emplace_back(*s.since, std::min(now, s.until));
        s.since.reset();
    };
    const auto startFor = [&](Stream& s, double commands, bool loops) {
        close(s);
        s.since = now;
        const double seconds = s.frequency > 0 ? commands / s.frequency : 0;
        s.until = loops ? totalSamples : now + static_cast<long>(seconds * kVgmRate) + 1;
    };
    for (std::size_t pos = start; pos < vgm.size();) {
        const std::uint8_t c = vgm[pos];
        const std::size_t length = VgmCommandLength(vgm, pos);
        if (length == 0 || pos + length > vgm.size() || c == 0x66) break;
        const auto at = [&](std::size_t i) { return vgm[pos + i]; };
        // Streams that ran out before this command are closed at their end.
        for (auto& [id, s] : streams) {
            if (s.since && s.until <= now) {
                scan.spans.emplace_back(*s.since, s.until);
                s.since.reset();
            }
        }
        if (c >= 0x90 && c <= 0x95) ++scan.commands;
        if (c == 0x61) now += at(1) | at(2) << 8;
        else if (c == 0x62) now += 735;
        else if (c == 0x63) now += 882;
        else if (c >= 0x70 && c <= 0x7F) now += (c & 15) + 1;
        else if (c >= 0x80 && c <= 0x8F) now += c & 15;
        else if (c == 0x67) blocks[at(2) & 0x3F].push_back(LittleEndian32(vgm, pos + 3));
        else if (c == 0x91) {
            Stream& s = streams[at(1)];
            s.bank = at(2);
            s.step = std::max(1, int(at(3)));
        } else if (c == 0x92) streams[at(1)].frequency = LittleEndian32(vgm, pos + 2);
        else if (c == 0x93) {
            Stream& s = streams[at(1)];
            const std::uint32_t offset = LittleEndian32(vgm, pos + 2);
            const int mode = at(6);
            const std::uint32_t amount = LittleEndian32(vgm, pos + 7);
            double commands = 0;
            double bankBytes = 0;
            for (auto size : blocks[s.bank]) bankBytes += size;
            switch (mode & 3) {
            case 0: break; // a new offset for a stream that goes on: keep what it had
            case 1: commands = amount; break;
            case 2: commands = amount / 1000.0 * s.frequency; break;
            case 3: commands = std::max(0.0, bankBytes - offset) / s.step; break;
            }
            if ((mode & 3) != 0 || !s.since) startFor(s, commands, (mode & 0x80) != 0);
        } else if (c == 0x94) {
            if (at(1) == 0xFF) {
                for (auto& [id, s] : streams) close(s);
            } else {
                close(streams[at(1)]);
            }
        } else if (c == 0x95) {
            Stream& s = streams[at(1)];
            const int block = at(2) | at(3) << 8;
            const auto& sizes = blocks[s.bank];
            const double bytes = block < int(sizes.size()) ? sizes[std::size_t(block)] : 0;
            startFor(s, bytes / s.step, (at(4) & 1) != 0);
        }
        pos += length;
    }
    for (auto& [id, s] : streams) {
        if (s.since) scan.spans.emplace_back(*s.since, std::min(s.until, std::max(now, totalSamples)));
    }
    return scan;
}

// The VGM file without its DAC stream commands (0x90-0x95), the offsets its header gives into
// the commands and after them moved to match. The emulator plays no streams, and it misreads
// their commands' operands as commands of its own: on a file that starts streams, FM channels
// fall silent for the rest of the piece, and some files stop it.
Bytes WithoutStreams(const Bytes& vgm)
{
    const std::size_t start = VgmDataStart(vgm);
    Bytes out(vgm.begin(), vgm.begin() + long(std::min(start, vgm.size())));
    std::vector<std::pair<std::size_t, std::size_t>> removed; // where, how many bytes
    std::size_t pos = start;
    while (pos < vgm.size()) {
        const std::uint8_t c = vgm[pos];
        const std::size_t length = VgmCommandLength(vgm, pos);
        if (length == 0 || pos + length > vgm.size() || c == 0x66) break;
        if (c >= 0x90 && c <= 0x95) {
            removed.emplace_back(pos, length);
        } else {
            out.insert(out.end(), vgm.begin() + long(pos), vgm.begin() + long(pos + length));
        }
        pos += length;
    }
    out.insert(out.end(), vgm.begin() + long(std::min(pos, vgm.size())), vgm.end());
    const auto moved = [&](std::size_t at) {
        std::size_t less = 0;
        for (const auto& [where, bytes] : removed) {
            if (where < at) less += bytes;
        }
        return at - less;
    };
    // Each offset counts from its own field.
    for (const std::size_t field : {std::size_t{0x04}, std::size_t{0x14}, std::size_t{0x1C}}) {
        const std::uint32_t offset = LittleEndian32(vgm, field);
        if (offset == 0) continue;
        const auto now = static_cast<std::uint32_t>(moved(field + offset) - field);
        for (int i = 0; i < 4; ++i) out[field + std::size_t(i)] = std::uint8_t(now >> (8 * i) & 0xFF);
    }
    return out;
}

void Check(gme_err_t error, const char* what)
{
    if (error) throw std::runtime_error(std::string(what) + ": " + error);
}

// Whether a voice of the emulator is heard in a stem: "all", a group ("fm", "psg", "dac") or one
// FM channel ("fm1" … "fm6", the emulator's "FM 1" … "FM 6").
bool InStem(const std::string& voice, const std::string& stem)
{
    if (stem == "all") return true;
    if (voice.rfind("FM ", 0) == 0) return stem == "fm" || stem == "fm" + voice.substr(3);
    if (voice == "PCM" || voice == "DAC") return stem == "dac";
    return stem == "psg"; // "PSG", or "Square 1-3" and "Noise"
}

bool IsStem(const std::string& stem)
{
    return stem == "all" || stem == "fm" || stem == "psg" || stem == "dac" ||
           (stem.size() == 3 && stem.rfind("fm", 0) == 0 && stem[2] >= '1' && stem[2] <= '6');
}

// The 44-byte header of a 16-bit stereo WAV file with `dataBytes` bytes of samples.
std::string WavHeader(std::uint32_t dataBytes, int rate)
{
    std::string h;
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) h += char(v >> (8 * i) & 0xFF);
    };
    const auto put16 = [&](std::uint16_t v) {
        h += char(v & 0xFF);
        h += char(v >> 8 & 0xFF);
    };
    h += "RIFF";
    put32(36 + dataBytes);
    h += "WAVEfmt ";
    put32(16);
    put16(1); // PCM
    put16(2); // stereo
    put32(std::uint32_t(rate));
    put32(std::uint32_t(rate) * 4);
    put16(4);
    put16(16);
    h += "data";
    put32(dataBytes);
    return h;
}

struct Piece {
    Bytes data;
    gme_type_t type;
    int frames;
    StreamScan streams;
};

Piece LoadPiece(const std::string& path)
{
    Bytes file = ReadFile(path);
    if (file.size() >= 2 && file[0] == 0x1F && file[1] == 0x8B) file = Gunzip(file);
    Piece piece;
    if (file.size() >= 4 && std::memcmp(file.data(), "Vgm ", 4) == 0) {
        const long total = LittleEndian32(file, 0x18);
        piece.type = gme_vgm_type;
        piece.frames = static_cast<int>(total * kFramesPerSecond / kVgmRate);
        piece.streams = ScanStreams(file, total);
        piece.data = piece.streams.commands > 0 ? WithoutStreams(file) : std::move(file);
    } else {
        piece.type = gme_gym_type;
        piece.data = GymCommands(file);
        piece.frames = GymFrames(piece.data);
    }
    return piece;
}

struct Rendered {
    std::vector<std::string> voices;
    int ended = -1;
};

// Plays the piece into `out` frame by frame, each frame written as soon as it is played: the
// emulator aborts on a few files (a failed assertion), and what it played before then is kept.
void PlayInto(const Piece& piece, const std::string& stem, int fd, int rate)
{
    Music_Emu* emu = gme_new_emu(piece.type, rate);
    if (!emu) throw std::runtime_error("the emulator can't start");
    struct Deleter {
        Music_Emu* emu;
        ~Deleter() { gme_delete(emu); }
    } deleter{emu};
    Check(gme_load_data(emu, piece.data.data(), static_cast<long>(piece.data.size())), "the emulator refuses it");
    // The file's own length is played, silences and all, with no fade and no early stop.
    gme_set_autoload_playback_limit(emu, 0);
    gme_ignore_silence(emu, 1);
    int muted = 0;
    for (int i = 0; i < gme_voice_count(emu); ++i) {
        if (!InStem(gme_voice_name(emu, i), stem)) muted |= 1 << i;
    }
    gme_mute_voices(emu, muted);
    Check(gme_start_track(emu, 0), "the emulator can't start the piece");
    gme_mute_voices(emu, muted);
    const int perFrame = rate / kFramesPerSecond;
    std::vector<short> samples(std::size_t(perFrame) * 2);
    for (int frame = 0; frame < piece.frames; ++frame) {
        if (gme_track_ended(emu) || gme_play(emu, perFrame * 2, samples.data())) return;
        const auto bytes = static_cast<ssize_t>(samples.size() * sizeof(short));
        if (write(fd, samples.data(), std::size_t(bytes)) != bytes) throw std::runtime_error("can't write the sound");
    }
}

// Renders one stem into a WAV file of the piece's whole length; frames the emulator did not play
// are silent, and the first of them is returned in `ended`.
Rendered Render(const Piece& piece, const std::string& stem, const std::string& out, int rate)
{
    Rendered rendered;
    {
        Music_Emu* emu = gme_new_emu(piece.type, rate);
        if (!emu) throw std::runtime_error("the emulator can't start");
        Check(gme_load_data(emu, piece.data.data(), static_cast<long>(piece.data.size())), "the emulator refuses it");
        for (int i = 0; i < gme_voice_count(emu); ++i) rendered.voices.push_back(gme_voice_name(emu, i));
        gme_delete(emu);
    }
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("can't write " + out);
    const std::size_t frameBytes = std::size_t(rate / kFramesPerSecond) * 2 * sizeof(short);
    const std::size_t dataBytes = std::size_t(piece.frames) * frameBytes;
    const std::string header = WavHeader(static_cast<std::uint32_t>(dataBytes), rate);
    if (write(fd, header.data(), header.size()) != ssize_t(header.size())) throw std::runtime_error("can't write " + out);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("can't fork");
    if (child == 0) {
        try {
            PlayInto(piece, stem, fd, rate);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const off_t played = lseek(fd, 0, SEEK_END) - off_t(header.size());
    const auto frames = static_cast<int>(std::size_t(played) / frameBytes);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the emulator stopped at frame %d of %d playing %s\n", frames, piece.frames, stem.c_str());
    }
    if (frames < piece.frames) rendered.ended = frames;
    // The rest is silence, and the file as long as its header says.
    if (ftruncate(fd, off_t(header.size() + dataBytes)) != 0 || close(fd) != 0)
        throw std::runtime_error("can't write " + out);
    return rendered;
}

int Usage(const char* argv0)
{
    std::fprintf(stderr, "usage: %s [--rate HZ] INPUT STEM=OUT.wav...   (STEM: all, fm, fm1-fm6, psg, dac)\n", argv0);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    int rate = 24000;
    std::string input;
    std::vector<std::pair<std::string, std::string>> stems;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc) {
            rate = std::atoi(argv[++i]);
            if (rate < 6000 || rate % kFramesPerSecond != 0) return Usage(argv[0]);
        } else if (input.empty() && arg.find('=') == std::string::npos) {
            input = arg;
        } else if (const auto eq = arg.find('='); eq != std::string::npos) {
            const std::string stem = arg.substr(0, eq);
            if (!IsStem(stem)) return Usage(argv[0]);
            stems.emplace_back(stem, arg.substr(eq + 1));
        } else {
            return Usage(argv[0]);
        }
    }
    if (input.empty() || stems.empty()) return Usage(argv[0]);
    try {
        const Piece piece = LoadPiece(input);
        Rendered rendered;
        for (const auto& [stem, out] : stems) {
            const Rendered one = Render(piece, stem, out, rate);
            rendered.voices = one.voices;
            if (one.ended >= 0 && (rendered.ended < 0 || one.ended < rendered.ended)) rendered.ended = one.ended;
        }
        std::printf("frames\t%d\n", piece.frames);
        std::string voices;
        for (const auto& v : rendered.voices) {
            if (!voices.empty()) voices += '|';
            voices += v;
        }
        std::printf("voices\t%s\n", voices.c_str());
        std::printf("ended\t%d\n", rendered.ended);
        std::printf("dac_streams\t%d\n", piece.streams.commands);
        std::string spans;
        for (const auto& [begin, end] : piece.streams.spans) {
            const long first = begin * kFramesPerSecond / kVgmRate;
            const long last = (end * kFramesPerSecond + kVgmRate - 1) / kVgmRate;
            if (!spans.empty()) spans += ',';
            spans += std::to_string(first);
            spans += '-';
            spans += std::to_string(last);
        }
        std::printf("stream_frames\t%s\n", spans.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", input.c_str(), error.what());
        return 1;
    }
    return 0;
}
