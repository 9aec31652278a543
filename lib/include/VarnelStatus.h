/// @file
/// @brief What a Varnel's endpoints have had to do about the bus, as counters: read them at any
/// time (Varnel::subscription_status, publisher_status, participant_status, or the status() of
/// a varnel::Participant and its handles). Every counter only grows, from 0 when the endpoint
/// opens; each matches a log line the Varnel also sends to its LogHandler (where that line is
/// held back in a flood, the counter still counts every event).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace varnel {

/// @brief One subscription's counters (one reader; a renewal keeps them).
struct SubscriptionStatus {
    /// Samples taken and dropped unhandled because the handler had not returned for
    /// SubscriptionOptions::stuck_after while they filled the history ("… the oldest are
    /// dropped, so that the publishers are not held back"); with VarnelReaderKind::Rtps, those
    /// dropped past its 100,000 waiting.
    uint64_t dropped_for_stuck_handler = 0;
    /// Times the subscription renewed its reader for a publisher that came back silent.
    uint64_t reader_renewals = 0;
    /// Samples that reached this subscription's reader and did not decode as a message (dropped).
    /// With a filter, the filter meets them first and drops them before the reader: they are
    /// told in the log only.
    uint64_t undecodable = 0;
    /// Samples Fast DDS reports lost: sequence numbers the reader will never get (gaps).
    uint64_t lost = 0;
};

/// @brief What one subscriber that held back the publisher's history looked like to it.
struct Laggard {
    std::string participant;  ///< its participant's name, as the peer announced it; "" when not known
    uint64_t give_ups = 0;    ///< times the publisher dropped what this subscriber had not acknowledged
};

/// @brief The counters of the writer opened on one topic (Varnel::create_pub, or a
/// varnel::Publisher).
struct PublisherStatus {
    /// Times the writer found its history full of samples some subscriber had not acknowledged
    /// for the stall age (2 s), and dropped them so that the publish went on.
    uint64_t give_ups = 0;
    /// Samples so dropped, in all.
    uint64_t samples_given_up = 0;
    /// The subscribers named as holding the history back, by reader GUID ("prefix|entity", as
    /// MessageInfo::writer_guid). At most kMaxLaggards readers: past that, give_ups still counts.
    std::map<std::string, Laggard> laggards;
    /// @brief The most readers that `laggards` names.
    static constexpr std::size_t kMaxLaggards = 64;
};

/// @brief The participant's counters.
struct ParticipantStatus {
    /// Participants that DDS Security refused (a secured bus only), each counted once while it
    /// is around: one without DDS Security, from another identity CA, or failing the handshake.
    uint64_t refused_participants = 0;
};

}  // namespace varnel

using varnel::Laggard;
using varnel::ParticipantStatus;
using varnel::PublisherStatus;
using varnel::SubscriptionStatus;
