// The IRP steps every function driver of the system's own stacks takes the same way (the USB hub and
// generic parent, USB storage, the disk class): complete, pass down, pass a power request down, and
// forward and wait for the lower drivers. Each runs at the caller's run level; ForwardAndWait only at
// PASSIVE_LEVEL.
#pragma once

#include "wdm.h"

namespace nt {

NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp);
NTSTATUS PassDownPower(PDEVICE_OBJECT lower, PIRP irp);
// Sends the IRP down with the current stack location copied and waits until it comes back; returns its status
// and leaves it to the caller to complete.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp);

}  // namespace nt
