// The kernel surface for drivers written against the DDK's name; the same as wdm.h here.
#pragma once

#include "wdm.h"
