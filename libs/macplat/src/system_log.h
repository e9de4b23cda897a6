// The platform's system log, by its own name. The format is a CF string with
// printf conversions (CFSTR("Display %u added")). On Linux the model keeps the
// lines for tests and, with MACPLAT_SYSLOG_ECHO=1 in the environment, also
// writes them to standard error.
#pragma once

#include "libs/macplat/src/core_foundation.h"

void NSLog(CFStringRef format, ...);
