#include "serial/serialsettings.h"

namespace kv {

std::int32_t flowCodeForIndex(int index)
{
    if (index < 0 || index >= static_cast<int>(BasicFlowModes.size())) return BasicFlowModes[0];
    return BasicFlowModes[static_cast<std::size_t>(index)];
}

int flowIndexForCode(std::int32_t code)
{
    for (std::size_t i = 0; i < BasicFlowModes.size(); ++i)
        if (BasicFlowModes[i] == code) return static_cast<int>(i);
    return 0;
}

}  // namespace kv
