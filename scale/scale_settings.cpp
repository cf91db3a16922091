/*
 * Turns the scale's settings into one log line and into stored key and value texts. List choices
 * are written as decimal indexes, so 9600 baud is stored as "6".
 */
#include "scale/scale_settings.h"

#include "common/generales.h"

namespace velmora {

std::string settingsSummary(const std::string& listeningPort, const ScaleSettings& settings,
                            const std::string& tara) {
    return listeningPort + " " + settings.portName + " " + tara + " " +
           std::to_string(settings.baudRateIndex) + " " + std::to_string(settings.stopBitsIndex) +
           " " + std::to_string(settings.formatIndex);
}

// customFormat and installDir are not written here, so changing them leaves the stored settings
// alone.
void storeScaleSettings(const ScaleSettings& settings) {
    GuardaDatoRegestry(kPortNameKey, settings.portName);
    GuardaDatoRegestry(kBaudRateKey, std::to_string(settings.baudRateIndex));
    GuardaDatoRegestry(kStopBitsKey, std::to_string(settings.stopBitsIndex));
    GuardaDatoRegestry(kDataBitsKey, std::to_string(settings.dataBitsIndex));
    GuardaDatoRegestry(kFormatKey, std::to_string(settings.formatIndex));
}

}  // namespace velmora
