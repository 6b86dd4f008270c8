#include "app/fontwarmup.h"

#include <fontconfig/fontconfig.h>

// FcInit may run beside the toolkit's own use of the library: the library
// makes its configuration once, whoever asks first.
FontConfigurationWarmUp::FontConfigurationWarmUp() : reader_([] { FcInit(); }) {}

FontConfigurationWarmUp::~FontConfigurationWarmUp() { reader_.join(); }
