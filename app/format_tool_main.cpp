// velmora-bascula-formato: helps bring a scale of a new kind into use.
#include <iostream>
#include <string>
#include <vector>

#include "app/format_tool_capture.h"

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty() || arguments.front() != "capturar") {
        std::cerr << "Uso: velmora-bascula-formato capturar PUERTO --segundos N ARCHIVO\n";
        return 2;
    }
    return velmora::capturarPuerto({arguments.begin() + 1, arguments.end()}, std::cout, std::cerr);
}
