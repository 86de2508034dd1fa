// Writes a composed log of one shape to a file, for timing the command line on it.
#include "LogShapes.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

// Bad arguments give status 2 before any log is composed, and a failed write gives 1.
int main(int argc, char** argv)
{
    using namespace vorlane::bench;
    if (argc != 4) {
        std::cerr << "usage: vorlane-compose-log SHAPE MIB OUTPUT\n"
                     "  SHAPE: capture, frame-heavy, note-heavy or ignored-heavy\n"
                     "  an OUTPUT ending in .vgm gets the same writes as a VGM\n";
        return 2;
    }
    const auto shape = ShapeNamed(argv[1]);
    char* end = nullptr;
    const unsigned long mib = std::strtoul(argv[2], &end, 10);
    // A size must be a whole number from 1 up: "12x" leaves end on the x, and an empty word reads
    // as 0.
    if (!shape || *end != '\0' || mib == 0) {
        std::cerr << "vorlane-compose-log: unknown shape or size: " << argv[1] << ' ' << argv[2]
                  << '\n';
        return 2;
    }
    const std::string output = argv[3];
    // The name must be longer than the ending, so a file called just ".vgm" gets the plain log.
    const bool vgm = output.size() > 4 && output.compare(output.size() - 4, 4, ".vgm") == 0;
    // The shift turns MiB into bytes: 3 becomes 3145728.
    const vorlane::Bytes log = vgm ? LogAsVgm(ComposeLog(*shape, mib << 20))
                                   : ComposeLog(*shape, mib << 20);
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(log.data()), static_cast<std::streamsize>(log.size()));
    out.close();
    // Tested after close, so one check covers opening, writing and the last flush.
    if (!out) {
        std::cerr << "vorlane-compose-log: cannot write " << argv[3] << '\n';
        return 1;
    }
    return 0;
}
