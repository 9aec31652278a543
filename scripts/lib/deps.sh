# Installs the Debian packages the project needs, only those that are missing.
# Sourced by the scripts in scripts/.

VARNEL_PACKAGES=(
  cmake make g++ pkg-config dpkg-dev
  libfastrtps-dev libfastcdr-dev fastddsgen fastdds-tools
  cyclonedds-dev cyclonedds-tools
  libgtest-dev libcli11-dev nlohmann-json3-dev libsqlite3-dev sqlite3
  clang libclang-rt-14-dev
  iproute2 procps
  vde2 nftables iputils-ping gnuplot-nox python3
  libssl-dev openssl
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
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  # One line per step; apt's own output only when a step fails, and then all of it.
  varnel_quiet_step "updating the package lists" $sudo apt-get update || return 1
  varnel_quiet_step "installing ${missing[*]}" \
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

# Runs a command with its output kept aside: then prints one line, "deps: WHAT: done", or
# on failure that line and the command's whole output on standard error (and returns its status).
varnel_quiet_step() {
  local what=$1
  shift
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "deps: $what: done"
  else
    echo "deps: $what: failed (status $status):" >&2
    cat "$log" >&2
  fi
  rm -f "$log"
  return "$status"
}

# Configures and builds into $1 with extra CMake arguments after it; only the target
# $VARNEL_BUILD_TARGET when that is set.
varnel_build() {
  local build_dir=$1
  shift
  cmake -S "$VARNEL_ROOT" -B "$build_dir" "$@" >/dev/null
  cmake --build "$build_dir" -j"$(nproc)" ${VARNEL_BUILD_TARGET:+--target "$VARNEL_BUILD_TARGET"}
}
