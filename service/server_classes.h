#pragma once

#include "common/fleet_link.h"
#include "common/format_trial.h"
#include "common/scale_control.h"
#include "common/weight_reading.h"
#include "journal/journal.h"
#include "service/method_description.h"

namespace velmora {

// The server method registry that the REST method server of every web module
// instance builds when it starts: TServerMethods1 and TLecturaBascula over
// `reading` (TLecturaBascula's fleet methods over `fleet`, when there is
// one, and its tare and zero methods over `control`), all of which must
// outlive the registry; TDiarioPesadas, which reads `journal` (none: its
// methods say why, from `journalOffReason`) and answers `identificacion`;
// TFormatos, which tries descriptions through `trier`, when there is one;
// then the built-in classes DSAdmin and DSMetadata. `anonymousReads` is the
// station's "Lectura Anonima": without it, reads need the lector role and
// the built-in administration the administrador role.
struct JournalService {
    const Journal* journal = nullptr;
    std::string offReason;
    std::string identificacion;
};
ServerMethodRegistry makeServerMethodRegistry(const WeightReading& reading,
                                              FleetLink* fleet = nullptr,
                                              const JournalService& journal = {},
                                              ScaleControl* control = nullptr,
                                              bool anonymousReads = true, FormatTrier trier = {});

}  // namespace velmora
