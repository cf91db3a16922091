#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velmora {

// probar DESCRIPCION [CAPTURA]: reads a description and runs it on its own
// samples and, given a capture, on the frames its chunks cut into, printing
// every frame with the reading it gave or the reason it gave none. 0 when
// every sample gives what it must; 1 when one does not, or the description or
// the capture cannot be used; 2 for wrong arguments.
int probarFormato(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace velmora
