// The component framework: components with owners and removal notification,
// timers, listener lists, the log interface, the data processor chain and the
// byte-device base that every device kind of the library derives from. The
// header integrators include; each concern has a header of its own.
#pragma once

#include <vxcommlib/framework/vxbaseio.h>
#include <vxcommlib/framework/vxcomponent.h>
#include <vxcommlib/framework/vxdevicelist.h>
#include <vxcommlib/framework/vxlisteners.h>
#include <vxcommlib/framework/vxlog.h>
#include <vxcommlib/framework/vxprocessor.h>
#include <vxcommlib/framework/vxterminal.h>
#include <vxcommlib/framework/vxtimer.h>
#include <vxcommlib/platform/vxdatetime.h>
