/*
 * Publishes the scale's readings, weighings, journal head and online state to an MQTT broker, and
 * journals weighings even when no broker is configured. One thread, run(), owns the connection:
 * the library's listeners, the reading's change hook and callers that queue a weighing leave their
 * news in the inbox and wake it. On each pass it takes the inbox, looks at the reading if needed,
 * then publishes or connects according to the link state. Weighings go through recordWeighing(),
 * journal first and queue second, and stay with the queue until the broker acknowledges them.
 * configure() comes before start(), and stop() joins the thread before the client is destroyed.
 */
#include "fleet/fleet_publisher.h"

#include <mqtt/async_client.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "common/error.h"

namespace velmora {
namespace {

// Used for what must arrive: the online state, the weighings and the journal's head. Readings go
// at most once, since a newer one soon replaces a lost one.
constexpr int kQosAtLeastOnce = 1;
constexpr int kQosAtMostOnce = 0;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kKeepAlive = std::chrono::seconds(20);
// How long a stop waits for the broker to take the offline state.
constexpr auto kStopWait = std::chrono::seconds(2);
// The library's own bound of unacknowledged messages, above our window.
constexpr int kLibraryInFlight = 64;

// Codes 1 to 5 are the refusals that MQTT 3.1.1 defines for the CONNACK. The text ends up in the
// log and in the state's motivo.
std::string connackText(int code) {
    switch (code) {
        case 1:
            return "el servidor rechaza la versión del protocolo";
        case 2:
            return "el servidor rechaza el identificador de cliente";
        case 3:
            return "el servidor no está disponible";
        case 4:
            return "el servidor rechaza el usuario o la clave";
        case 5:
            return "el servidor no autoriza la conexión";
        default:
            return "no se pudo conectar (código " + std::to_string(code) + ")";
    }
}

// The weighing's number travels inside the pointer value itself, so nothing is allocated or freed
// per message. The pointer must never be dereferenced; numberOf() turns it back into the number
// when the delivery is reported.
void* contextOf(std::uint64_t n) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(n));
}

std::uint64_t numberOf(const mqtt::token& token) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(token.get_user_context()));
}

DetectorReading detectorReadingOf(const nlohmann::json& lectura) {
    DetectorReading reading;
    const auto estado = lectura.value("estado", std::string());
    reading.stable = estado == "estable";
    reading.inMotion = estado == "en movimiento";
    reading.current = lectura.value("vigente", false);
    const auto neto = lectura.find("neto");
    // A missing, null or non-numeric net counts as 0.0 for the detector.
    reading.net = neto != lectura.end() && neto->is_number() ? neto->get<double>() : 0.0;
    return reading;
}

// What a subscriber of P/lectura sees change: the same as the event stream.
bool sameShownReading(const ReadingSnapshot& a, const ReadingSnapshot& b) {
    // The frame count, arrival time, motion count and raw frame are left out on purpose: a scale
    // repeating the same weight changes those with each frame, and would otherwise cause a
    // publication each time.
    return a.peso == b.peso && a.unidades == b.unidades && a.tara == b.tara && a.modo == b.modo &&
           a.estado == b.estado && a.linkOpen == b.linkOpen && a.linkKind == b.linkKind;
}

// A whole weight is written as 1250, not 1250.0, as DameLectura writes it.
nlohmann::ordered_json wholeWhereWhole(const nlohmann::json& number) {
    if (number.is_number_float()) {
        const double value = number.get<double>();
        // 1250.0 becomes 1250 while 1250.5 stays a fraction. Below 1e15 a double holds whole
        // numbers exactly and the cast fits in 64 bits. Anything that is not a float, null
        // included, passes through as it came.
        if (std::trunc(value) == value && std::fabs(value) < 1e15) {
            return static_cast<std::int64_t>(value);
        }
        return value;
    }
    return number;
}

std::string jsonText(const nlohmann::ordered_json& value) {
    // Invalid UTF-8 is replaced by the replacement character; the default handler would throw and
    // the message would be lost.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Splits the count of milliseconds into whole seconds for the calendar and a remainder for the
// fraction: 1500 ms after the epoch gives 1970-01-01T00:00:01.500Z.
std::string isoUtcMilliseconds(std::chrono::system_clock::time_point when) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(milliseconds % 1000));
    return text;
}

// Events for the publisher thread, from the library's threads, the window
// thread (the reading changed) and REST calls (a weighing was queued).
struct FleetPublisher::Inbox {
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool readingChanged = false;
    bool queueGrew = false;
    bool connected = false;
    std::optional<int> connectFailed;  // the library's code, or the CONNACK's refusal
    std::optional<std::string> connectionLost;
    std::vector<std::uint64_t> delivered;
    bool deliveryFailed = false;

    // Runs the change under the lock and notifies after releasing it, so the woken thread does not
    // run straight into a held mutex. The change must be short and must not post again, because
    // the mutex is not recursive.
    template <class Change>
    void post(Change change) {
        {
            std::lock_guard guard(lock);
            change();
        }
        wake.notify_one();
    }
};

// Carries the outcome of a connect from the library's thread to the publisher thread. It touches
// nothing but the inbox, so the link state needs no changes from library threads.
class FleetPublisher::ConnectListener : public mqtt::iaction_listener {
  public:
    explicit ConnectListener(Inbox& inbox) : inbox_(inbox) {}
    void on_success(const mqtt::token&) override {
        inbox_.post([&] { inbox_.connected = true; });
    }
    void on_failure(const mqtt::token& token) override {
        const int code = token.get_return_code();
        inbox_.post([&] { inbox_.connectFailed = code; });
    }

  private:
    Inbox& inbox_;
};

// Reports acknowledged weighings by number. A failure carries no number: handleInbox() answers it
// by sending again from the oldest pending weighing.
class FleetPublisher::DeliveryListener : public mqtt::iaction_listener {
  public:
    explicit DeliveryListener(Inbox& inbox) : inbox_(inbox) {}
    void on_success(const mqtt::token& token) override {
        const std::uint64_t n = numberOf(token);
        // Numbers pile up in a vector, because several acknowledgements may arrive before the
        // publisher thread wakes.
        inbox_.post([&] { inbox_.delivered.push_back(n); });
    }
    void on_failure(const mqtt::token&) override {
        inbox_.post([&] { inbox_.deliveryFailed = true; });
    }

  private:
    Inbox& inbox_;
};

class FleetPublisher::ClientEvents : public mqtt::callback {
  public:
    explicit ClientEvents(Inbox& inbox) : inbox_(inbox) {}
    void connection_lost(const std::string& cause) override {
        inbox_.post([&] { inbox_.connectionLost = cause; });
    }

  private:
    Inbox& inbox_;
};

FleetPublisher::FleetPublisher(WeightReading& reading, ReadingDescriber describe, FleetLog log,
                               std::string version)
    : reading_(reading),
      describe_(std::move(describe)),
      log_(std::move(log)),
      version_(std::move(version)),
      startedAt_(std::chrono::system_clock::now()),
      inbox_(std::make_unique<Inbox>()),
      connectListener_(std::make_unique<ConnectListener>(*inbox_)),
      deliveryListener_(std::make_unique<DeliveryListener>(*inbox_)),
      clientEvents_(std::make_unique<ClientEvents>(*inbox_)),
      jitter_(std::random_device()()) {}

// Joins the thread while the members it uses still exist.
FleetPublisher::~FleetPublisher() {
    stop();
}

// Call before start(): the queue and the settings are replaced without a lock, and the publisher
// thread reads them without one. The queue takes its bound before the settings are moved away.
void FleetPublisher::configure(FleetSettings settings, const std::filesystem::path& folder) {
    queue_ =
        std::make_unique<WeighingQueue>(folder / kWeighingQueueFileName, settings.queueBound, log_);
    settings_ = std::move(settings);
    std::lock_guard guard(stateLock_);
    offReason_.clear();
}

// The reason is shown as motivo by DameEstadoMqtt() for as long as no broker is configured.
void FleetPublisher::refuse(std::string reason) {
    std::lock_guard guard(stateLock_);
    offReason_ = std::move(reason);
}

void FleetPublisher::start() {
    // With a journal the thread runs without a broker too: the detector's
    // weighings are journaled whether or not anyone publishes them.
    if ((!configured() && journal_ == nullptr) || thread_.joinable()) {
        return;
    }
    {
        // What a previous run left (late answers of its client) is void.
        std::lock_guard guard(inbox_->lock);
        inbox_->stopping = false;
        // Both flags start raised so that the first pass runs at once and examines the present
        // reading without waiting for a new frame.
        inbox_->readingChanged = true;
        inbox_->queueGrew = true;
        inbox_->connected = false;
        inbox_->connectFailed.reset();
        inbox_->connectionLost.reset();
        inbox_->delivered.clear();
        inbox_->deliveryFailed = false;
    }
    if (configured()) {
        const auto& settings = *settings_;
        try {
            // The address given here is just the first of the list; connect() sets the server for
            // each attempt in its options.
            client_ = std::make_unique<mqtt::async_client>(settings.servers.front().libraryUri(),
                                                           settings.station);
        } catch (const mqtt::exception& error) {
            log_(std::string("MQTT: no se puede crear el cliente: ") + error.what());
            return;
        }
        client_->set_callback(*clientEvents_);
    }
    detector_.emplace(settings_ ? settings_->minimumNet : std::nullopt);
    // Motion counted before the start is taken as seen, so the first look does not report it as
    // movement.
    framesInMotionSeen_ = reading_.snapshot().framesInMotion;
    sentUpTo_ = 0;
    inFlight_ = 0;
    failures_ = 0;
    serverIndex_ = 0;
    roundFailures_.clear();
    retryAt_ = ReadingClock::now();
    // With nothing published, the first look at the reading marks it as due.
    published_.reset();
    lecturaDirty_ = false;
    staleCheckAt_.reset();
    // Without a broker the link stays stopped and nothing connects.
    setLink(configured() ? Link::Waiting : Link::Stopped);
    // Installed after the inbox is reset, so no change is wiped out. One that arrives before the
    // thread runs waits there as a flag.
    reading_.setChangeHook([inbox = inbox_.get()] {
        // The window thread, for every frame: one flag and one wake-up.
        inbox->post([inbox] { inbox->readingChanged = true; });
    });
    thread_ = std::thread([this] { run(); });
}

// The order matters: once the hook is removed no frame can call it, then the thread is asked to
// stop and joined, and after that the client can go, since run() used it up to its last step.
void FleetPublisher::stop() {
    if (!thread_.joinable()) {
        return;
    }
    reading_.setChangeHook({});
    inbox_->post([this] { inbox_->stopping = true; });
    thread_.join();
    client_.reset();
    setLink(Link::Stopped);
}

// The publisher thread's loop. Each pass waits for news or for the next due time, takes the news
// and acts on it with the inbox unlocked.
void FleetPublisher::run() {
    for (;;) {
        Inbox taken;
        {
            std::unique_lock guard(inbox_->lock);
            const auto until = nextWake(ReadingClock::now());
            inbox_->wake.wait_until(guard, until, [&] {
                return inbox_->stopping || inbox_->readingChanged || inbox_->queueGrew ||
                       inbox_->connected || inbox_->connectFailed || inbox_->connectionLost ||
                       !inbox_->delivered.empty() || inbox_->deliveryFailed;
            });
            // Stopping wins over other news: acknowledgements still in the inbox are not passed to
            // the queue.
            if (inbox_->stopping) {
                break;
            }
            // `taken` starts empty, so each swap takes the news and clears the flag in one step.
            // What arrives from here on raises the flag again for the next pass, and the library's
            // threads are not held up while this one publishes.
            std::swap(taken.readingChanged, inbox_->readingChanged);
            std::swap(taken.queueGrew, inbox_->queueGrew);
            std::swap(taken.connected, inbox_->connected);
            std::swap(taken.connectFailed, inbox_->connectFailed);
            std::swap(taken.connectionLost, inbox_->connectionLost);
            std::swap(taken.delivered, inbox_->delivered);
            std::swap(taken.deliveryFailed, inbox_->deliveryFailed);
        }
        try {
            const auto now = ReadingClock::now();
            handleInbox(taken);
            // A reading also goes stale without any event, so the time set by the last look counts
            // as a reason to look again.
            if (taken.readingChanged || (staleCheckAt_ && now >= *staleCheckAt_)) {
                lookAtReading(now);
            }
            // Read without stateLock_: while this thread runs, nobody else writes link_. start()
            // sets it before the thread exists and stop() after the join.
            if (link_ == Link::Connected) {
                publishLectura(now);
                publishDiario(now);
                sendFromQueue();
            } else if (link_ == Link::Waiting && now >= retryAt_) {
                connect();
            }
        } catch (const std::exception& error) {
            // Nothing may end this thread but a stop; the next event tries again.
            logOnce(std::string("MQTT: ") + error.what());
        }
    }
    publishOffline();
}

void FleetPublisher::handleInbox(Inbox& inbox) {
    // Acknowledgements are taken first and whatever the link's state: one that came just before
    // the connection dropped still spares a repeat.
    for (const std::uint64_t n : inbox.delivered) {
        queue_->delivered(n);
        // The count may have been reset while an acknowledgement was on its way; the check keeps
        // it from going below zero.
        if (inFlight_ > 0) {
            --inFlight_;
        }
    }
    if (inbox.deliveryFailed && link_ == Link::Connected) {
        // Whatever was in flight goes again from the oldest waiting weighing.
        sentUpTo_ = 0;
        inFlight_ = 0;
    }
    // An answer counts only in the state that expects it, so a late one changes nothing. Success
    // is handled before loss: if both came in the same pass, the link first becomes Connected and
    // the loss is then seen and retried.
    if (inbox.connected && link_ == Link::Connecting) {
        onConnected();
    }
    if (inbox.connectFailed && link_ == Link::Connecting) {
        onConnectFailed(failureText(*inbox.connectFailed));
    }
    if (inbox.connectionLost && link_ == Link::Connected) {
        onConnectionLost(*inbox.connectionLost);
    }
}

// Makes one attempt with the server at serverIndex_. The answer comes later through the inbox,
// except when the library refuses the call at once, which is handled here as a failed attempt.
void FleetPublisher::connect() {
    const auto& settings = *settings_;
    const BrokerAddress& server = settings.servers[serverIndex_];
    {
        std::lock_guard guard(stateLock_);
        server_ = server.text();
    }
    mqtt::connect_options options;
    // One server at a time: we go down the list ourselves, so we always
    // know which one answered and which one refused us, and why.
    options.set_servers(mqtt::string_collection::create({server.libraryUri()}));
    options.set_mqtt_version(MQTTVERSION_3_1_1);
    // The broker keeps no session for us; the queue does that work, and onConnected() sends again
    // what was not acknowledged.
    options.set_clean_session(true);
    options.set_keep_alive_interval(kKeepAlive);
    options.set_connect_timeout(kConnectTimeout);
    options.set_max_inflight(kLibraryInFlight);
    // Retries are decided by retryAt_ and serverIndex_; a reconnection by the library would bypass
    // both.
    options.set_automatic_reconnect(false);
    if (!settings.user.empty()) {
        options.set_user_name(settings.user);
        options.set_password(settings.password);
    }
    // The broker publishes this will if the connection ends without a disconnect. It is retained
    // on the same topic as the online message, so it replaces it for present and later
    // subscribers.
    const std::string offline = estadoPayload(false);
    options.set_will(mqtt::will_options(settings.topicRoot() + "/estado", offline.data(),
                                        offline.size(), kQosAtLeastOnce, true));
    if (settings.tls()) {
        mqtt::ssl_options tls;
        if (!settings.caFile.empty()) {
            tls.set_trust_store(settings.caFile);
        }
        tls.set_enable_server_cert_auth(true);
        // Checks that the certificate names the host we asked for.
        tls.set_verify(true);
        options.set_ssl(std::move(tls));
    }
    // Set before the call: a failure at once moves the link back to Waiting, and setting
    // Connecting afterwards would overwrite that and leave the link waiting for an answer that
    // never comes.
    setLink(Link::Connecting);
    try {
        connectToken_ = client_->connect(options, nullptr, *connectListener_);
    } catch (const mqtt::exception& error) {
        connectToken_.reset();
        onConnectFailed(error.get_message());
    }
}

// Why a connect failed: the broker's refusal, or what the library says.
std::string FleetPublisher::failureText(int code) {
    // Codes from 1 to 5 are the broker's own refusals; others come from the library and say
    // little, so the detail is sought in the token.
    if (code >= 1 && code <= 5) {
        return connackText(code);
    }
    std::string detail;
    try {
        if (connectToken_) {
            // On a token that has failed this throws the stored error, whose message is the detail
            // wanted.
            connectToken_->try_wait();
        }
    } catch (const mqtt::exception& error) {
        detail = error.get_message();
    }
    std::string text = settings_->tls() ? "sin conexión TLS verificada (el servidor no responde, "
                                          "o su certificado o su nombre no son válidos)"
                                        : "el servidor no responde";
    if (!detail.empty()) {
        text += ": " + detail;
    }
    return text;
}

// Starts the link afresh: clears the failures, announces the station as online and marks the
// reading and the journal's head as due.
void FleetPublisher::onConnected() {
    {
        std::lock_guard guard(stateLock_);
        problem_.clear();
    }
    setLink(Link::Connected);
    failures_ = 0;
    roundFailures_.clear();
    // Sending restarts from the oldest pending weighing, so a subscriber may receive one twice,
    // with the same n, if its acknowledgement was lost with the old connection.
    sentUpTo_ = 0;
    inFlight_ = 0;
    // DameEstadoMqtt() takes stateLock_, which is why the block above has already released it.
    logOnce("MQTT: conectado a " + DameEstadoMqtt().servidor);
    const std::string online = estadoPayload(true);
    client_->publish(settings_->topicRoot() + "/estado", online.data(), online.size(),
                     kQosAtLeastOnce, true);
    // The retained reading may be from before the outage: send the current
    // one, and the journal's head with it.
    published_.reset();
    // With no number to compare and the earliest time, publishDiario() finds the head due on this
    // same pass.
    diarioSentN_.reset();
    diarioSentAt_ = {};
    lecturaDirty_ = true;
}

void FleetPublisher::onConnectFailed(const std::string& why) {
    const std::string& server = settings_->servers[serverIndex_].text();
    // Gathers one reason per server, as in "first: why; second: why", so that the state and the
    // log explain the whole round.
    roundFailures_ += (roundFailures_.empty() ? "" : "; ") + server + ": " + why;
    {
        std::lock_guard guard(stateLock_);
        problem_ = roundFailures_;
    }
    if (serverIndex_ + 1 < settings_->servers.size()) {
        // The next server of the list, at once: a failover.
        ++serverIndex_;
        // A time already reached makes nextWake() return at once, so the next server is tried on
        // the following pass without a pause.
        retryAt_ = ReadingClock::now();
        setLink(Link::Waiting);
        return;
    }
    // The whole list refused: said once while it keeps refusing the same way.
    logOnce("MQTT: sin conexión: " + roundFailures_ + "; se reintenta");
    roundFailures_.clear();
    serverIndex_ = 0;
    waitBeforeRetry();
}

void FleetPublisher::onConnectionLost(const std::string& why) {
    const std::string lost = "se perdió la conexión con " + DameEstadoMqtt().servidor +
                             (why.empty() ? "" : " (" + why + ")");
    {
        std::lock_guard guard(stateLock_);
        problem_ = lost;
    }
    logOnce("MQTT: " + lost + "; se reintenta");
    // From the top of the list again: the first that answers.
    serverIndex_ = 0;
    // The sending position is left as it is; onConnected() resets it when a server answers.
    waitBeforeRetry();
}

// The step doubles with each failed round or lost connection: the first is kShortestRetry, the
// third four times that, with a wait between two and four times. The exponent stops at 5, a factor
// of 32, which also keeps the shift in range after a long outage; kLongestRetry caps the result.
void FleetPublisher::waitBeforeRetry() {
    ++failures_;
    const auto base = std::min<std::chrono::milliseconds>(
        kLongestRetry, kShortestRetry * (1LL << std::min(failures_ - 1, 5)));
    // Somewhere between half the step and the whole of it, so that a fleet
    // that lost its broker at once does not come back all in the same second.
    std::uniform_int_distribution<std::int64_t> spread(base.count() / 2, base.count());
    retryAt_ = ReadingClock::now() + std::chrono::milliseconds(spread(jitter_));
    setLink(Link::Waiting);
}

// Decides whether the reading must be published and feeds the weighing detector. It runs whatever
// the link's state, so loads are detected during an outage too.
void FleetPublisher::lookAtReading(ReadingClock::time_point now) {
    const ReadingSnapshot snapshot = reading_.snapshot();
    const auto staleAfter = reading_.staleAfter();
    const bool fresh = readingIsFresh(snapshot, staleAfter, now);
    staleCheckAt_.reset();
    if (fresh && snapshot.arrivedAt) {
        // An age equal to the limit is still fresh, so the first stale moment is one millisecond
        // later: with a limit of 5000 ms, the look is due 5001 ms after arrival. A stale reading
        // sets no new time.
        staleCheckAt_ = *snapshot.arrivedAt + staleAfter + std::chrono::milliseconds(1);
    }
    // Freshness is compared apart, because sameShownReading() ignores the arrival time and would
    // not notice a reading that merely grew old.
    if (!published_ || !sameShownReading(*published_, snapshot) || publishedFresh_ != fresh) {
        lecturaDirty_ = true;
    }
    if (!snapshot.arrivedAt) {
        // No frame yet: an empty reading says nothing of the scale's load.
        return;
    }
    const nlohmann::json lectura = describe_(snapshot, now).object;
    DetectorReading detected = detectorReadingOf(lectura);
    // Frames may come faster than this thread looks (a busy machine): a
    // motion it did not see still counts.
    detected.movedMeanwhile = snapshot.framesInMotion != framesInMotionSeen_;
    framesInMotionSeen_ = snapshot.framesInMotion;
    if (detector_->feed(detected)) {
        takeWeighing(lectura, snapshot.trama);
    }
}

// Sends the reading if it is due and kLecturaInterval has passed since the last one. Changes
// within the interval leave the mark set and merge into one message.
void FleetPublisher::publishLectura(ReadingClock::time_point now) {
    if (!lecturaDirty_ || now < lecturaSentAt_ + kLecturaInterval) {
        return;
    }
    // The newest reading at the moment of sending, not the one that made
    // it due: a subscriber never sees an older weight after a newer one.
    const ReadingSnapshot snapshot = reading_.snapshot();
    const std::string payload = describe_(snapshot, now).text;
    client_->publish(settings_->topicRoot() + "/lectura", payload.data(), payload.size(),
                     kQosAtMostOnce, true);
    // Remembers what was really sent, which is what lookAtReading() compares the next reading
    // with.
    published_ = snapshot;
    publishedFresh_ = readingIsFresh(snapshot, reading_.staleAfter(), now);
    lecturaDirty_ = false;
    lecturaSentAt_ = now;
}

// Fills the window of unacknowledged weighings in order of number. If two places are free it asks
// the queue for two at most, and it stops when the window is full or nothing is pending.
void FleetPublisher::sendFromQueue() {
    while (inFlight_ < kInFlightWindow) {
        const auto batch = queue_->pendingAfter(sentUpTo_, kInFlightWindow - inFlight_);
        if (batch.empty()) {
            return;
        }
        for (const auto& weighing : batch) {
            client_->publish(settings_->topicRoot() + "/pesadas", weighing.payload.data(),
                             weighing.payload.size(), kQosAtLeastOnce, false, contextOf(weighing.n),
                             *deliveryListener_);
            // Moved after the publish: if that throws, this weighing is the first of the next
            // batch. The position says what was sent, not what was delivered; the queue learns
            // that from handleInbox().
            sentUpTo_ = weighing.n;
            ++inFlight_;
        }
    }
}

// Says offline explicitly because a proper disconnect makes the broker discard the will. The waits
// are bounded, so a silent broker cannot hold up stop() for long.
void FleetPublisher::publishOffline() {
    if (link_ == Link::Connected) {
        try {
            const std::string offline = estadoPayload(false);
            client_
                ->publish(settings_->topicRoot() + "/estado", offline.data(), offline.size(),
                          kQosAtLeastOnce, true)
                ->wait_for(kStopWait);
            client_->disconnect(std::chrono::milliseconds(500))->wait_for(kStopWait);
        } catch (const std::exception&) {
            // The broker went away meanwhile; its will says offline for us.
        }
    }
}

// The head as P/diario carries it: when it moved (at most once a second)
// and at least once a minute, so a collector always holds a recent head to
// give `velmora-bascula-diario verificar --cabeza`.
void FleetPublisher::publishDiario(ReadingClock::time_point now) {
    if (journal_ == nullptr || now < diarioSentAt_ + kDiarioShortest) {
        return;
    }
    const JournalState state = journal_->state();
    // The number sent is empty after a connect and so differs from any head; an unmoved head waits
    // for the longer interval.
    if (diarioSentN_ == state.ultimo && now < diarioSentAt_ + kDiarioInterval) {
        return;
    }
    nlohmann::ordered_json head;
    head["n"] = state.ultimo;
    head["hash"] = state.hashCabeza;
    head["estacion"] = settings_->station;
    const std::string payload = jsonText(head);
    client_->publish(settings_->topicRoot() + "/diario", payload.data(), payload.size(),
                     kQosAtLeastOnce, true);
    diarioSentN_ = state.ultimo;
    diarioSentAt_ = now;
}

// Records a weighing the detector found. A refused one must not interrupt the rest of the pass,
// and there is no caller to tell.
void FleetPublisher::takeWeighing(const nlohmann::json& lectura, const std::string& trama) {
    try {
        recordWeighing(lectura, trama, "detector", "");
    } catch (const Error&) {
        // Already logged where it failed.
    }
}

// Builds the weighing, journals it if there is a journal, queues it if there is a broker, and
// returns its number. At least one of the two must be present: without a broker the number comes
// from the journal's record. Runs on the publisher thread for the detector and on the caller's
// thread for RegistraPesada().
std::uint64_t FleetPublisher::recordWeighing(const nlohmann::json& lectura,
                                             const std::string& trama, const char* origen,
                                             const std::string& cliente) {
    const auto now = std::chrono::system_clock::now();
    const std::string hora = isoUtcMilliseconds(now);
    nlohmann::ordered_json weighing;
    // Holds the first place in the ordered object; the real number is written over it later
    // without changing the order of the fields.
    weighing["n"] = 0;
    weighing["neto"] = wholeWhereWhole(lectura.value("neto", nlohmann::json()));
    weighing["bruto"] = wholeWhereWhole(lectura.value("bruto", nlohmann::json()));
    weighing["tara"] = wholeWhereWhole(lectura.value("tara", nlohmann::json()));
    weighing["unidad"] = lectura.value("unidad", nlohmann::json());
    // With a journal alone there may be no settings, and the station is then empty.
    weighing["estacion"] = settings_ ? settings_->station : std::string();
    weighing["hora"] = hora;
    std::optional<JournalRecord> record;
    if (journal_ != nullptr) {
        WeighingEntry entry;
        entry.hora = now;
        entry.estacion = weighing["estacion"].get<std::string>();
        entry.bruto = weighing["bruto"];
        entry.tara = weighing["tara"];
        entry.neto = weighing["neto"];
        entry.unidad = lectura.value("unidad", std::string());
        entry.modo = lectura.value("modo", std::string());
        entry.estado = lectura.value("estado", std::string());
        entry.origen = origen;
        entry.cliente = cliente;
        entry.trama = trama;
        try {
            // On disk before anyone, the broker included, hears of it.
            record = journal_->append(entry);
        } catch (const Error& error) {
            log_("Diario de pesadas: no se registra la pesada: " + error.message());
            // The weighing is given up here, before the queue: nothing the journal refused is sent
            // to the broker.
            throw Error(kWeighingRefusedType, error.message());
        }
        weighing["n"] = record->n;
        weighing["hash"] = hexOf(record->hash);
        weighing["firma"] = hexOf(record->firma);
        weighing["registro"] = record->text;
    }
    if (!configured()) {
        return record->n;
    }
    WeighingQueue::Appended appended;
    try {
        // A journaled weighing keeps the journal's number. Otherwise the queue chooses one and
        // calls back for the text, so the number in the payload is the one the queue files it
        // under.
        appended = record ? queue_->appendNumbered(record->n, jsonText(weighing))
                          : queue_->append([&](std::uint64_t n) {
                                weighing["n"] = n;
                                return jsonText(weighing);
                            });
    } catch (const Error& error) {
        log_("MQTT: no se pudo guardar una pesada: " + error.message());
        // Without a journal nothing has kept the weighing, so the caller must learn of the
        // failure.
        if (!record) {
            throw;
        }
        // The journal keeps it: its number stands, though the broker will
        // not hear of it from this station.
        return record->n;
    }
    for (const std::uint64_t dropped : appended.dropped) {
        log_("MQTT: cola llena (" + std::to_string(settings_->queueBound) +
             " pesadas): se descarta la pesada n=" + std::to_string(dropped));
    }
    // Only wakes the publisher thread, which does the sending. The inbox is unlocked while a pass
    // works, so the detector's own weighings can post from that thread as well.
    inbox_->post([this] { inbox_->queueGrew = true; });
    return appended.n;
}

// Records a weighing on request, from the snapshot the caller supplies. It needs a current reading
// but does not ask for a stable one, and it neither consults nor informs the detector: two calls
// with the same snapshot record two weighings.
std::uint64_t FleetPublisher::RegistraPesada(const ReadingSnapshot& snapshot,
                                             const std::string& cliente) {
    if (!configured() && journal_ == nullptr) {
        throw Error("EMqtt", "La publicación MQTT está desactivada");
    }
    const nlohmann::json lectura = describe_(snapshot, ReadingClock::now()).object;
    if (!lectura.value("vigente", false)) {
        throw Error("EMqtt", "La lectura no está vigente: no se registra la pesada");
    }
    return recordWeighing(lectura, snapshot.trama, "RegistraPesada", cliente);
}

// Takes the link, server and problem together under stateLock_. The early return matters: without
// a configured broker there may be no queue to ask for counts.
FleetState FleetPublisher::DameEstadoMqtt() const {
    FleetState state;
    {
        std::lock_guard guard(stateLock_);
        if (!configured()) {
            state.estado = "desactivado";
            state.motivo = offReason_;
            return state;
        }
        switch (link_) {
            case Link::Stopped:
                state.estado = "detenido";
                break;
            case Link::Waiting:
                state.estado = "desconectado";
                break;
            case Link::Connecting:
                state.estado = "conectando";
                break;
            case Link::Connected:
                state.estado = "conectado";
                break;
        }
        state.servidor = server_;
        state.motivo = problem_;
    }
    // Read after the lock is released, so the counts may be slightly newer than the link state
    // beside them.
    const auto counts = queue_->counts();
    state.enCola = counts.pending;
    // Zero means that nothing has been delivered yet, and the field is left unset.
    if (counts.lastDelivered > 0) {
        state.ultimaEntregada = counts.lastDelivered;
    }
    state.descartadas = counts.dropped;
    return state;
}

// The offline form carries just enLinea, and the same text serves as the will and as the farewell
// of publishOffline().
std::string FleetPublisher::estadoPayload(bool online) const {
    nlohmann::ordered_json estado;
    estado["enLinea"] = online;
    if (online) {
        estado["estacion"] = settings_->station;
        estado["version"] = version_;
        estado["inicio"] = isoUtcMilliseconds(startedAt_);
    }
    return jsonText(estado);
}

void FleetPublisher::setLink(Link link) {
    std::lock_guard guard(stateLock_);
    link_ = link;
}

// The same news twice in a row is logged once: a broker that refuses us
// every few seconds for a day fills no log.
void FleetPublisher::logOnce(const std::string& line) {
    // Compares with the last line alone: A, A, B, A is logged as A, B, A.
    if (line != lastLogged_) {
        lastLogged_ = line;
        log_(line);
    }
}

// The latest moment run() may sleep until. The limit of one second also gives publishDiario() its
// regular look, since a new journal head raises no flag of its own.
ReadingClock::time_point FleetPublisher::nextWake(ReadingClock::time_point now) const {
    auto wake = now + std::chrono::seconds(1);
    if (link_ == Link::Waiting) {
        wake = std::min(wake, retryAt_);
    }
    // A due reading counts only while connected. During an outage its time would already have
    // passed and nothing would clear the mark, so the loop would spin without rest.
    if (link_ == Link::Connected && lecturaDirty_) {
        wake = std::min(wake, lecturaSentAt_ + kLecturaInterval);
    }
    if (staleCheckAt_) {
        // A time already past does not repeat: the look it causes clears it or sets a later one.
        wake = std::min(wake, *staleCheckAt_);
    }
    return wake;
}

}  // namespace velmora
