#include "workarounds/ReaderRenewal.h"

#include <algorithm>

namespace varnel {

ReaderRenewal::Change ReaderRenewal::on_match(Reader reader, const GUID& publisher, bool matched,
                                              Clock::time_point now) {
    auto& mine = matched_by_[reader];
    if (matched ? !mine.insert(publisher).second : mine.erase(publisher) == 0) {
        return Change::None;  // told twice
    }
    int& n = readers_matching_[publisher];
    n += matched ? 1 : -1;
    const bool changed = matched ? n == 1 : n == 0;
    if (n == 0) {
        readers_matching_.erase(publisher);
    }
    if (!changed) {
        return Change::None;
    }
    if (!matched) {
        if (lost_.insert(publisher).second) {
            lost_order_.push_back(publisher);
            if (lost_order_.size() > kLostRemembered) {
                lost_.erase(lost_order_.front());
                lost_order_.pop_front();
            }
        }
        if (came_back_.erase(publisher) > 0) {
            suspects_ = !came_back_.empty();
        }
        return Change::Lost;
    }
    if (lost_.erase(publisher) == 0) {
        return Change::Matched;
    }
    lost_order_.erase(std::find(lost_order_.begin(), lost_order_.end(), publisher));
    came_back_[publisher] = now;
    suspects_ = true;
    return Change::CameBack;
}

void ReaderRenewal::delivered(const GUID& publisher) {
    if (came_back_.erase(publisher) > 0) {
        suspects_ = !came_back_.empty();
    }
}

bool ReaderRenewal::due(Clock::time_point now) {
    bool quiet = false;
    for (const auto& [publisher, since] : came_back_) {
        quiet = quiet || now - since >= std::chrono::milliseconds(kRenewQuietMs);
    }
    if (!quiet || now < next_renewal_) {
        return false;
    }
    next_renewal_ = now + std::chrono::milliseconds(gap_ms_);
    gap_ms_ = std::min(2 * gap_ms_, kRenewGapMaxMs);
    came_back_.clear();  // the new reader is new to every publisher
    suspects_ = false;
    return true;
}

std::vector<ReaderRenewal::GUID> ReaderRenewal::forget(Reader reader) {
    std::vector<GUID> gone;
    auto it = matched_by_.find(reader);
    if (it == matched_by_.end()) {
        return gone;
    }
    for (const auto& publisher : it->second) {
        if (--readers_matching_[publisher] <= 0) {
            readers_matching_.erase(publisher);
            gone.push_back(publisher);
        }
    }
    matched_by_.erase(it);
    return gone;
}

void ReaderRenewal::overlap_began(Clock::time_point now) {
    overlap_since_ = now;
    overlap_ended();
}

bool ReaderRenewal::overlap_done(Clock::time_point now) const {
    const auto overlap = now - overlap_since_;
    return overlap >= std::chrono::milliseconds(kRenewMinOverlapMs) &&
           (awaiting_new_.empty() || overlap >= std::chrono::milliseconds(kRenewOverlapMs));
}

bool ReaderRenewal::deliver(const GUID& publisher, int64_t sequence, bool old) {
    // Both readers deliver each publisher's samples in order: what one handed on already, the
    // other drops.
    auto [last, fresh] = last_sequence_.emplace(publisher, sequence);
    if (!fresh) {
        if (sequence <= last->second) {
            return false;
        }
        last->second = sequence;
    }
    if (old) {
        if (heard_new_.count(publisher) == 0) {
            awaiting_new_.insert(publisher);
        }
    } else {
        awaiting_new_.erase(publisher);
        heard_new_.insert(publisher);
    }
    return true;
}

void ReaderRenewal::overlap_ended() {
    last_sequence_.clear();
    awaiting_new_.clear();
    heard_new_.clear();
}

}  // namespace varnel
