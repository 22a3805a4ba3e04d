// The file layer's data directory flag. The start-up sequence sets it by name, without linking
// to the file layer; so that the name is always known, this unit is kept in every program that
// links the file layer.
#include "base/commandlineflags.h"

extern const char VornelFileDatadirFlagLinked;
const char VornelFileDatadirFlagLinked = 0;

VORNEL_DEFINE_string(datadir, ".", "Data path for big files");
