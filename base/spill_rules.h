// The disk guard's rules that the spill writer, the filter's statistics, its property
// page and a host all work out: the room the spill files have under the limit and above
// the reserve, the directory of a spill base path, and the default reserve. Pure
// functions: no lock, no state, callable from any thread.
#pragma once

#include <windows.h>

#include <cstdint>

// MB (2^20 bytes) the spill volume keeps free when no "SpillReserveMB" is given.
constexpr DWORD kZvDefaultSpillReserveMB = 1024;

// A room without a bound: no limit, or a free space that is not known.
constexpr uint64_t kZvNoBound = ~0ULL;

// The room left for spill files, in bytes.
struct ZvSpillRoom {
    // The limit less the spill files' bytes (0 at or over it); kZvNoBound without a limit.
    uint64_t cbUnderLimit;
    // The free space less the reserve (0 at or under it); kZvNoBound when not known.
    uint64_t cbAboveReserve;
    // The tighter of the two.
    uint64_t Least() const { return cbUnderLimit < cbAboveReserve ? cbUnderLimit : cbAboveReserve; }
    // True when the limit, not the reserve, is the tighter bound.
    bool LimitBinds() const { return cbUnderLimit < cbAboveReserve; }
};

// The room for spill files holding cbSpill bytes now, on a volume with *pcbFree bytes
// free (null: not known), under cbLimit (0: none) and above cbReserve (0: none).
inline ZvSpillRoom ZvSpillRoomOf(const uint64_t *pcbFree, uint64_t cbReserve, uint64_t cbLimit,
                                 uint64_t cbSpill)
{
    ZvSpillRoom r = {kZvNoBound, kZvNoBound};
    if (cbLimit > 0)
        r.cbUnderLimit = cbLimit > cbSpill ? cbLimit - cbSpill : 0;
    if (pcbFree)
        r.cbAboveReserve = *pcbFree > cbReserve ? *pcbFree - cbReserve : 0;
    return r;
}

// How the directory of a spill path in the current directory is written.
enum ZvCurrentDirForm
{
    kZvCurrentDirEmpty, // "" (or the bare drive, "C:"): the prefix the spill names get
    kZvCurrentDirDot,   // ".\" (or "C:.\"): a name every system call and every reader takes
};

// The directory of a spill path (drive and directory, with the trailing separator; the
// current directory as form says). False when it does not fit (wszDir is then empty).
bool ZvSpillDirectory(const wchar_t *pwszPath, wchar_t (&wszDir)[MAX_PATH],
                      ZvCurrentDirForm form = kZvCurrentDirEmpty);
