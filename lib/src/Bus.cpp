// The Participant and its handles, on Varnel's own operations.
#include "VarnelBus.h"

#include <atomic>
#include <map>
#include <mutex>

#include "Varnel.h"

namespace varnel {

// What a Participant and its handles share. The handles hold it weakly: once the Participant
// is gone they are closed.
struct ParticipantState {
    std::unique_ptr<::Varnel> bus;
    // Cleared once the Varnel is destroyed; until then `bus` points at it, also while it closes
    // (its handlers may still publish through a handle then, as they may through a Varnel).
    std::atomic<bool> open{true};
    // The Publisher handles on each topic: the writer closes with the last. Held across
    // create_pub and close_pub, so that a handle opened meanwhile finds the writer open.
    std::mutex publishers_mutex;
    std::map<std::string, size_t> publishers;
};

namespace {

// The participant of a handle, or NotOpened.
std::shared_ptr<ParticipantState> open_state(const std::weak_ptr<ParticipantState>& weak, const char* what,
                                             const std::string& topic) {
    std::shared_ptr<ParticipantState> state = weak.lock();
    if (!state || !state->open) {
        throw Error(Error::Kind::NotOpened, std::string("Varnel: ") + what +
                                                (topic.empty() ? std::string() : " '" + topic + "'") +
                                                ": the handle is closed");
    }
    return state;
}

}  // namespace

inline namespace api {

Publisher::Publisher(std::weak_ptr<ParticipantState> bus, std::string topic)
    : bus_(std::move(bus)), topic_(std::move(topic)) {}

Publisher::~Publisher() {
    close();
}

Publisher::Publisher(Publisher&& other) noexcept
    : bus_(std::move(other.bus_)), topic_(std::move(other.topic_)) {
    other.bus_.reset();
    other.topic_.clear();
}

bool Publisher::is_open() const {
    const auto state = bus_.lock();
    return state && state->open;
}

void Publisher::publish(const Message& message) const {
    const auto state = open_state(bus_, "cannot publish on", topic_);
    state->bus->publish(topic_, message.source, message.dest, message.kind, message.payload.data(),
                        message.payload.size(), message.correlation_id, message.note);
}

size_t Publisher::matched_subscribers() const {
    return open_state(bus_, "no matched count for", topic_)->bus->matched_subscribers(topic_);
}

bool Publisher::wait_for_subscribers(size_t n, std::chrono::milliseconds timeout) const {
    return open_state(bus_, "cannot wait for subscribers of", topic_)
        ->bus->wait_for_subscribers(topic_, n, timeout);
}

size_t Publisher::acknowledged_subscribers() const {
    return open_state(bus_, "no acknowledgement count for", topic_)->bus->acknowledged_subscribers(topic_);
}

bool Publisher::wait_for_acknowledgements(std::chrono::milliseconds timeout) const {
    return open_state(bus_, "cannot wait for acknowledgements on", topic_)
        ->bus->wait_for_acknowledgements(topic_, timeout);
}

PublisherStatus Publisher::status() const {
    return open_state(bus_, "no status for the publisher on", topic_)->bus->publisher_status(topic_);
}

void Publisher::close() noexcept {
    const auto state = bus_.lock();
    bus_.reset();
    const std::string topic = std::move(topic_);
    topic_.clear();
    if (!state || !state->open) {
        return;
    }
    std::lock_guard<std::mutex> lock(state->publishers_mutex);
    auto it = state->publishers.find(topic);
    if (it == state->publishers.end() || --it->second > 0) {
        return;
    }
    state->publishers.erase(it);
    try {
        state->bus->close_pub(topic);
    } catch (const Error&) {
        // Closed already through the Varnel itself: what close is for has happened.
    }
}

Subscription::Subscription(std::weak_ptr<ParticipantState> bus, std::size_t id, std::string topic)
    : bus_(std::move(bus)), id_(id), topic_(std::move(topic)) {}

Subscription::~Subscription() {
    close();
}

Subscription::Subscription(Subscription&& other) noexcept
    : bus_(std::move(other.bus_)), id_(other.id_), topic_(std::move(other.topic_)) {
    other.bus_.reset();
    other.id_ = 0;
    other.topic_.clear();
}

bool Subscription::is_open() const {
    const auto state = bus_.lock();
    return state && state->open;
}

size_t Subscription::matched_publishers() const {
    return open_state(bus_, "no matched count for the subscription to", topic_)->bus->matched_publishers(id_);
}

bool Subscription::wait_for_publishers(size_t n, std::chrono::milliseconds timeout) const {
    return open_state(bus_, "cannot wait for publishers of the subscription to", topic_)
        ->bus->wait_for_publishers(id_, n, timeout);
}

SubscriptionStatus Subscription::status() const {
    return open_state(bus_, "no status for the subscription to", topic_)->bus->subscription_status(id_);
}

void Subscription::close() noexcept {
    const auto state = bus_.lock();
    bus_.reset();
    topic_.clear();
    const std::size_t id = id_;
    id_ = 0;
    if (!state || !state->open) {
        return;
    }
    try {
        state->bus->close_sub(id);
    } catch (const Error&) {
        // Closed already (through the Varnel itself, or while the participant leaves).
    }
}

}  // namespace api

Participant::Participant(uint32_t domain, std::string name, ParticipantOptions options)
    : shared_(std::make_shared<ParticipantState>()) {
    LogHandler log = options.log ? std::move(options.log) : [](const std::string&) {};
    shared_->bus = std::make_unique<::Varnel>(domain, options.lease, std::move(name), std::move(log));
}

Participant::~Participant() {
    // The Varnel is destroyed while `bus` still points at it: its subscriptions close first,
    // and their handlers, which may be publishing through a handle meanwhile, still reach it.
    // Only then does it count as gone (no handler runs any more).
    ParticipantState& s = *shared_;
    s.bus.get_deleter()(s.bus.get());
    s.open = false;
    static_cast<void>(s.bus.release());
}

Publisher Participant::create_publisher(const std::string& topic) {
    ParticipantState& s = *shared_;
    std::lock_guard<std::mutex> lock(s.publishers_mutex);
    size_t& count = s.publishers[topic];
    if (count == 0) {
        try {
            s.bus->create_pub(topic);
        } catch (...) {
            s.publishers.erase(topic);
            throw;
        }
    }
    ++count;
    return Publisher(shared_, topic);
}

Subscription Participant::create_subscription(const std::string& topic, MessageHandler handler,
                                              const SubscriptionOptions& options) {
    if (!handler) {
        throw Error(Error::Kind::InvalidArgument,
                    "Varnel: cannot subscribe to '" + topic + "': the handler is empty");
    }
    MessageInfoHandler deliver = [h = std::move(handler)](std::string source, std::string dest,
                                                          std::string kind, std::string correlation_id,
                                                          std::string note, std::vector<uint8_t>& payload,
                                                          const MessageInfo& info) {
        h(Message{std::move(source), std::move(dest), std::move(kind), std::move(correlation_id),
                  std::move(note), std::move(payload)},
          info);
    };
    const auto id = shared_->bus->create_sub(topic, std::move(deliver), options);
    return Subscription(shared_, id, topic);
}

void Participant::publish(const std::string& topic, const Message& message) {
    shared_->bus->publish(topic, message.source, message.dest, message.kind, message.payload.data(),
                          message.payload.size(), message.correlation_id, message.note);
}

void Participant::watch_peers(PeerHandler handler) {
    shared_->bus->watch_peers(std::move(handler));
}

void Participant::set_leave_wait(std::chrono::milliseconds wait) {
    shared_->bus->set_leave_wait(wait);
}

void Participant::set_publish_interrupt(std::function<bool()> interrupted) {
    shared_->bus->set_publish_interrupt(std::move(interrupted));
}

ParticipantStatus Participant::status() const {
    return shared_->bus->participant_status();
}

const std::string& Participant::name() const {
    return shared_->bus->name();
}

uint32_t Participant::domain() const {
    return shared_->bus->domain();
}

::Varnel& Participant::varnel() {
    return *shared_->bus;
}

}  // namespace varnel
