"""What the benchmarks over a folder of music share: the pieces in it, the options each of them
takes, and how a figure is shown in their tables."""

import os
import sys

EXTENSIONS = (".gym", ".vgm", ".vgz")


def cell(value, form=".3f"):
    """A figure for a table: "-" where there is none."""
    return "-" if value is None else format(value, form)


def add_common_options(parser, name, tools, what):
    """The options of every benchmark: the folder, --build, --cli, --out, -j and --keep. `name` is
    the benchmark's (its output folder and files), `tools` the programs --build holds, `what`
    the verb of its work ("measured", "checked")."""
    parser.add_argument("folder", help="a folder of .gym, .vgm and .vgz files")
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--build", default=os.path.join(here, "..", "build"),
                        help=f"the build folder with {tools} (default: build)")
    parser.add_argument("--cli", help="the vorlane-cli to use (default: BUILD/vorlane-cli)")
    parser.add_argument("--out", help=f"where {name}.tsv and {name}.json go (default: BUILD/{name})")
    parser.add_argument("-j", "--jobs", type=int, default=min(6, os.cpu_count() or 1),
                        help=f"pieces {what} at once (default: 6, or fewer processors)")
    parser.add_argument("--keep", action="store_true", help="keep each piece's files to look at")


def resolve_common_options(options):
    """--build and --cli as absolute paths, --cli defaulting to the build's."""
    options.build = os.path.abspath(options.build)
    options.cli = os.path.abspath(options.cli or os.path.join(options.build, "vorlane-cli"))


def pieces_in(folder, program):
    """The logs in `folder`, sorted by name; ends the program saying so when there are none."""
    pieces = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.lower().endswith(EXTENSIONS))
    if not pieces:
        sys.exit(f"{program}: no .gym, .vgm or .vgz file in {folder}")
    return pieces


def out_folder(options, name):
    """Where the benchmark's TSV and JSON go, made if missing."""
    out_dir = options.out or os.path.join(options.build, name)
    os.makedirs(out_dir, exist_ok=True)
    return out_dir
