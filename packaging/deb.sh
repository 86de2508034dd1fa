#!/usr/bin/env bash
# Builds the Debian package of Vorlane through debian/ with dpkg-buildpackage, on a copy of the
# source tree, so that the tree itself gets no build products. Leaves
# build/deb/vorlane_VERSION_ARCH.deb, and vorlane-dbgsym_VERSION_ARCH.deb with the debugging
# symbols, and prints the first one's path.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh package

version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
out=build/deb
copy=$out/vorlane-$version
rm -rf "$copy" "$out"/vorlane*_"$version"_"$arch".*
mkdir -p "$copy"

# The tree as git sees it, tracked files and new ones but nothing .gitignore leaves out (build/);
# outside a git checkout, everything but the build folders.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done |
    tar --null -T - -cf - | tar -xf - -C "$copy"
else
  tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$copy"
fi

# dpkg-buildpackage writes the packages beside the tree it builds, here into build/deb/.
(cd "$copy" && dpkg-buildpackage -us -uc -b -J)
rm -rf "$copy" "$out"/vorlane_"$version"_"$arch".buildinfo "$out"/vorlane_"$version"_"$arch".changes
echo "$out/vorlane_${version}_${arch}.deb"
