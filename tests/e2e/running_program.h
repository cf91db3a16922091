#pragma once

// The real executable, headless, with a scale on a pseudo-terminal and its
// own installation, for tests that talk to it as a client would.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/e2e/installation.h"
#include "tests/scale/pty.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/web/tls_test_client.h"

namespace velmora::test_support {

inline const std::filesystem::path kProgram = VELMORA_EXECUTABLE;
inline constexpr int kFormatAND = 1;
inline const std::string kDamePeso = "/datasnap/rest/TServerMethods1/DamePeso";

// One running program with its installation, its scale and its port.
class RunningProgram {
  public:
    // `settings` adds to (or replaces) the usual settings.
    explicit RunningProgram(const std::string& tare = "0.00",
                            std::map<std::string, std::string> settings = {})
        : port_(test_support::freePort()) {
        const auto home = dir_ / "home";
        settings.insert({{"Puerto", std::to_string(port_)},
                         {"Puerto Lectura Bascula", scale_.slavePath()},
                         {"Formato Bascula", std::to_string(kFormatAND)},
                         {"Tara", tare}});
        test_support::prepareInstallation(home, dir_ / "registry.json", settings);
        for (const char* folder : {"templates", "js"}) {
            std::filesystem::copy(kProgram.parent_path() / folder, home / folder,
                                  std::filesystem::copy_options::recursive);
        }
        // Something outside the installation folder that no request may reach.
        test_support::writeFile(dir_ / "secret.css", "SECRET");
        test_support::writeFile(dir_ / "home" / "visible.css", "VISIBLE");
        program_ = std::make_unique<ChildProcess>(
            kProgram,
            std::vector<std::string>{"--headless", "--home", home.string(), "--settings",
                                     (dir_ / "registry.json").string()},
            ChildProcess::Options{.environment = {"LC_ALL=C"}});
        if (!test_support::waitUntilListening(*program_, port_)) {
            throw std::runtime_error("the program did not start: " + program_->standardError());
        }
    }

    // One whole request on a connection of its own.
    HttpAnswer ask(const std::string& method, const std::string& target,
                   const std::string& headers = "", const std::string& body = "") const {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
        if (method == "POST" || method == "PUT" || !body.empty()) {
            request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        }
        request += "\r\n" + body;
        const auto answers = test_support::parseAnswers(
            test_support::requestOverTls(port_, request), method == "HEAD");
        return answers.empty() ? HttpAnswer{} : answers.front();
    }
    HttpAnswer get(const std::string& target, const std::string& headers = "") const {
        return ask("GET", target, headers);
    }

    // Sends one frame and waits until the API serves the weight it carries.
    void weigh(const std::string& frame, const std::string& expectedBody) const {
        scale_.send(frame);
        ASSERT_TRUE(eventually([&] { return get(kDamePeso).body == expectedBody; }))
            << get(kDamePeso).body;
    }

    const std::filesystem::path& folder() const { return dir_.path(); }

  private:
    TempDir dir_;
    Pty scale_;
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> program_;
};

inline std::string sessionIdOf(const HttpAnswer& answer) {
    const std::string pragma = answer.headers.value("Pragma");
    const auto start = pragma.find("dssession=");
    const auto end = pragma.find(',');
    if (start != 0 || end == std::string::npos) {
        return {};
    }
    return pragma.substr(10, end - 10);
}

}  // namespace velmora::test_support
