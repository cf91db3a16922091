#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct CommandLine {
    bool headless = false;
    bool help = false;
    bool version = false;
    std::optional<std::filesystem::path> home;  // takes the executable's folder's place
    std::filesystem::path settings = "/etc/velmora-bascula/registry.json";
};

struct CommandLineResult {
    CommandLine options;
    std::string error;  // non-empty: the arguments are wrong
};

CommandLineResult parseCommandLine(const std::vector<std::string>& arguments);

std::string usageText(const std::string& program);

}  // namespace velmora
