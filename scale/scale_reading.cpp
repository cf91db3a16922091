/*
 * Stores a reading's filled fields; record gets weight, unit, mode, status and frame in one call,
 * and is skipped when the first four are empty.
 */
#include "scale/scale_reading.h"

namespace velmora {

void ScaleReading::storeIn(WeightReading& reading) const {
    if (datos) {
        reading.strDatos = *datos;
    }
    if (peso || unidades || weighingMode || weighingStatus) {
        reading.record({peso, unidades, weighingMode, weighingStatus, datos});
    }
    if (modo) {
        reading.strModo = *modo;
    }
    if (estado) {
        reading.strEstado = *estado;
    }
    if (signo) {
        reading.strSigno = *signo;
    }
}

}  // namespace velmora
