#include "service/server_classes.h"

#include <memory>

#include "service/ServerMethodsUnit1.h"
#include "service/builtin_classes.h"
#include "service/control_bascula.h"
#include "service/diario_pesadas.h"
#include "service/frame_methods.h"
#include "service/lectura_bascula.h"
#include "service/registro_pesadas.h"

namespace velmora {

ServerMethodRegistry makeServerMethodRegistry(const WeightReading& reading, FleetLink* fleet,
                                              const JournalService& journal, ScaleControl* control,
                                              bool anonymousReads, FormatTrier trier) {
    ServerMethodRegistry registry(anonymousReads);
    registry.add(describeTServerMethods1(reading));
    ClassDescription lecturaBascula = describeTLecturaBascula(reading);
    addFleetMethods(lecturaBascula, reading, fleet);
    addScaleControlMethods(lecturaBascula, control);
    addFrameMethods(lecturaBascula, reading);
    registry.add(std::move(lecturaBascula));
    registry.add(
        describeTDiarioPesadas(journal.journal, journal.offReason, journal.identificacion));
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
