// The real Windows API: the Network Management calls and the code-page conversion.
#pragma once

#include <windows.h>
#include <lm.h>
