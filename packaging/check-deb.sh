#!/usr/bin/env bash
# Builds the Debian package with packaging/deb.sh and checks it as its users would meet it:
# lintian reports no error and no warning; the desktop entry and the metainfo it installs
# validate; both programs are built hardened; it installs with apt-get; the manual pages, the
# completion and the programs answer; purging it leaves nothing of it behind.
# Run as root (it installs and purges the package), on a machine where vorlane isn't installed.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { echo "== check-deb: $*"; }
fail() { echo "check-deb: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "run this as root: it installs and purges the package"
# grep reads every line in the pipelines below: one that stops early could make the writer fail.
if dpkg-query -W -f='${Status}' vorlane 2>/dev/null | grep "ok installed" >/dev/null; then
  fail "vorlane is installed already; remove it first (apt-get purge vorlane)"
fi

step "building"
packaging/deb.sh
version=$(dpkg-parsechangelog -S Version)
arch=$(dpkg --print-architecture)
deb=$PWD/build/deb/vorlane_${version}_${arch}.deb
dbgsym=$PWD/build/deb/vorlane-dbgsym_${version}_${arch}.deb
[ -f "$deb" ] && [ -f "$dbgsym" ] || fail "deb.sh left no $deb and $dbgsym"

step "lintian"
lintian --display-info --pedantic --show-overrides --fail-on error,warning "$deb" "$dbgsym"

step "what the package holds, unpacked"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
for program in vorlane vorlane-cli; do
  binary=$tree/usr/bin/$program
  readelf -d "$binary" | grep -E 'FLAGS.*\bNOW\b' >/dev/null || fail "$program: not linked -z now"
  readelf -h "$binary" | grep 'Type: *DYN' >/dev/null || fail "$program: not position-independent"
  readelf --dyn-syms -W "$binary" | grep -E ' UND __[a-z_]+_chk@' >/dev/null ||
    fail "$program imports no fortified function: built without _FORTIFY_SOURCE?"
done
appstreamcli validate-tree --no-net --pedantic "$tree"

step "installing"
cd /  # apt-get gets the package by its path; nothing here depends on the tree any more
# Which of the package's paths exist before, so that purging may leave those (/usr/bin ...).
mapfile -t paths < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep .)
existed=()
for path in "${paths[@]}"; do [ -e "$path" ] && existed+=("$path"); done
export DEBIAN_FRONTEND=noninteractive
apt-get install -y --no-install-recommends "$deb"
trap 'rm -rf "$tree"; apt-get purge -y vorlane >/dev/null 2>&1 || true' EXIT

step "what is installed"
listed=$(dpkg -L vorlane | grep -v '^/\.$' | sort)
[ "$listed" = "$(printf '%s\n' "${paths[@]}" | sort)" ] ||
  fail "dpkg -L vorlane differs from the package's contents"
app=io.github.vorlane.Vorlane
desktop-file-validate /usr/share/applications/$app.desktop
appstreamcli validate --no-net --pedantic /usr/share/metainfo/$app.metainfo.xml
icon=$(sed -n 's/^Icon=//p' /usr/share/applications/$app.desktop)
for size in 16x16 32x32 48x48 64x64 128x128 256x256; do
  [ -f "/usr/share/icons/hicolor/$size/apps/$icon.png" ] || fail "no $size icon named $icon"
done
[ -f "/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon named $icon"
if command -v update-mime-database >/dev/null; then
  [ -f /usr/share/mime/audio/x-gym.xml ] || fail "the MIME database doesn't know audio/x-gym"
fi

step "the programs, their manual pages and the completion"
[ "$(vorlane-cli --version)" = "vorlane-cli $version" ] ||
  fail "vorlane-cli --version says '$(vorlane-cli --version)', the package is $version"
# The window program answers without a display, as from a terminal with none.
[ "$(env -u DISPLAY -u WAYLAND_DISPLAY vorlane --version)" = "vorlane $version" ] ||
  fail "vorlane --version says '$(env -u DISPLAY -u WAYLAND_DISPLAY vorlane --version 2>&1)', the package is $version"
for page in vorlane vorlane-cli; do
  [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] ||
    fail "man -w $page: $(man -w "$page" 2>&1)"
  MANPAGER=cat MANWIDTH=80 man "$page" | grep "^NAME" >/dev/null || fail "man $page shows no page"
done
completion=$(pkg-config --variable=completionsdir bash-completion 2>/dev/null ||
             echo /usr/share/bash-completion/completions)
[ -f "$completion/vorlane-cli" ] || fail "no completion in $completion"
# bash-completion loads it by the command's name, as an interactive bash would at the first TAB.
bash --norc -c '. /usr/share/bash-completion/bash_completion && __load_completion vorlane-cli &&
                complete -p vorlane-cli' | grep '_vorlane_cli' >/dev/null ||
  fail "bash-completion doesn't load the completion of vorlane-cli"

step "purging"
apt-get purge -y vorlane
trap 'rm -rf "$tree"' EXIT
left=()
for path in "${paths[@]}"; do
  [ -e "$path" ] || continue
  printf '%s\n' "${existed[@]}" | grep -xF -- "$path" >/dev/null && continue
  dpkg -S "$path" >/dev/null 2>&1 && continue  # a folder another package has since brought
  left+=("$path")
done
[ ${#left[@]} -eq 0 ] || fail "left behind after purging: ${left[*]}"
if command -v update-mime-database >/dev/null; then
  [ ! -e /usr/share/mime/audio/x-gym.xml ] || fail "audio/x-gym is still in the MIME database"
fi
echo "check-deb: $deb passed every check"
