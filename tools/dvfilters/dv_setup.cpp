/*
 * Constant tables that describe the two filters and their pins to DirectShow registration; they
 * hold data and run nothing.
 */
#include "dv_setup.h"

#include "dv_filters.h"

#include <uuids.h>

namespace {

const AMOVIESETUP_MEDIATYPE sudDvTypes[] = {
    {&MEDIATYPE_Interleaved, &MEDIASUBTYPE_dvsd},
    {&MEDIATYPE_Video, &MEDIASUBTYPE_dvsd},
};

// The count of 1 takes just the first entry of sudDvTypes, the interleaved type, so the order
// there matters.
const AMOVIESETUP_PIN sudSourcePins[] = {
    {const_cast<LPWSTR>(L"Output"), FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, sudDvTypes},
};

const AMOVIESETUP_PIN sudSinkPins[] = {
    {const_cast<LPWSTR>(L"Input"), FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 2, sudDvTypes},
};

} // namespace

const AMOVIESETUP_FILTER g_sudZvDvSource = {
    &CLSID_ZvDvSource, const_cast<LPWSTR>(L"Zelvora DV Source"), MERIT_DO_NOT_USE, 1, sudSourcePins,
};

const AMOVIESETUP_FILTER g_sudZvDvSink = {
    &CLSID_ZvDvSink, const_cast<LPWSTR>(L"Zelvora DV File Sink"), MERIT_DO_NOT_USE, 1, sudSinkPins,
};
