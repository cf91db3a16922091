// velmora-bascula-formato: tries frame descriptions before a scale uses them.
#include <iostream>
#include <string>
#include <vector>

#include "app/formato_commands.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return velmora::runFormatoCommand(arguments, std::cout, std::cerr);
}
