#include "Observer.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "Console.h"
#include "Format.h"
#include "Names.h"
#include "VarnelBus.h"

namespace bus_doctor {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLease{3000};
// Bounds on what peers can make us keep: distinct (topic, writer, source, dest) and the extra
// topics read because their names are near the contract's.
constexpr size_t kMaxFlows = 10000;
constexpr size_t kMaxNearTopics = 16;

class Collector {
public:
    explicit Collector(const Contract& contract) : contract_(contract) {}

    void peer(const varnel::PeerEvent& e, varnel::Participant& bus) {
        std::string subscribe_to;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            using K = varnel::PeerEvent::Kind;
            switch (e.kind) {
                case K::ParticipantJoined:
                    o_.participants[e.guid_prefix] = {e.guid_prefix, e.participant};
                    break;
                case K::ParticipantLeft:
                    o_.participants.erase(e.guid_prefix);
                    for (auto it = o_.endpoints.begin(); it != o_.endpoints.end();) {
                        it = it->second.prefix == e.guid_prefix ? o_.endpoints.erase(it) : std::next(it);
                    }
                    break;
                case K::WriterFound:
                case K::ReaderFound: {
                    Endpoint& ep = o_.endpoints[e.guid];
                    ep = {e.kind == K::WriterFound,
                          e.guid,
                          e.guid_prefix,
                          e.topic,
                          e.type_name,
                          e.reliability,
                          e.durability,
                          e.data_representation,
                          e.mismatch};
                    auto& p = o_.participants[e.guid_prefix];
                    p.prefix = e.guid_prefix;
                    if (!e.participant.empty()) {
                        p.name = e.participant;
                    }
                    if (ep.writer && wants(e.topic)) {
                        subscribe_to = e.topic;
                        o_.subscribed.insert(e.topic);
                    }
                    break;
                }
                case K::WriterLost:
                case K::ReaderLost:
                    o_.endpoints.erase(e.guid);
                    break;
            }
        }
        if (!subscribe_to.empty()) {
            subscribe(bus, subscribe_to);
        }
    }

    void subscribe(varnel::Participant& bus, const std::string& topic) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            o_.subscribed.insert(topic);
        }
        varnel::Subscription s = bus.create_subscription(
            topic, [this, topic](varnel::Message&& m, const varnel::MessageInfo& info) {
                const uint64_t size = m.source.size() + m.dest.size() + m.kind.size() +
                                      m.correlation_id.size() + m.note.size() + m.payload.size();
                message(topic, std::move(m.source), std::move(m.dest), info, size);
            });
        std::lock_guard<std::mutex> lock(mutex_);
        subscriptions_.emplace_back(topic, std::move(s));
    }

    // What the subscriptions counted, read while the bus is still up.
    void read_status() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [topic, subscription] : subscriptions_) {
            if (const uint64_t n = subscription.status().undecodable; n > 0) {
                o_.undecodable[topic] += n;
            }
        }
    }

    Observation take() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [key, flow] : flows_) {
            o_.flows.push_back(flow);
        }
        return o_;
    }

    void set_join_error(const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex_);
        o_.join_error = why;
    }

private:
    // A topic not read yet whose name is the contract's, give or take case and white space.
    bool wants(const std::string& topic) const {
        if (o_.subscribed.count(topic) > 0 ||
            o_.subscribed.size() >= contract_.node_topics.size() + kMaxNearTopics) {
            return false;
        }
        for (const auto& t : contract_.node_topics) {
            if (near(compare_names(topic, t))) {
                return true;
            }
        }
        return false;
    }

    void message(const std::string& topic, std::string source, std::string dest, const MessageInfo& info,
                 uint64_t size) {
        std::lock_guard<std::mutex> lock(mutex_);
        o_.largest_sample = std::max(o_.largest_sample, size);
        auto key = std::make_tuple(topic, info.writer_guid, source, dest);
        auto it = flows_.find(key);
        if (it == flows_.end()) {
            if (flows_.size() >= kMaxFlows) {
                ++o_.flows_not_kept;
                return;
            }
            Flow f;
            f.topic = topic;
            f.source = std::move(source);
            f.dest = std::move(dest);
            f.writer_guid = info.writer_guid;
            f.writer_prefix = info.writer_guid_prefix;
            it = flows_.emplace(std::move(key), std::move(f)).first;
        }
        Flow& f = it->second;
        ++f.count;
        f.largest = std::max(f.largest, size);
        if (!info.writer_participant.empty()) {
            f.writer_participant = info.writer_participant;
        }
    }

    const Contract& contract_;
    std::mutex mutex_;
    Observation o_;
    std::map<std::tuple<std::string, std::string, std::string, std::string>, Flow> flows_;
    // Closed with the bus, which goes before the collector.
    std::vector<std::pair<std::string, varnel::Subscription>> subscriptions_;
};

}  // namespace

Observation observe(const Options& options, tools::StopSignal& stop) {
    Collector collector(options.contract);
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    {
        std::unique_ptr<varnel::Participant> bus;
        try {
            varnel::ParticipantOptions participant;
            participant.lease = kLease;
            participant.log = [&options](const std::string& text) {
                if (!options.quiet) {
                    tools::err_line("[bus-doctor] " + tools::one_line(text));
                }
            };
            bus = std::make_unique<varnel::Participant>(options.domain, options.name, std::move(participant));
        } catch (const varnel::Error& e) {
            if (e.kind() != varnel::Error::Kind::Security) {
                throw;
            }
            collector.set_join_error(e.what());
        }
        if (bus) {
            for (const auto& topic : options.contract.node_topics) {
                collector.subscribe(*bus, topic);
            }
            varnel::Participant& b = *bus;
            bus->watch_peers([&collector, &b](const varnel::PeerEvent& e) { collector.peer(e, b); });
            while (stop.wait_until(end) == tools::StopSignal::Wake::Nudge) {
            }
            collector.read_status();
        }
        // The bus goes first: no handler runs once we read what they kept.
    }
    Observation o = collector.take();
    o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return o;
}

}  // namespace bus_doctor
