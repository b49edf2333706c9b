// The component framework: components with owners and removal notification,
// timers, listener lists, the log interface, the data processor chain and the
// byte-device base that every device kind of the library derives from. The
// header integrators include; each concern has a header of its own.
#pragma once

#include "vxbaseio.h"
#include "vxcomponent.h"
#include "vxdatetime.h"
#include "vxdevicelist.h"
#include "vxlisteners.h"
#include "vxlog.h"
#include "vxprocessor.h"
#include "vxterminal.h"
#include "vxtimer.h"
