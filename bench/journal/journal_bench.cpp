// The weighing journal's costs on this machine's disk:
//   - weighings journaled a second with 1, 8 and 64 concurrent callers, each
//     answered only once its record is synced (group commit), with the
//     latency of one append (p50, p99);
//   - velmora-bascula-diario verificar on a journal of a million records,
//     the whole process timed as an inspector runs it;
//   - the lookup behind DamePesada (index, segment, CRC) at a million
//     records, p50 and p99 of random numbers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// The weights follow from i so that gross less tare gives net in each entry: i = 7 gives 1007 -
// 100 = 907. Odd numbers make an entry from the detector with an empty client, even ones an entry
// from RegistraPesada with a client, so the journal holds both shapes. The frame text is fixed and
// does not follow the weights.
WeighingEntry weighing(int i) {
    WeighingEntry entry;
    entry.hora = std::chrono::system_clock::now();
    entry.estacion = "linea-1";
    entry.bruto = 1000 + i % 5000;
    entry.tara = 100;
    entry.neto = 900 + i % 5000;
    entry.unidad = "kg";
    entry.modo = "neto";
    entry.estado = "estable";
    entry.origen = i % 2 ? "detector" : "RegistraPesada";
    entry.cliente = i % 2 ? "" : "192.0.2.17";
    entry.trama = "ST,GS,+0001250 kg\r\n";
    return entry;
}

// Options not set here, syncEachAppend among them, keep their defaults; fill changes that one on
// its own copy. The same base gives the same folder and key file, which is how lookups reopens
// what fill wrote.
JournalOptions optionsFor(const std::filesystem::path& base) {
    JournalOptions options;
    options.folder = base / kJournalFolderName;
    options.keyFile = base / kJournalKeyFileName;
    options.software = "velmora-bascula 0.1.0 sha256:" + std::string(64, 'a');
    options.estacion = "linea-1";
    return options;
}

// Sorts the caller's vector in place, then takes the element at share * (size - 1), rounded down,
// with no interpolation: for 5 values and 0.99 that is 3.96, so index 3, the second largest.
// Subtracting one keeps a share of 1 inside the vector, and the empty case returns early because
// size() - 1 would wrap round.
double percentile(std::vector<double>& values, double share) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[at];
}

// The folder is wiped first, so each count of callers starts on an empty journal and not on the
// records of the one before.
void groupCommit(const std::filesystem::path& base, int callers, double seconds) {
    std::filesystem::remove_all(base);
    Journal journal(optionsFor(base));
    // One inner vector for each caller, all made before the first thread starts. Each thread
    // pushes only into its own, so the timings need no lock, which would itself disturb the
    // concurrency being measured.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(callers));
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < callers; ++c) {
        threads.emplace_back([&, c] {
            for (int i = 0; !stop; ++i) {
                // The time includes building the entry as well as the append; storing the result
                // falls outside it.
                const auto before = Clock::now();
                journal.append(weighing(i));
                latencies[static_cast<std::size_t>(c)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - before).count());
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    // The flag is looked at only between appends, so a caller in the middle of one finishes and
    // records it. The elapsed time is therefore read after the joins, to cover those last appends
    // too. The threads use the journal and the vectors by reference and must be joined before
    // either goes away.
    for (auto& thread : threads) {
        thread.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto& each : latencies) {
        all.insert(all.end(), each.begin(), each.end());
    }
    std::printf(
        "group commit, %2d callers: %7.0f weighings/s (%zu in %.1f s), append p50 %.2f ms, "
        "p99 %.2f ms\n",
        callers, static_cast<double>(all.size()) / elapsed, all.size(), elapsed,
        percentile(all, 0.50), percentile(all, 0.99));
}

void fill(const std::filesystem::path& base, std::uint64_t records) {
    JournalOptions options = optionsFor(base);
    options.syncEachAppend = false;  // filling only: the figures below are not of appends
    Journal journal(options);
    // Counts on from what the folder already holds: with 400000 records there and 1000000 asked,
    // 600000 are appended, and with enough there already none are. The fill time printed covers
    // only the records added now.
    const std::uint64_t have = journal.state().registros;
    const auto start = Clock::now();
    for (std::uint64_t i = have; i < records; ++i) {
        journal.append(weighing(static_cast<int>(i)));
    }
    const auto state = journal.state();
    std::printf("journal: %llu records, %.0f MB in segments (filled in %.1f s)\n",
                static_cast<unsigned long long>(state.registros),
                static_cast<double>(state.bytesUsados) / 1e6,
                std::chrono::duration<double>(Clock::now() - start).count());
}

void verificar(const std::filesystem::path& base) {
    const std::string command = std::string(VELMORA_DIARIO_TOOL) + " verificar " +
                                (base / kJournalFolderName).string() + " > " +
                                (base / "verificar.txt").string();
    // The clock runs round the whole shell command, so starting the shell and the tool is part of
    // the figure.
    const auto start = Clock::now();
    const int status = std::system(command.c_str());
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::FILE* out = std::fopen((base / "verificar.txt").c_str(), "r");
    char line[512] = {0};
    if (out != nullptr) {
        // Only the first line of the tool's output is shown, up to 511 characters. An empty or
        // unopened file leaves an empty string to print.
        if (std::fgets(line, sizeof line, out) == nullptr) {
            line[0] = 0;
        }
        std::fclose(out);
    }
    std::printf("verificar: %.1f s wall (exit %d): %s", elapsed, status, line);
}

void lookups(const std::filesystem::path& base, int count) {
    Journal journal(optionsFor(base));
    const auto state = journal.state();
    // The fixed seed repeats the same picks on a journal with the same range. Both ends of the
    // range are included, so the first and the last record can be drawn.
    std::mt19937_64 random(17);
    std::uniform_int_distribution<std::uint64_t> pick(state.primero, state.ultimo);
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const std::uint64_t n = pick(random);
        const auto before = Clock::now();
        const auto record = journal.record(n);
        latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - before).count());
        // Checked after the time is taken, so it adds nothing to it. A missing or wrong record
        // ends the whole run, since latencies of failed lookups would mean nothing.
        if (!record || record->n != n) {
            std::printf("lookup of n=%llu failed\n", static_cast<unsigned long long>(n));
            std::exit(1);
        }
    }
    std::printf("DamePesada lookup at %llu records: p50 %.1f us, p99 %.1f us (%d random n)\n",
                static_cast<unsigned long long>(state.registros), percentile(latencies, 0.5),
                percentile(latencies, 0.99), count);
}

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path folder = "journal-bench";
    std::uint64_t records = 1000000;
    double seconds = 5;
    int lookupCount = 100000;
    // Options come in pairs of name and value; the condition keeps argv[i + 1] within the
    // arguments.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--folder") {
            folder = argv[i + 1];
        } else if (option == "--records") {
            records = std::stoull(argv[i + 1]);
        } else if (option == "--seconds") {
            seconds = std::stod(argv[i + 1]);
        } else if (option == "--lookups") {
            lookupCount = std::stoi(argv[i + 1]);
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    std::filesystem::create_directories(folder);
    for (const int callers : {1, 8, 64}) {
        groupCommit(folder / "group", callers, seconds);
    }
    std::filesystem::remove_all(folder / "group");
    // The filled folder is left in place, unlike the group one, so a later run on the same
    // --folder only tops it up. The journal in fill is closed on return, before the tool and then
    // lookups open the same folder.
    fill(folder / "million", records);
    verificar(folder / "million");
    lookups(folder / "million", lookupCount);
    return 0;
}
