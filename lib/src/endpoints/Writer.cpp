#include "endpoints/Writer.h"

#include <algorithm>
#include <thread>

#include <fastdds/rtps/common/InstanceHandle.h>

#include "Timing.h"
#include "VarnelTypes.h"
#include "endpoints/Qos.h"
#include "events/PeerTracker.h"
#include "workarounds/AckState.h"
#include "workarounds/LocalLeave.h"
#include "workarounds/WriterFaults.h"

namespace varnel {

namespace dds = eprosima::fastdds::dds;
using eprosima::fastrtps::types::ReturnCode_t;

Writer::Writer(dds::Publisher* publisher, dds::Topic* topic, LogFn log, const PeerTracker& peers)
    : publisher_(publisher),
      topic_name_(topic->get_name()),
      log_(std::move(log)),
      peers_(peers),
      matches_(peers),
      give_up_(matches_),
      final_wait_ms_(kFinalAckWaitMs) {
    EndpointSettings settings;
    settings.blocking_ms = kRoomStepMs;
    written_.resize(static_cast<size_t>(settings.writer_history));
    {
        const auto change = local_endpoint_change();
        writer_ = publisher_->create_datawriter(topic, writer_qos(settings), this, dds::StatusMask::all());
    }
    if (writer_ == nullptr) {
        throw VarnelError(VarnelError::Kind::Refused, "Fast DDS refused the DataWriter");
    }
}

Writer::~Writer() {
    const ReturnCode_t acked = writer_->wait_for_acknowledgments(duration_ms(final_wait_ms_.load()));
    if (acked != ReturnCode_t::RETCODE_OK) {
        // A subscriber that stopped reading still holds samples (workarounds/WriterFaults.h).
        drop_unacknowledged_before_delete(writer_);
    }
    const auto change = local_endpoint_change();
    publisher_->delete_datawriter(writer_);
}

// The handle overload: in 2.9 the plain one returns bool and hides why it failed.
ReturnCode_t Writer::write(OutgoingMessage& m) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    const auto called = Clock::now();
    for (auto start = called;; start = Clock::now()) {
        const ReturnCode_t rc = writer_->write(&m, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
        const auto now = Clock::now();
        if (rc != ReturnCode_t::RETCODE_TIMEOUT) {
            if (rc == ReturnCode_t::RETCODE_OK) {
                ++written_total_;
                written_[next_] = now;
                next_ = (next_ + 1) % written_.size();
            }
            return rc;
        }
        // Full, and its oldest sample still unacknowledged. Only a call that has waited a whole
        // step counts (workarounds/WriterFaults.h).
        pause_after_early_timeout(start, now);
        if (interrupted()) {
            return rc;
        }
        const auto age = now - written_[next_];  // of the oldest sample
        if (now - called < std::chrono::milliseconds(kRoomStepMs)) {
            continue;
        }
        const LaggardGiveUp::Verdict verdict = give_up_.judge(age, writer_->guid());
        if (!verdict.give_up) {
            continue;
        }
        const auto& state = verdict.state;
        give_up_.gave_up(verdict, written_total_.load());
        size_t removed = 0;
        writer_->clear_history(&removed);
        count_give_up(state, removed);
        if (!stall_logged_) {
            stall_logged_ = true;
            log_("Varnel: publisher on '" + topic_name_ + "': " + laggards(state) +
                     " not keeping up (nothing acknowledged for " + std::to_string(kStallAgeMs / 1000) +
                     " s with the history full); " + std::to_string(removed) +
                     " samples it had not acknowledged were dropped, so that it holds back no one",
                 {});  // once per writer: nothing to hold back
        }
    }
}

size_t Writer::acknowledged() const {
    const auto state = ack_state(writer_->guid());
    if (!state) {
        return 0;
    }
    const uint64_t last = written_total_.load();
    const auto matched = matches_.endpoints();
    size_t acked = 0;
    for (const auto& r : state->readers) {
        if (matched.count(r.reader) > 0 && r.acknowledged_up_to >= last) {
            ++acked;
        }
    }
    // Matched endpoints that cannot work with this bus are not counted as subscribers.
    return std::min(acked, matches_.count());
}

bool Writer::wait_for_acknowledgements(std::chrono::milliseconds timeout) const {
    return writer_->wait_for_acknowledgments(duration_ms(timeout.count())) == ReturnCode_t::RETCODE_OK;
}

std::string Writer::laggards(const std::optional<AckState>& state) const {
    auto list = [this](const auto& guids) {
        std::string names;
        for (const auto& guid : guids) {
            names += (names.empty() ? "" : ", ") + peers_.describe(guid);
        }
        return names;
    };
    const auto all = matches_.endpoints();
    if (state && give_up_.agrees(*state)) {
        const auto holding = state->holding_back();
        if (!holding.empty()) {
            return (holding.size() == 1 ? "the subscriber " : "the subscribers ") + list(holding) +
                   (holding.size() == 1 ? " is" : " are");
        }
    }
    // Fast DDS did not say who holds the history: name every subscriber.
    return all.empty() ? std::string("a subscriber is") : "one of its subscribers (" + list(all) + ") is";
}

void Writer::count_give_up(const std::optional<AckState>& state, size_t removed) {
    std::vector<eprosima::fastrtps::rtps::GUID_t> named;
    if (state && give_up_.agrees(*state)) {
        named = state->holding_back();
    }
    std::vector<std::pair<std::string, std::string>> who;  // GUID text and name, looked up unlocked
    for (const auto& guid : named) {
        who.emplace_back(to_string(guid), peers_.name_of(guid.guidPrefix));
    }
    std::lock_guard<std::mutex> lock(status_mutex_);
    ++status_.give_ups;
    status_.samples_given_up += removed;
    for (auto& [guid, name] : who) {
        auto it = status_.laggards.find(guid);
        if (it == status_.laggards.end()) {
            if (status_.laggards.size() >= PublisherStatus::kMaxLaggards) {
                continue;
            }
            it = status_.laggards.emplace(guid, Laggard{}).first;
        }
        if (!name.empty()) {
            it->second.participant = std::move(name);
        }
        ++it->second.give_ups;
    }
}

PublisherStatus Writer::status() const {
    std::lock_guard<std::mutex> lock(status_mutex_);
    return status_;
}

void Writer::on_publication_matched(dds::DataWriter*, const dds::PublicationMatchedStatus& info) {
    if (info.current_count_change == 0) {
        return;
    }
    const auto guid = eprosima::fastrtps::rtps::iHandle2GUID(info.last_subscription_handle);
    matches_.update(guid, info.current_count_change > 0);
    const std::string change = info.current_count_change > 0 ? "matched" : "lost";
    log_("Varnel: publisher on '" + topic_name_ + "' " + change + " a subscriber of " + peers_.describe(guid),
         {"publisher " + change + " " + topic_name_,
          "subscribers " + change + " by the publisher on '" + topic_name_ + "'", kDiscoveryBurst});
}

void Writer::on_offered_incompatible_qos(dds::DataWriter*, const dds::OfferedIncompatibleQosStatus&) {
    log_("Varnel: publisher on '" + topic_name_ + "' found a subscriber with incompatible QoS",
         {"incompatible pub " + topic_name_, "subscribers with incompatible QoS on '" + topic_name_ + "'"});
}

}  // namespace varnel
