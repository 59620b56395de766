// A diagnostic for the start-up figures, preloaded into the console: fdatasync() and fsync()
// return at once, as they nearly do for a lock file on a tmpfs /run/lock. Where /run/lock lies on
// a disk, the port library's lock file costs a sync that a usual system does not pay; the
// start-up run shows the console with and without it. Never for a run that writes files that
// matter: nothing reaches the disk any sooner than the kernel chooses.
//   LD_PRELOAD=bench-no-sync.so relay-console
extern "C" {
int fdatasync(int) { return 0; }
int fsync(int) { return 0; }
}
