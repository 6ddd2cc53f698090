/*
 * Splits a spill path into drive and directory and joins the two again without the file name,
 * leaving an empty result on failure.
 */
#include "base/spill_rules.h"

#include <cstdlib>
#include <cwchar>

bool ZvSpillDirectory(const wchar_t *pwszPath, wchar_t (&wszDir)[MAX_PATH], ZvCurrentDirForm form)
{
    wszDir[0] = L'\0';
    if (!pwszPath)
        return false;
    // The runtime's split, as the spill names are built (ZvBuildSpillName).
    wchar_t wszDrive[_MAX_DRIVE], wszPathDir[_MAX_DIR];
    if (_wsplitpath_s(pwszPath, wszDrive, _MAX_DRIVE, wszPathDir, _MAX_DIR, nullptr, 0, nullptr, 0) != 0)
        return false;
    // "C:x.avi" splits into "C:" and an empty directory, which the dot form turns into "C:.\".
    if (form == kZvCurrentDirDot && wszPathDir[0] == L'\0')
        wcscpy(wszPathDir, L".\\");
    if (_wmakepath_s(wszDir, MAX_PATH, wszDrive, wszPathDir, nullptr, nullptr) != 0) {
        wszDir[0] = L'\0';
        return false;
    }
    return true;
}
