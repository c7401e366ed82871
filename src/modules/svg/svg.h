// The svg codec module's table (picture/codecmodule.h).
#pragma once

#include "picture/codecmodule.h"

const TCodecModuleTable* SvgModuleTable();
