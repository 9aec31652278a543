# Command-line checks shared by the scripts. Every refusal is one line on standard error
# with status 2, made before anything is installed or built. The caller sets script_name.

opt_fail() {
  echo "$script_name: $*" >&2
  exit 2
}

# The comment block under the script's first line, without its '#': the script's usage.
opt_usage() { sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"; }

# opt_value OPTION "$@" (the arguments from the option on): refuses an option given last
# or with an empty value.
opt_value() {
  [ $# -ge 2 ] || opt_fail "$1 needs a value (see --help)"
  [ -n "$2" ] || opt_fail "$1 needs a value, not an empty one (see --help)"
}

# opt_whole OPTION VALUE MIN: VALUE must be a whole number of at least MIN (and short
# enough for the shell's arithmetic).
opt_whole() {
  [[ "$2" =~ ^[0-9]{1,15}$ ]] || opt_fail "$1: '$2' is not a whole number"
  [ "$((10#$2))" -ge "$3" ] || opt_fail "$1: '$2' is below $3"
}
