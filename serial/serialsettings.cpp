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

std::string lineFormatText(int dataBits, int stopBits, int parity)
{
    static const char* const stops[] = {"1 стоповый бит", "1,5 стоповых бита", "2 стоповых бита"};
    static const char* const parities[] = {"нет", "нечётная", "чётная", "маркер (1)", "пробел (0)"};
    const std::string stop = stopBits >= 0 && stopBits <= 2 ? stops[stopBits] : "стоповые биты: код " + std::to_string(stopBits);
    const std::string check = parity >= 0 && parity <= 4 ? parities[parity] : "код " + std::to_string(parity);
    return std::to_string(dataBits) + " бит данных, " + stop + ", чётность: " + check;
}

}  // namespace kv
