// The jp2 codec module's table (picture/codecmodule.h).
#pragma once

#include "picture/codecmodule.h"

const TCodecModuleTable* Jpeg2000ModuleTable();
