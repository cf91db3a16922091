#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velmora {

// velmora-bascula-formato: the commands that help write a frame description.
// Each takes its arguments (after the command's name) and the streams it
// writes to, and gives the exit status.
int runFormatoCommand(const std::vector<std::string>& arguments, std::ostream& out,
                      std::ostream& err);

}  // namespace velmora
