#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velmora {

// velmora-bascula-formato capturar PUERTO --segundos N ARCHIVO [opciones]:
// records what a serial port or a "tcp://HOST:PORT" source sends for N
// seconds into a capture file (docs/CAPTURES.md), each chunk with its time.
// The options give the serial line settings (--baudios, --bits, --paridad,
// --parada; 9600 8N1 by default) and a poll to write every 1.5 s for a scale
// that only answers when asked (--sondeo, with \r, \n, \xHH escapes).
//
// `arguments` are those after "capturar". Exit status: 0 when something was
// recorded, 1 when the source could not be read or sent nothing, 2 for
// arguments that make no sense. Runs the Qt event loop of the calling
// thread, creating the application object if there is none.
int capturarPuerto(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace velmora
