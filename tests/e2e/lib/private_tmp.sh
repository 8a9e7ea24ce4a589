# A /tmp of a test's own, for what q7d writes at fixed paths under /tmp (the
# self-update's package download). Sourced; call it inside a private mount
# namespace, as root.
#
#   private_tmp TMPFS_OPTIONS DIR...
#
# Mounts a fresh tmpfs over /tmp and keeps each DIR at its own path: a
# checkout, build directory or test directory that lives under /tmp would
# otherwise vanish beneath the new mount. Each such directory is opened
# before the mount and bound back from its open descriptor, since its path
# names the new, empty /tmp by then (--no-canonicalize keeps mount from
# resolving the descriptor's link back to that path). DIRs elsewhere need
# nothing.
private_tmp() {
  local opts=$1 dir fd kept=()
  shift
  for dir in "$@"; do
    dir=$(realpath -e "$dir") || return 1
    case $dir in
      /tmp/*)
        exec {fd}<"$dir" || return 1
        kept+=("$fd:$dir") ;;
    esac
  done
  mount -t tmpfs -o "$opts" q7-private-tmp /tmp || return 1
  local entry
  for entry in ${kept[@]+"${kept[@]}"}; do
    fd=${entry%%:*} dir=${entry#*:}
    mkdir -p "$dir" && mount --no-canonicalize --bind "/proc/self/fd/$fd" "$dir" || return 1
    exec {fd}<&-
  done
}
