# Installs the Debian packages the project needs, only those that are missing.
# Sourced by the scripts in scripts/.

VARNEL_PACKAGES=(
  cmake make g++ pkg-config dpkg-dev
  libfastrtps-dev libfastcdr-dev fastddsgen fastdds-tools
  cyclonedds-dev cyclonedds-tools
  libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev
  clang libclang-rt-14-dev
  iproute2 procps psmisc
  vde2 nftables iputils-ping gnuplot-nox python3 nlohmann-json3-dev
)

varnel_ensure_packages() {
  local missing=()
  local p
  for p in "${VARNEL_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing missing packages: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# Configures and builds into $1 with extra CMake arguments after it.
varnel_build() {
  local build_dir=$1
  shift
  cmake -S "$VARNEL_ROOT" -B "$build_dir" "$@" >/dev/null
  cmake --build "$build_dir" -j"$(nproc)"
}
