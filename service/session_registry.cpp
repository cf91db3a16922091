#include "service/session_registry.h"

#include <algorithm>
#include <chrono>

#include "common/error.h"

namespace velmora {

std::int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- Session ----

Session::Session(Key, SessionId id, const NewSession& request)
    : id_(id), life_(request.life), duration_(request.duration) {
    const std::string_view texts[kTextCount] = {request.userName, request.remoteAddress,
                                                request.userAgent, request.protocolVersion};
    std::size_t total = 0;
    for (std::size_t i = 0; i < kTextCount; ++i) {
        total += texts[i].size();
        textEnds_[i] = static_cast<std::uint32_t>(total);
    }
    if (total == 0) {
        return;
    }
    textChars_ = std::make_unique_for_overwrite<char[]>(total);
    char* out = textChars_.get();
    for (const auto text : texts) {
        out = std::copy(text.begin(), text.end(), out);
    }
}

bool Session::isValid() const {
    const auto current = status();
    return current == SessionStatus::Active || current == SessionStatus::Idle ||
           current == SessionStatus::Connected;
}

std::string_view Session::text(TextIndex index) const {
    const std::uint32_t begin = index == 0 ? 0 : textEnds_[index - 1];
    return {textChars_.get() + begin, textEnds_[index] - begin};
}

std::vector<std::pair<std::string, std::string>> Session::data() const {
    std::vector<std::pair<std::string, std::string>> entries;
    if (!remoteIp().empty()) {
        entries.emplace_back("RemoteIP", remoteIp());
    }
    entries.emplace_back("RemoteAppName", remoteAppName());
    entries.emplace_back("CommunicationProtocol", communicationProtocol());
    entries.emplace_back("ProtocolSubType", protocolSubType());
    return entries;
}

ResultCache& Session::resultCache() {
    std::call_once(resultCacheMade_, [this] { resultCache_ = std::make_unique<ResultCache>(); });
    return *resultCache_;
}

// ---- ExpiryQueue: a binary min-heap on due time that keeps each session's slot ----

void ExpiryQueue::place(std::size_t slot, Check check) {
    check.session->checkSlot_ = static_cast<std::uint32_t>(slot);
    heap_[slot] = check;
}

void ExpiryQueue::siftUp(std::size_t slot) {
    const Check moving = heap_[slot];
    while (slot > 0) {
        const std::size_t parent = (slot - 1) / 2;
        if (heap_[parent].due <= moving.due) {
            break;
        }
        place(slot, heap_[parent]);
        slot = parent;
    }
    place(slot, moving);
}

void ExpiryQueue::siftDown(std::size_t slot) {
    const Check moving = heap_[slot];
    const std::size_t count = heap_.size();
    for (;;) {
        std::size_t child = 2 * slot + 1;
        if (child >= count) {
            break;
        }
        if (child + 1 < count && heap_[child + 1].due < heap_[child].due) {
            ++child;
        }
        if (moving.due <= heap_[child].due) {
            break;
        }
        place(slot, heap_[child]);
        slot = child;
    }
    place(slot, moving);
}

void ExpiryQueue::makeRoomForOne() {
    if (heap_.size() == heap_.capacity()) {
        heap_.reserve(std::max<std::size_t>(16, heap_.capacity() * 2));
    }
}

void ExpiryQueue::push(Check check) {
    heap_.push_back(check);
    siftUp(heap_.size() - 1);
}

ExpiryQueue::Check ExpiryQueue::takeAt(std::size_t slot) {
    const Check taken = heap_[slot];
    taken.session->checkSlot_ = Session::kNoCheck;
    const std::size_t last = heap_.size() - 1;
    if (slot != last) {
        place(slot, heap_[last]);
    }
    heap_.pop_back();
    if (slot < heap_.size()) {
        // The check moved in from the end may belong above or below.
        const Session* moved = heap_[slot].session;
        siftUp(slot);
        siftDown(moved->checkSlot_);
    }
    return taken;
}

ExpiryQueue::Check ExpiryQueue::popEarliest() {
    return takeAt(0);
}

void ExpiryQueue::remove(Session& session) {
    if (session.checkSlot_ != Session::kNoCheck) {
        takeAt(session.checkSlot_);
    }
}

// ---- SessionRegistry ----

std::size_t SessionRegistry::IdHash::operator()(std::string_view id) const noexcept {
    return std::hash<std::string_view>{}(id);
}

std::size_t SessionRegistry::IdHash::operator()(
    const std::shared_ptr<Session>& session) const noexcept {
    return (*this)(session->id());
}

SessionRegistry::SessionRegistry(MillisecondClock clock, Scheduling scheduling, IdSource idSource)
    : clock_(std::move(clock)), idSource_(std::move(idSource)) {
    // Never more than three (see overShare_), so adding one never allocates
    // while the lock is held.
    overShare_.reserve(4);
    if (scheduling == Scheduling::Thread) {
        scheduler_ = std::thread([this] { schedulerLoop(); });
    }
}

SessionRegistry::~SessionRegistry() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    checksChanged_.notify_all();
    if (scheduler_.joinable()) {
        scheduler_.join();
    }
}

std::shared_ptr<Session> SessionRegistry::create(const NewSession& request) {
    if (request.duration <= 0) {
        // Its checks would all fall due at once, over and over.
        throw Error("EInvalidArgument", "A session needs a positive duration");
    }
    for (;;) {
        // The id is drawn and the record made before the lock is taken, so
        // that the lock is held only for the bookkeeping; an id already
        // taken is drawn again.
        auto session = std::make_shared<Session>(Session::Key{}, idSource_(), request);
        Removed evicted;
        bool earliest = false;
        {
            std::lock_guard guard(lock_);
            if (sessions_.contains(session->id())) {
                continue;
            }
            if (sessions_.size() >= maxSessions_) {
                evicted = unregisterLocked(evictionVictimLocked(request.remoteAddress),
                                           SessionStatus::Terminated);
            }
            registerLocked(session, clock_());
            earliest = checks_.earliest().session == session.get();
        }
        // Waking the scheduler is needed only when its next wake-up comes too late.
        if (earliest) {
            checksChanged_.notify_one();
        }
        // `evicted` releases the session it ended here, outside the lock.
        return session;
    }
}

std::shared_ptr<Session> SessionRegistry::find(std::string_view id) const {
    std::lock_guard guard(lock_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end() || !(*found)->isValid()) {
        return nullptr;
    }
    return *found;
}

void SessionRegistry::use(Session& session) {
    std::lock_guard guard(lock_);
    if (isRegisteredLocked(session)) {
        markUsedLocked(session);
    } else {
        // A request that still holds an ended session reports its time
        // from now, but the session stays out of the registry.
        session.lastActivity_.store(clock_(), std::memory_order_release);
    }
    // Only a valid session becomes Active again: a request that still holds
    // an ended session must not bring it back to life.
    auto current = session.status_.load(std::memory_order_acquire);
    while (session.isValid() && current != SessionStatus::Active &&
           !session.status_.compare_exchange_weak(current, SessionStatus::Active,
                                                  std::memory_order_acq_rel)) {
    }
}

std::int64_t SessionRegistry::remainingTime(const Session& session) const {
    const std::int64_t idle = clock_() - session.lastActivity();
    return std::max<std::int64_t>(0, session.duration() - idle);
}

void SessionRegistry::close(std::string_view id) {
    Removed removed;
    {
        std::lock_guard guard(lock_);
        const auto found = sessions_.find(id);
        if (found == sessions_.end()) {
            return;
        }
        removed = unregisterLocked(**found, SessionStatus::Closed);
    }
    // `removed` releases the session here, outside the lock.
}

void SessionRegistry::endAll() {
    SessionSet taken;
    ExpiryQueue cancelled;
    {
        std::lock_guard guard(lock_);
        taken.swap(sessions_);
        std::swap(cancelled, checks_);
        addresses_.clear();
        overShare_.clear();
        byUse_ = {};
    }
    // Out of the registry already, so nothing can find them; what their
    // links and check slots still say is never read again.
    for (const auto& session : taken) {
        session->status_.store(SessionStatus::Terminated, std::memory_order_release);
    }
    // `taken` and `cancelled` release the sessions here, outside the lock.
}

void SessionRegistry::setMaxSessions(std::size_t maxSessions) {
    if (maxSessions == 0 || maxSessions > kMostMaxSessions) {
        throw Error("EInvalidArgument", "The bound on sessions is out of range");
    }
    std::vector<Removed> evicted;
    {
        std::lock_guard guard(lock_);
        maxSessions_ = maxSessions;
        // Whether an address holds more than its share depends on the bound.
        overShare_.clear();
        for (auto& [address, share] : addresses_) {
            if (holdsMoreThanItsShareLocked(share)) {
                overShare_.push_back(&share);
            }
        }
        while (sessions_.size() > maxSessions_) {
            evicted.push_back(unregisterLocked(*byUse_.oldest(), SessionStatus::Terminated));
        }
    }
    // `evicted` releases the sessions here, outside the lock.
}

std::size_t SessionRegistry::maxSessions() const {
    std::lock_guard guard(lock_);
    return maxSessions_;
}

std::size_t SessionRegistry::size() const {
    std::lock_guard guard(lock_);
    return sessions_.size();
}

std::size_t SessionRegistry::pendingChecks() const {
    std::lock_guard guard(lock_);
    return checks_.size();
}

// A session held by a request may have been ended and its id drawn again by
// a newer session: only the one in the registry under its id counts.
bool SessionRegistry::isRegisteredLocked(const Session& session) const {
    const auto found = sessions_.find(session.id());
    return found != sessions_.end() && found->get() == &session;
}

void SessionRegistry::registerLocked(std::shared_ptr<Session> session, std::int64_t now) {
    Session& added = *session;
    // What may fail for want of memory comes first, so that a failure leaves
    // the registry as it was.
    checks_.makeRoomForOne();
    auto share = addresses_.find(added.remoteIp());
    if (share == addresses_.end()) {
        share = addresses_.emplace(std::string(added.remoteIp()), AddressShare{}).first;
    }
    try {
        sessions_.insert(std::move(session));
    } catch (...) {
        if (share->second.count == 0) {
            addresses_.erase(share);
        }
        throw;
    }
    // Last activity is set under the lock so that the orders of use agree
    // with it exactly.
    added.lastActivity_.store(now, std::memory_order_release);
    ++share->second.count;
    share->second.byUse.append(added);
    shareChangedLocked(share->second);
    byUse_.append(added);
    checks_.push({now + added.duration(), &added});
}

SessionRegistry::Removed SessionRegistry::unregisterLocked(Session& session,
                                                           SessionStatus endedAs) {
    session.status_.store(endedAs, std::memory_order_release);
    checks_.remove(session);
    byUse_.remove(session);
    const auto share = addresses_.find(session.remoteIp());
    share->second.byUse.remove(session);
    --share->second.count;
    shareChangedLocked(share->second);
    if (share->second.count == 0) {
        addresses_.erase(share);
    }
    return sessions_.extract(sessions_.find(session.id()));
}

bool SessionRegistry::holdsMoreThanItsShareLocked(const AddressShare& share) const {
    return share.count * 4 > maxSessions_;
}

void SessionRegistry::shareChangedLocked(AddressShare& share) {
    const auto listed = std::find(overShare_.begin(), overShare_.end(), &share);
    const bool over = holdsMoreThanItsShareLocked(share);
    if (over && listed == overShare_.end()) {
        overShare_.push_back(&share);
    } else if (!over && listed != overShare_.end()) {
        overShare_.erase(listed);
    }
}

Session& SessionRegistry::evictionVictimLocked(std::string_view creatorAddress) const {
    const auto creator = addresses_.find(creatorAddress);
    if (creator != addresses_.end() && holdsMoreThanItsShareLocked(creator->second)) {
        return *creator->second.byUse.oldest();
    }
    // Another address over its share loses before anyone within theirs: of
    // those, the session idle longest.
    Session* victim = nullptr;
    for (const AddressShare* share : overShare_) {
        Session* candidate = share->byUse.oldest();
        if (victim == nullptr || candidate->lastActivity() < victim->lastActivity()) {
            victim = candidate;
        }
    }
    return victim != nullptr ? *victim : *byUse_.oldest();
}

void SessionRegistry::markUsedLocked(Session& session) {
    session.lastActivity_.store(clock_(), std::memory_order_release);
    byUse_.moveToNewest(session);
    addresses_.find(session.remoteIp())->second.byUse.moveToNewest(session);
}

void SessionRegistry::runDueChecks() {
    // Checks are run a batch at a time, so that a crowd of sessions made in
    // the same second and all due together never holds the lock for long.
    constexpr std::size_t kChecksPerHold = 64;
    const std::int64_t now = clock_();
    for (bool more = true; more;) {
        std::array<Removed, kChecksPerHold> ended;
        std::lock_guard guard(lock_);
        for (auto& slot : ended) {
            if (checks_.empty() || checks_.earliest().due > now) {
                break;
            }
            const ExpiryQueue::Check check = checks_.popEarliest();
            Session& session = *check.session;
            if (now - session.lastActivity() > session.duration()) {
                slot = unregisterLocked(session, SessionStatus::Terminated);
            } else {
                // Checks fall one duration apart from the session's
                // creation; use does not move them. The slot it left is
                // still there, so this cannot fail for want of memory.
                checks_.push({check.due + session.duration(), &session});
            }
        }
        more = !checks_.empty() && checks_.earliest().due <= now;
    }
}

void SessionRegistry::schedulerLoop() {
    std::unique_lock lock(lock_);
    while (!stopping_) {
        if (checks_.empty()) {
            checksChanged_.wait(lock);
            continue;
        }
        const std::int64_t wait = checks_.earliest().due - clock_();
        if (wait > 0) {
            checksChanged_.wait_for(lock, std::chrono::milliseconds(wait));
            continue;
        }
        lock.unlock();
        runDueChecks();
        lock.lock();
    }
}

SessionRegistry& processSessionRegistry() {
    static SessionRegistry registry;
    return registry;
}

}  // namespace velmora
