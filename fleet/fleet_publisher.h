#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fleet_link.h"
#include "common/weight_reading.h"
#include "fleet/fleet_settings.h"
#include "fleet/weighing_detector.h"
#include "fleet/weighing_queue.h"
#include "journal/journal.h"

namespace mqtt {
class async_client;
class token;
}  // namespace mqtt

namespace velmora {

// The reading as DameLectura answers it: made by the service, which owns
// that form, and handed in by the entry point.
struct DescribedReading {
    nlohmann::json object;  // the detector and the weighings read its fields
    std::string text;       // what P/lectura carries, written as DameLectura's answer is
};
using ReadingDescriber =
    std::function<DescribedReading(const ReadingSnapshot& snapshot, ReadingClock::time_point now)>;
// Where log lines go; the entry point hands them to the window thread.
using FleetLog = std::function<void(const std::string& line)>;

// One station as an MQTT publisher, on a thread of its own:
//   prefix/station/estado   retained, QoS 1: online with version and start
//                           time; offline from the broker's will or a clean stop
//   prefix/station/lectura  retained, QoS 0: DameLectura's object on every
//                           change, at most one per kLecturaInterval, newest wins
//   prefix/station/pesadas  QoS 1: one message per weighing, from the
//                           durable queue, in n order, with the journal
//                           record's text, hash and signature
//   prefix/station/diario   retained, QoS 1: the journal's head (n, hash),
//                           when it moves and at least once a minute
// It reads the reading only through snapshot() and a change hook, and no
// other thread ever waits on the broker: the window thread only wakes this
// one, REST calls only touch the queue and the state.
class FleetPublisher : public FleetLink {
  public:
    static constexpr std::size_t kInFlightWindow = 32;
    static constexpr std::chrono::milliseconds kLecturaInterval{100};
    static constexpr std::chrono::seconds kShortestRetry{1};
    static constexpr std::chrono::seconds kLongestRetry{30};
    static constexpr std::chrono::seconds kDiarioInterval{60};
    static constexpr std::chrono::seconds kDiarioShortest{1};

    FleetPublisher(WeightReading& reading, ReadingDescriber describe, FleetLog log,
                   std::string version);
    ~FleetPublisher() override;
    FleetPublisher(const FleetPublisher&) = delete;
    FleetPublisher& operator=(const FleetPublisher&) = delete;

    // Takes checked settings and opens the weighing queue in `folder`.
    // Throws Error("EInOutError", ...) when the queue cannot be opened;
    // publishing then stays off.
    void configure(FleetSettings settings, const std::filesystem::path& folder);
    // Publishing stays off, for `reason` (shown by DameEstadoMqtt).
    void refuse(std::string reason);
    bool configured() const { return queue_ != nullptr; }
    // Every weighing is written to `journal` before anyone hears of it; none:
    // weighings only go to the broker. Set before start().
    void setJournal(Journal* journal) { journal_ = journal; }

    // Connects and publishes until stop(); nothing when not configured or
    // started already.
    void start();
    // Publishes offline, disconnects and ends the thread; waits for the
    // broker at most a few seconds, and not at all when it is away.
    void stop();

    std::uint64_t RegistraPesada(const ReadingSnapshot& snapshot,
                                 const std::string& cliente) override;
    FleetState DameEstadoMqtt() const override;

  private:
    class ConnectListener;
    class DeliveryListener;
    class ClientEvents;
    enum class Link { Stopped, Waiting, Connecting, Connected };
    struct Inbox;

    void run();
    void handleInbox(Inbox& inbox);
    void connect();
    std::string failureText(int code);
    void onConnected();
    void onConnectFailed(const std::string& why);
    void onConnectionLost(const std::string& why);
    void waitBeforeRetry();
    void lookAtReading(ReadingClock::time_point now);
    void publishLectura(ReadingClock::time_point now);
    void sendFromQueue();
    void publishOffline();
    void publishDiario(ReadingClock::time_point now);
    void takeWeighing(const nlohmann::json& lectura, const std::string& trama);
    std::uint64_t recordWeighing(const nlohmann::json& lectura, const std::string& trama,
                                 const char* origen, const std::string& cliente);
    std::string estadoPayload(bool online) const;
    void setLink(Link link);
    void logOnce(const std::string& line);
    ReadingClock::time_point nextWake(ReadingClock::time_point now) const;

    WeightReading& reading_;
    ReadingDescriber describe_;
    FleetLog log_;
    const std::string version_;
    const std::chrono::system_clock::time_point startedAt_;

    Journal* journal_ = nullptr;
    std::optional<FleetSettings> settings_;
    std::unique_ptr<WeighingQueue> queue_;
    std::string offReason_;

    // What the Paho threads and the window thread hand this one.
    std::unique_ptr<Inbox> inbox_;
    // The library's callbacks; they outlive every client.
    std::unique_ptr<ConnectListener> connectListener_;
    std::unique_ptr<DeliveryListener> deliveryListener_;
    std::unique_ptr<ClientEvents> clientEvents_;

    // Shown by DameEstadoMqtt; guarded by stateLock_.
    mutable std::mutex stateLock_;
    Link link_ = Link::Stopped;
    std::string server_;
    std::string problem_;

    // The publisher thread's own; nobody else touches them while it runs.
    std::unique_ptr<mqtt::async_client> client_;
    std::shared_ptr<mqtt::token> connectToken_;
    std::thread thread_;
    std::optional<WeighingDetector> detector_;
    std::uint64_t framesInMotionSeen_ = 0;
    std::uint64_t sentUpTo_ = 0;
    std::size_t inFlight_ = 0;
    int failures_ = 0;
    std::size_t serverIndex_ = 0;  // the server of the list tried now
    std::string roundFailures_;    // why each server of this round refused
    ReadingClock::time_point retryAt_{};
    std::optional<ReadingSnapshot> published_;  // what P/lectura last carried
    bool publishedFresh_ = false;
    bool lecturaDirty_ = false;
    ReadingClock::time_point lecturaSentAt_{};
    std::optional<ReadingClock::time_point> staleCheckAt_;
    std::optional<std::uint64_t> diarioSentN_;  // the head P/diario last carried
    ReadingClock::time_point diarioSentAt_{};
    std::string lastLogged_;
    std::minstd_rand jitter_;
};

// "2026-12-17T09:30:00.123Z": UTC, ISO 8601, milliseconds.
std::string isoUtcMilliseconds(std::chrono::system_clock::time_point when);

}  // namespace velmora
