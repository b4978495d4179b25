# Shared by scripts/run and scripts/test: installs the Debian packages the build needs
# when any of them is missing. Quiet and idempotent.
tonmerle_packages=(
  build-essential cmake ninja-build pkg-config
  libopus-dev libogg-dev libsoxr-dev libcli11-dev libtag1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libqt6dbus6 qt6-translations-l10n fonts-ipafont-gothic
  opus-tools sox ffmpeg xvfb xauth dbus clang libclang-rt-14-dev time python3
  dpkg-dev file librsvg2-bin lintian desktop-file-utils appstream
  xdg-utils libglib2.0-bin shared-mime-info xdotool imagemagick rsync
  exfat-fuse exfatprogs
  libebur128-dev libsndfile1-dev flac nlohmann-json3-dev nettle-dev libflac-dev libexpat1-dev
  slurm-wlm munge parallel python3
  sndfile-programs libimage-exiftool-perl mediainfo python3-mutagen valgrind
)

ensure_packages() {
  local missing=()
  local p
  for p in "${tonmerle_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}
