/*
 * Runs the real program in a temporary installation of its own and watches the process from
 * outside, for benchmarks. ServedProgram writes the certificate and settings, copies the web
 * folders, starts the program and returns only once it has announced its port; its destructor
 * stops it. StatusSampler reads the process's /proc entry on a thread of its own and gathers
 * samples under a lock, which callers can copy, reduce to their maxima or print second by second.
 */
#include "bench/common/served_program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

// The names the program looks for beside itself.
constexpr const char* kCertificateFile = "VelmoraBascula-app-cert.crt";
constexpr const char* kKeyFile = "VelmoraBascula-app-prvkey.key";
constexpr const char* kSettingsKey = "SOFTWARE\\Velmora\\VelmoraSyncBascula";
constexpr int kFormatAND = 1;
constexpr int kFormatTEST = 6;

// These deleters let unique_ptr release the OpenSSL objects and files on every way out, the throws
// included.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileClose {
    void operator()(FILE* file) const { std::fclose(file); }
};

// A self-signed P-256 certificate for "localhost", as an installation made
// with the openssl command line would hold.
void writeCertificate(const std::filesystem::path& certificateFile,
                      const std::filesystem::path& keyFile) {
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertificateFree> certificate(X509_new());
    if (!key || !certificate) {
        throw std::runtime_error("cannot make a key and certificate");
    }
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    // Valid from an hour ago until two days ahead, so a small clock difference does not make it
    // not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 2L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs. Names, dates and
    // public key must all be set before signing, because the signature covers them.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    // X509_sign returns the signature's length, and 0 when it fails.
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) {
        throw std::runtime_error("cannot sign the certificate");
    }
    std::unique_ptr<FILE, FileClose> certificateOut(std::fopen(certificateFile.c_str(), "w"));
    std::unique_ptr<FILE, FileClose> keyOut(std::fopen(keyFile.c_str(), "w"));
    if (!certificateOut || !keyOut ||
        PEM_write_X509(certificateOut.get(), certificate.get()) == 0 ||
        PEM_write_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 0) {
        throw std::runtime_error("cannot write the certificate and key");
    }
}

// A port nothing listens on now, on IPv4 and IPv6 alike (the program binds
// both).
std::uint16_t freePort() {
    // An IPv6 socket with IPV6_V6ONLY off covers IPv4 too, so a single bind tests both.
    const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    int off = 0;
    ::setsockopt(probe, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // The port stays zero, which asks the kernel to choose a free one; getsockname then tells
    // which.
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(probe);
        throw std::runtime_error("no free port");
    }
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin6_port);
}

// Reads the number after "name:" at the start of a line, or 0 when the field is absent. For
// "VmRSS" the offset is 5 + 2 = 7, past the newline, the name and the colon; atol then skips the
// blanks and stops before " kB".
long statusField(const std::string& text, const std::string& name) {
    const auto at = text.find("\n" + name + ":");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + name.size() + 2);
}

}  // namespace

ProcessStatus readProcessStatus(pid_t pid) {
    ProcessStatus status;
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::ifstream in(proc / "status");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    // A process that has ended but not yet been waited for keeps its entry,
    // with no memory.
    if (text.empty() || text.find("\nState:\tZ") != std::string::npos) {
        return status;
    }
    status.alive = true;
    status.rssKb = statusField(text, "VmRSS");
    status.peakRssKb = statusField(text, "VmHWM");
    status.threads = statusField(text, "Threads");
    // The process may end while its descriptors are being counted; with an error code the loop
    // then simply ends instead of throwing.
    std::error_code ignored;
    for (auto it = std::filesystem::directory_iterator(proc / "fd", ignored);
         it != std::filesystem::directory_iterator(); it.increment(ignored)) {
        ++status.descriptors;
    }
    return status;
}

// Raises the soft limit to the hard one, which needs no privilege, and reads it back, so the
// result is the limit really in force.
std::size_t raiseOwnOpenFileLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

ServedProgram::ServedProgram(const ProgramSetup& setup)
    : home_(dir_.path() / "home"), port_(freePort()) {
    std::filesystem::create_directories(home_);
    writeCertificate(home_ / kCertificateFile, home_ / kKeyFile);
    // The folder of the executable under test must hold both of these; a missing one makes the
    // copy throw.
    for (const char* folder : {"templates", "js"}) {
        std::filesystem::copy(setup.executable.parent_path() / folder, home_ / folder,
                              std::filesystem::copy_options::recursive);
    }
    std::map<std::string, std::string> values{
        {"Puerto", std::to_string(port_)},
        {"Formato Bascula", std::to_string(setup.scaleOnPty ? kFormatAND : kFormatTEST)},
        {"Tara", "0.00"}};
    if (setup.scaleOnPty) {
        // The pseudo-terminal must exist before the settings are written, since they name its
        // slave side as the scale's port.
        scale_ = std::make_unique<test_support::Pty>();
        values["Puerto Lectura Bascula"] = scale_->slavePath();
    }
    // Applied last, so a benchmark's own settings replace the defaults above, the port included;
    // the wait below still looks for port_.
    for (const auto& [name, value] : setup.settings) {
        values[name] = value;
    }
    const auto settingsFile = dir_.path() / "settings.json";
    test_support::writeFile(settingsFile, nlohmann::json{{kSettingsKey, values}}.dump(2));

    program_ = std::make_unique<test_support::ChildProcess>(
        setup.executable,
        std::vector<std::string>{"--headless", "--home", home_.string(), "--settings",
                                 settingsFile.string()},
        test_support::ChildProcess::Options{
            .environment = {"LC_ALL=C", "QT_QPA_PLATFORM=offscreen"}});
    // The program prints this line after its listener has started, so clients can connect as soon
    // as the constructor returns.
    const std::string listening = "Listening for HTTPS on port " + std::to_string(port_);
    if (!test_support::eventually(
            [&] { return program_->standardOutput().find(listening) != std::string::npos; }, 20s)) {
        throw std::runtime_error("the program did not start listening: " +
                                 program_->standardError());
    }
}

// Asks for an orderly stop first and kills the program only if it is still running after 20
// seconds.
ServedProgram::~ServedProgram() {
    program_->signal(SIGTERM);
    if (!program_->waitFor(20s)) {
        program_->signal(SIGKILL);
        program_->waitFor(10s);
    }
}

StatusSampler::StatusSampler(pid_t pid, std::chrono::milliseconds interval, long rssCapKb)
    : pid_(pid),
      interval_(interval),
      rssCapKb_(rssCapKb),
      start_(std::chrono::steady_clock::now()),
      thread_([this] { run(); }) {}

// The sampling thread sees the flag only between rounds, so the join can take about one interval.
StatusSampler::~StatusSampler() {
    stop_ = true;
    thread_.join();
}

void StatusSampler::run() {
    while (!stop_) {
        // Read before the lock is taken, so callers of samples() and highest() do not wait on
        // /proc.
        const ProcessStatus status = readProcessStatus(pid_);
        if (!status.alive) {
            return;
        }
        {
            std::lock_guard guard(lock_);
            samples_.push_back({std::chrono::steady_clock::now() - start_, status});
        }
        // A cap of zero or less means no cap. The sample that went over it is already stored, so
        // highest() includes it.
        if (rssCapKb_ > 0 && status.rssKb > rssCapKb_) {
            ::kill(pid_, SIGKILL);
            capped_ = true;
            return;
        }
        std::this_thread::sleep_for(interval_);
    }
}

std::vector<StatusSampler::Sample> StatusSampler::samples() const {
    std::lock_guard guard(lock_);
    return samples_;
}

// Each maximum is taken separately, so the result may combine different moments. With no samples
// it is a default status.
ProcessStatus StatusSampler::highest() const {
    std::lock_guard guard(lock_);
    ProcessStatus most;
    for (const auto& sample : samples_) {
        most.alive = true;
        most.rssKb = std::max(most.rssKb, sample.status.rssKb);
        most.peakRssKb = std::max(most.peakRssKb, sample.status.peakRssKb);
        most.threads = std::max(most.threads, sample.status.threads);
        most.descriptors = std::max(most.descriptors, sample.status.descriptors);
    }
    return most;
}

// Prints one row for each second that has samples, with that second's maxima. Whole seconds are
// cut, not rounded: samples at 1.2 s and 1.9 s share row 1.
void printSamplesPerSecond(const std::vector<StatusSampler::Sample>& samples) {
    std::map<long, ProcessStatus> perSecond;
    for (const auto& sample : samples) {
        const long second = std::chrono::duration_cast<std::chrono::seconds>(sample.at).count();
        auto& most = perSecond[second];
        most.rssKb = std::max(most.rssKb, sample.status.rssKb);
        most.threads = std::max(most.threads, sample.status.threads);
        most.descriptors = std::max(most.descriptors, sample.status.descriptors);
    }
    // The map is ordered by second, so the rows come out in time order.
    for (const auto& [second, most] : perSecond) {
        std::printf("    %4ld s  %8.1f MB  %5ld threads  %5ld descriptors\n", second,
                    megabytes(most.rssKb), most.threads, most.descriptors);
    }
}

}  // namespace velmora::bench
