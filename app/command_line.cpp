/*
 * Turns the argument list into options plus an error text, and supplies the usage text. Arguments
 * are read left to right and the first wrong one ends the reading, so the options may hold
 * whatever came before it; a caller has to look at the error first. Nothing here prints, exits or
 * checks that a path exists.
 */
#include "app/command_line.h"

namespace velmora {

CommandLineResult parseCommandLine(const std::vector<std::string>& arguments) {
    CommandLineResult result;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Both "--home DIR" and "--home=DIR".
        auto valueOf = [&](const std::string& option) -> std::optional<std::string> {
            if (argument == option) {
                // With "--home" as the last argument this sets the error and returns nothing, so
                // the chain below runs on to its final branch. The test there for an empty error
                // keeps "needs a value" from being replaced by "unknown option".
                if (i + 1 >= arguments.size()) {
                    result.error = option + " needs a value";
                    return std::nullopt;
                }
                // Moving the loop's own index past the value keeps it from being read as an option
                // in the next round.
                return arguments[++i];
            }
            if (argument.starts_with(option + "=")) {
                // For "--home=/srv" the option has 6 characters, so the text from position 7 on is
                // "/srv".
                return argument.substr(option.size() + 1);
            }
            return std::nullopt;
        };
        if (argument == "--headless") {
            result.options.headless = true;
        } else if (argument == "--help" || argument == "-h") {
            result.options.help = true;
        } else if (argument == "--version") {
            result.options.version = true;
        } else if (auto home = valueOf("--home")) {
            result.options.home = *home;
        } else if (auto settings = valueOf("--settings")) {
            result.options.settings = *settings;
        } else if (result.error.empty()) {
            result.error = "unknown option '" + argument + "'";
        }
        if (!result.error.empty()) {
            break;
        }
    }
    return result;
}

std::string usageText(const std::string& program) {
    return "Usage: " + program +
           " [options]\n"
           "Puts one serial weighing scale on the network over HTTPS.\n"
           "\n"
           "Options:\n"
           "  --headless        run without a window (offscreen); the listener starts at once,\n"
           "                    errors go to standard error; SIGINT/SIGTERM stop it cleanly\n"
           "  --home DIR        installation folder: certificate, key, BitacoraSync.txt,\n"
           "                    templates/ and js/ (default: the executable's folder)\n"
           "  --settings FILE   settings file (default: /etc/velmora-bascula/registry.json)\n"
           "  --help            show this text and exit\n"
           "  --version         show the version and exit\n";
}

}  // namespace velmora
