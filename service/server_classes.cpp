#include "service/server_classes.h"

#include <memory>

#include "service/ServerMethodsUnit1.h"
#include "service/builtin_classes.h"
#include "service/frame_methods.h"
#include "service/lectura_bascula.h"
#include "service/registro_pesadas.h"

namespace velmora {

ServerMethodRegistry makeServerMethodRegistry(const WeightReading& reading, FleetLink* fleet,
                                              FormatTrier trier) {
    ServerMethodRegistry registry;
    registry.add(describeTServerMethods1(reading));
    ClassDescription lecturaBascula = describeTLecturaBascula(reading);
    addFleetMethods(lecturaBascula, reading, fleet);
    addFrameMethods(lecturaBascula, reading);
    registry.add(std::move(lecturaBascula));
    if (trier) {
        registry.add(describeTFormatos(reading, std::move(trier)));
    }
    // The built-in classes describe every class the registry holds,
    // themselves and any registered after them included.
    registry.add(describeDSAdmin(registry.signatures()));
    registry.add(describeDSMetadata(registry.signatures()));
    return registry;
}

}  // namespace velmora
