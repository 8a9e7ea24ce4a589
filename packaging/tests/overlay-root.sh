# Sourced by the package tests that run in a mount namespace of their own:
# overlays over /usr, /etc and /var with their upper layers on a tmpfs, so
# dpkg and the services change only this namespace's view and the host's
# package database never sees it. Sets $scratch to the tmpfs.
overlay_root() {  # overlay_root MKTEMP_TEMPLATE
  scratch=$(mktemp -d "$1")
  mount -t tmpfs tmpfs "$scratch"
  local d layer
  for d in /usr /etc /var; do
    layer=$scratch/${d#/}
    mkdir -p "$layer/up" "$layer/work"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=$layer/up,workdir=$layer/work" "$d"
  done
}
