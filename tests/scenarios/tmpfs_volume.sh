# The small volume of the disk scripts, sourced by them: a tmpfs of a fixed size mounted
# at $mnt for each case, and unmounted when the script ends.
#
#   tmpfs_volume NAME   $mnt becomes $work/NAME (made here); the unmount is set for the exit
#   try_mount SIZE [OPTIONS]
#                       a fresh tmpfs of SIZE (and mount OPTIONS, "ro") at $mnt, whatever
#                       was mounted there gone; exits 77 (skip) where this machine does not
#                       allow mounting a tmpfs
#
# Needs $work, the script's work directory.

tmpfs_volume() {
    mnt=$work/$1
    mkdir -p "$mnt"
    trap cleanup EXIT
}

cleanup() { mountpoint -q "$mnt" && umount "$mnt"; }

try_mount() {
    cleanup
    if ! mount -t tmpfs -o "size=$1${2:+,$2}" tmpfs "$mnt" 2>"$work/mount.err"; then
        echo "SKIP: this machine does not allow mounting a tmpfs: $(cat "$work/mount.err")"
        exit 77
    fi
}
