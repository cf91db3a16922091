#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "journal/journal.h"
#include "service/method_description.h"

namespace velmora {

// TDiarioPesadas: the weighing journal, read only, for whoever checks a
// receipt's number or collects weighings (none of it writes):
//   DamePesada(n)               the record as stored, with its hash and signature
//   DamePesadas(desde, hasta)   the records in that range, at most 1,000 a call
//   DameEstadoDiario            count, first and last n, head hash, bytes used and free
//   DameClavePublica            the journal key's public half (hex)
//   DameIdentificacion          the program's version and the SHA-256 of its executable
// `journal` is null when "Diario Pesadas" is "0" or the journal could not be
// opened; its methods then fail with `offReason`.
ClassDescription describeTDiarioPesadas(const Journal* journal, std::string offReason,
                                        std::string identificacion);

// {"n":..,"registro":"..","hash":"..","firma":".."}: a record as it travels.
nlohmann::json storedRecordJson(const JournalRecord& record);
nlohmann::json estadoDiarioJson(const JournalState& state);

}  // namespace velmora
