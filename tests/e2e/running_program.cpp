/*
 * Runs the real executable as a child process, feeds it scale frames and questions it over TLS.
 * The constructor lays out the installation and settings, then calls start, which returns once the
 * port is listening. Requests go through ask, and weigh polls with them until a frame has taken
 * effect. Port, home folder and settings belong to the object and not to the process, so start can
 * launch the program again on the same ones after stop or kill.
 */
#include "tests/e2e/running_program.h"

#include <signal.h>
#include <sys/stat.h>

#include <stdexcept>

namespace velmora::test_support {

using namespace std::chrono_literals;

std::vector<std::string> headlessArguments(const std::filesystem::path& home,
                                           const std::filesystem::path& settings) {
    return {"--headless", "--home", home.string(), "--settings", settings.string()};
}

RunningProgram::RunningProgram(ProgramOptions options)
    : options_(std::move(options)), port_(freePort()) {
    std::map<std::string, std::string> settings = {{"Puerto", std::to_string(port_)},
                                                   {"Puerto Lectura Bascula", scale_.slavePath()},
                                                   {"Formato Bascula", std::to_string(kFormatAND)},
                                                   {"Tara", "0.00"}};
    // Options replace defaults of the same name, so a test's "Tara" of "250" wins over "0.00".
    for (const auto& [name, value] : options_.settings) {
        settings[name] = value;
    }
    prepareInstallation(home(), settingsFile(), settings);
    for (const char* folder : {"templates", "js"}) {
        std::filesystem::copy(kProgram.parent_path() / folder, home() / folder,
                              std::filesystem::copy_options::recursive);
    }
    // The folders and the settings file are opened to all users because the child gives up root.
    // This happens before prepare, so files made there keep their own modes.
    if (options_.process.dropRoot) {
        // It writes its log and its settings.
        ::chmod(dir_.path().c_str(), 0777);
        ::chmod(home().c_str(), 0777);
        ::chmod(settingsFile().c_str(), 0666);
    }
    if (options_.prepare) {
        options_.prepare(home());
    }
    start();
}

void RunningProgram::start() {
    // Words in runUnder come first: {"wrapper", "-x"} runs wrapper with -x, the program and its
    // arguments. When it is empty, the program itself is the front element.
    std::vector<std::string> command = options_.runUnder;
    command.push_back(kProgram.string());
    for (std::string& argument : headlessArguments(home(), settingsFile())) {
        command.push_back(std::move(argument));
    }
    const std::string executable = command.front();
    command.erase(command.begin());
    process_ = std::make_unique<ChildProcess>(executable, command, options_.process);
    if (!waitUntilListening(*process_, port_)) {
        throw std::runtime_error("the program did not start: " + process_->standardError());
    }
}

int RunningProgram::stop(std::chrono::seconds limit) {
    process_->signal(SIGTERM);
    // A result of -1 means that no exit status arrived within the limit.
    return process_->waitFor(limit).value_or(-1);
}

void RunningProgram::kill() {
    process_->signal(SIGKILL);
    process_->waitFor(10s);
}

// Each header passed in must end with its own line break. If no answer can be parsed, the result
// is a default HttpAnswer, so callers see failed expectations and not a crash.
HttpAnswer RunningProgram::ask(const std::string& method, const std::string& target,
                               const std::string& headers, const std::string& body) const {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers;
    if (method == "POST" || method == "PUT" || !body.empty()) {
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    // The parser is told about HEAD because such an answer may announce a length without sending a
    // body.
    const auto answers = parseAnswers(requestOverTls(port_, request), method == "HEAD");
    return answers.empty() ? HttpAnswer{} : answers.front();
}

// Frames are handled asynchronously, hence the polling. If the previous reading already gives
// expectedBody, this returns at once and proves nothing about the new frame. A failed ASSERT
// leaves only this function, so the calling test runs on.
void RunningProgram::weigh(const std::string& frame, const std::string& expectedBody) const {
    scale_.send(frame);
    ASSERT_TRUE(eventually([&] { return get(kDamePeso).body == expectedBody; }))
        << get(kDamePeso).body;
}

std::string RunningProgram::log() const {
    const auto file = home() / "BitacoraSync.txt";
    return std::filesystem::exists(file) ? readFile(file) : std::string();
}

std::size_t RunningProgram::openDescriptors() const {
    std::error_code ec;
    std::size_t count = 0;
    // With the error code overloads, a process that has gone yields 0 instead of an exception.
    for (auto it = std::filesystem::directory_iterator(
             "/proc/" + std::to_string(process_->pid()) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

// "dssession=1.2.3,dssessionexpires=1200000" gives "1.2.3": the text from position 10, the length
// of "dssession=", to the first comma. A header in another shape gives an empty string.
std::string sessionIdOf(const HttpAnswer& answer) {
    const std::string pragma = answer.headers.value("Pragma");
    const auto start = pragma.find("dssession=");
    const auto end = pragma.find(',');
    if (start != 0 || end == std::string::npos) {
        return {};
    }
    return pragma.substr(10, end - 10);
}

}  // namespace velmora::test_support
