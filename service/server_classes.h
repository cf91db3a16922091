#pragma once

#include "common/fleet_link.h"
#include "common/weight_reading.h"
#include "journal/journal.h"
#include "service/method_description.h"

namespace velmora {

// The server method registry that the REST method server of every web module
// instance builds when it starts: TServerMethods1 and TLecturaBascula over
// `reading` (TLecturaBascula's fleet methods over `fleet`, when there is
// one), both of which must outlive the registry, then the built-in classes
// DSAdmin and DSMetadata. TDiarioPesadas reads `journal` (none: its methods
// say why, from `journalOffReason`) and answers `identificacion`.
struct JournalService {
    const Journal* journal = nullptr;
    std::string offReason;
    std::string identificacion;
};
ServerMethodRegistry makeServerMethodRegistry(const WeightReading& reading,
                                              FleetLink* fleet = nullptr,
                                              const JournalService& journal = {});

}  // namespace velmora
