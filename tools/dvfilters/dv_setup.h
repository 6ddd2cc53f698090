// Registration records of the DV tools' filters, for a module that registers them: put
// {name, &CLSID_ZvDvSource, DvSourceFilter::CreateInstance, nullptr, &g_sudZvDvSource}
// (and the sink's) in its g_Templates. Both are registered with MERIT_DO_NOT_USE, so
// automatic graph building never picks them.
#pragma once

#include "base/factory.h"

extern const AMOVIESETUP_FILTER g_sudZvDvSource;
extern const AMOVIESETUP_FILTER g_sudZvDvSink;
