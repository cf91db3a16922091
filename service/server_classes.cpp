#include "service/server_classes.h"

#include "service/ServerMethodsUnit1.h"

namespace velmora {

ServerMethodRegistry makeServerMethodRegistry(const WeightReading& reading) {
    ServerMethodRegistry registry;
    registry.add(describeTServerMethods1(reading));
    return registry;
}

}  // namespace velmora
