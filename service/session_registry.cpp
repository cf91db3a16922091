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

Session::Session(Key, SessionId id, const NewSession& request, std::int64_t now)
    : id_(id), life_(request.life), lastActivity_(now), duration_(request.duration) {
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
    check.session->checkSlot_ = slot;
    heap_[slot] = std::move(check);
}

void ExpiryQueue::siftUp(std::size_t slot) {
    Check moving = std::move(heap_[slot]);
    while (slot > 0) {
        const std::size_t parent = (slot - 1) / 2;
        if (heap_[parent].due <= moving.due) {
            break;
        }
        place(slot, std::move(heap_[parent]));
        slot = parent;
    }
    place(slot, std::move(moving));
}

void ExpiryQueue::siftDown(std::size_t slot) {
    Check moving = std::move(heap_[slot]);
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
        place(slot, std::move(heap_[child]));
        slot = child;
    }
    place(slot, std::move(moving));
}

void ExpiryQueue::push(Check check) {
    heap_.push_back(std::move(check));
    siftUp(heap_.size() - 1);
}

ExpiryQueue::Check ExpiryQueue::takeAt(std::size_t slot) {
    Check taken = std::move(heap_[slot]);
    taken.session->checkSlot_ = Session::kNoCheck;
    const std::size_t last = heap_.size() - 1;
    if (slot != last) {
        place(slot, std::move(heap_[last]));
    }
    heap_.pop_back();
    if (slot < heap_.size()) {
        // The check moved in from the end may belong above or below.
        const Session* moved = heap_[slot].session.get();
        siftUp(slot);
        siftDown(moved->checkSlot_);
    }
    return taken;
}

ExpiryQueue::Check ExpiryQueue::popEarliest() {
    return takeAt(0);
}

std::optional<ExpiryQueue::Check> ExpiryQueue::remove(Session& session) {
    if (session.checkSlot_ == Session::kNoCheck) {
        return std::nullopt;
    }
    return takeAt(session.checkSlot_);
}

std::vector<ExpiryQueue::Check> ExpiryQueue::removeInvalid() {
    const auto firstRemoved = std::partition(
        heap_.begin(), heap_.end(), [](const Check& check) { return check.session->isValid(); });
    std::vector<Check> removed(std::make_move_iterator(firstRemoved),
                               std::make_move_iterator(heap_.end()));
    heap_.erase(firstRemoved, heap_.end());
    for (auto& check : removed) {
        check.session->checkSlot_ = Session::kNoCheck;
    }
    // Rebuild the order in one pass; cheaper than taking checks out one by one
    // when a whole registry ends.
    for (std::size_t slot = 0; slot < heap_.size(); ++slot) {
        heap_[slot].session->checkSlot_ = slot;
    }
    for (std::size_t slot = heap_.size() / 2; slot-- > 0;) {
        siftDown(slot);
    }
    return removed;
}

// ---- SessionRegistry ----

SessionRegistry::SessionRegistry(MillisecondClock clock, Scheduling scheduling, IdSource idSource)
    : clock_(std::move(clock)), idSource_(std::move(idSource)) {
    if (scheduling == Scheduling::Thread) {
        scheduler_ = std::thread([this] { schedulerLoop(); });
    }
}

SessionRegistry::~SessionRegistry() {
    {
        std::lock_guard guard(checksLock_);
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
    const std::int64_t now = clock_();
    for (;;) {
        // The id is drawn before the lock is taken so that the lock is held
        // only to check and register it; an id already taken is drawn again.
        auto session = std::make_shared<Session>(Session::Key{}, idSource_(), request, now);
        bool registered = false;
        {
            std::lock_guard guard(sessionsLock_);
            registered = sessions_.try_emplace(session->id(), session).second;
        }
        if (registered) {
            schedule(now + session->duration(), session);
            return session;
        }
    }
}

std::shared_ptr<Session> SessionRegistry::find(std::string_view id) const {
    std::lock_guard guard(sessionsLock_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end() || !found->second->isValid()) {
        return nullptr;
    }
    return found->second;
}

void SessionRegistry::use(Session& session) const {
    session.lastActivity_.store(clock_(), std::memory_order_release);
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
    std::shared_ptr<Session> removed;
    {
        std::lock_guard guard(sessionsLock_);
        const auto found = sessions_.find(id);
        if (found == sessions_.end()) {
            return;
        }
        removed = std::move(found->second);
        sessions_.erase(found);
    }
    // Set before the check is cancelled: a check running right now then sees
    // the session ended and does not schedule the next one.
    removed->status_.store(SessionStatus::Closed, std::memory_order_release);
    std::optional<ExpiryQueue::Check> cancelled;
    {
        std::lock_guard guard(checksLock_);
        cancelled = checks_.remove(*removed);
    }
    // `removed` and `cancelled` release the session here, outside both locks.
}

void SessionRegistry::endAll() {
    decltype(sessions_) taken;
    {
        std::lock_guard guard(sessionsLock_);
        taken.swap(sessions_);
    }
    for (auto& [id, session] : taken) {
        session->status_.store(SessionStatus::Terminated, std::memory_order_release);
    }
    std::vector<ExpiryQueue::Check> cancelled;
    {
        std::lock_guard guard(checksLock_);
        cancelled = checks_.removeInvalid();
    }
    // `taken` and `cancelled` release the sessions here, outside both locks.
}

std::size_t SessionRegistry::size() const {
    std::lock_guard guard(sessionsLock_);
    return sessions_.size();
}

std::size_t SessionRegistry::pendingChecks() const {
    std::lock_guard guard(checksLock_);
    return checks_.size();
}

void SessionRegistry::schedule(std::int64_t due, const std::shared_ptr<Session>& session) {
    bool earliest = false;
    {
        std::lock_guard guard(checksLock_);
        // A session ended between its registration (or its last check) and
        // now gets no further check; see close() and endAll().
        if (!session->isValid()) {
            return;
        }
        checks_.push({due, session});
        earliest = checks_.earliest().session == session;
    }
    // Waking the scheduler is needed only when its next wake-up comes too late.
    if (earliest) {
        checksChanged_.notify_one();
    }
}

std::optional<ExpiryQueue::Check> SessionRegistry::takeDueCheck(std::int64_t now) {
    std::lock_guard guard(checksLock_);
    if (checks_.empty() || checks_.earliest().due > now) {
        return std::nullopt;
    }
    return checks_.popEarliest();
}

void SessionRegistry::runDueChecks() {
    const std::int64_t now = clock_();
    while (auto check = takeDueCheck(now)) {
        try {
            runCheck(std::move(*check), now);
        } catch (...) {
            // A failing check must not stop the others; the session keeps
            // whatever state it had.
        }
    }
}

void SessionRegistry::runCheck(ExpiryQueue::Check check, std::int64_t now) {
    const auto& session = check.session;
    if (now - session->lastActivity() > session->duration()) {
        endExpired(session);
        return;
    }
    // Checks fall one duration apart from the session's creation; use does
    // not move them.
    schedule(check.due + session->duration(), session);
}

void SessionRegistry::endExpired(const std::shared_ptr<Session>& session) {
    std::shared_ptr<Session> removed;
    {
        std::lock_guard guard(sessionsLock_);
        const auto found = sessions_.find(session->id());
        // A later session may have drawn the same id after this one was closed.
        if (found == sessions_.end() || found->second != session) {
            return;
        }
        removed = std::move(found->second);
        sessions_.erase(found);
    }
    removed->status_.store(SessionStatus::Terminated, std::memory_order_release);
}

void SessionRegistry::schedulerLoop() {
    std::unique_lock lock(checksLock_);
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
