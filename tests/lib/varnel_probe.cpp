// A peer process for the cross-process tests.
//   varnel_probe send DOMAIN TOPIC COUNT DESTS SIZE READERS   Varnel writer: COUNT messages, destinations
//   taken in
//                                                    turn from the comma list DESTS, payload = 4-byte
//                                                    sequence number then pattern bytes up to SIZE
//   varnel_probe bad DOMAIN TOPIC DEST READERS       raw Fast DDS writer under the type name varnel::Message:
//                                                    undecodable samples, each followed by a valid one to
//                                                    DEST
//   varnel_probe static DOMAIN                       a Varnel with static storage, left to the exit
// Each sender waits for READERS subscriptions to match, sends, waits for acknowledgements and prints "done
// N".
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fastdds/rtps/common/SerializedPayload.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>

#include "Scope.h"
#include "Varnel.h"
#include "varnel_messagePubSubTypes.h"

namespace fdds = eprosima::fastdds::dds;

namespace {

// Splits at commas and keeps empty items between them: "a,,b" gives "a", "" and "b". A trailing
// comma adds no item, and an empty string gives none.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) {
        out.push_back(item);
    }
    return out;
}

// Returns the exit code of the process: 1 if too few readers match within 30 seconds, otherwise 0
// once everything is published.
int send(uint32_t domain, const std::string& topic, uint32_t count, const std::string& dests, size_t size,
         int readers) {
    // Declared before the client so that they outlive it: its log callback uses all three and may
    // still be called while the client closes.
    std::mutex m;
    std::condition_variable cv;
    int matched = 0;
    Varnel v(domain, 3000, "probe_sender", [&](const std::string& t) {
        // Matches are recognised by the wording of the client's log line. If that text changes,
        // matched stays at 0 and the probe gives up with "no subscriber".
        if (t.find("publisher on '" + topic + "' matched") != std::string::npos) {
            std::lock_guard<std::mutex> lock(m);
            // Counts match lines and is never lowered, so a reader that leaves again still counts.
            ++matched;
            cv.notify_all();
        }
    });
    v.create_pub(topic);
    {
        // The inner block releases the lock before publishing starts, since the callback needs the
        // same mutex.
        std::unique_lock<std::mutex> lock(m);
        // The condition is tested before sleeping, so matches logged before this point are not
        // missed, and READERS of 0 passes at once.
        if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return matched >= readers; })) {
            std::cout << "no subscriber" << std::endl;
            return 1;
        }
    }
    const auto to = split(dests);
    // The sequence number needs 4 bytes, so a smaller SIZE is raised to 4 here and in the publish
    // call below.
    std::vector<uint8_t> payload(std::max<size_t>(size, 4));
    for (size_t i = 4; i < payload.size(); ++i) {
        // The pattern wraps at 256: byte 4 is 28, and byte 37 is 259 - 256 = 3. A receiver can
        // work out each byte from its position.
        payload[i] = static_cast<uint8_t>(i * 7);
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Only the first 4 bytes change from one message to the next. They are in the byte order
        // of this machine.
        std::memcpy(payload.data(), &i, 4);
        // Destinations take turns: with "x,y", messages 0, 2 and 4 go to x, and 1 and 3 to y.
        v.publish(topic, "probe", to[i % to.size()], "command", payload.data(), size >= 4 ? size : 4, "", "");
    }
    std::cout << "done " << count << std::endl;
    return 0;  // ~Varnel waits for the acknowledgements
}

// Samples are raw serialized bytes, encapsulation header included.
class RawType : public fdds::TopicDataType {
public:
    // The name must equal the client's type name, or its readers would not match this writer. No
    // type information or type object is offered, so the name is all that describes the type. A
    // sample may have up to 4096 bytes.
    RawType() {
        setName("varnel::Message");
        m_typeSize = 4096;
        m_isGetKeyDefined = false;
        auto_fill_type_information(false);
        auto_fill_type_object(false);
    }
    // The data pointer given to write must be a byte vector. Its bytes go out as they are, header
    // included: the encapsulation field set below does not rewrite them, so a deliberately wrong
    // header survives. A sample larger than the buffer is refused.
    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override {
        auto& bytes = *static_cast<std::vector<uint8_t>*>(data);
        if (bytes.size() > payload->max_size) {
            return false;
        }
        std::memcpy(payload->data, bytes.data(), bytes.size());
        payload->length = static_cast<uint32_t>(bytes.size());
        payload->encapsulation = CDR_LE;
        return true;
    }
    // This type is only written with, so there is nothing to decode into.
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t*, void*) override { return false; }
    // The size is read when the returned function is called, so the vector must still exist then.
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override {
        return [data] { return static_cast<uint32_t>(static_cast<std::vector<uint8_t>*>(data)->size()); };
    }
    // Ownership passes to the caller as a bare pointer, and deleteData takes it back into a
    // unique_ptr that frees it.
    void* createData() override { return std::make_unique<std::vector<uint8_t>>().release(); }
    void deleteData(void* data) override {
        std::unique_ptr<std::vector<uint8_t>>(static_cast<std::vector<uint8_t>*>(data));
    }
    bool getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) override { return false; }
};

// Built with the generated type, so it is well formed. The first payload byte is the low 8 bits of
// n, which tells the valid samples apart; correlation_id and note stay empty.
std::vector<uint8_t> valid_message(const std::string& dest, uint32_t n) {
    varnel::Message msg;
    msg.source("probe_bad");
    msg.dest(dest);
    msg.kind("command");
    msg.payload({static_cast<uint8_t>(n), 0xAB});
    varnel::MessagePubSubType type;
    eprosima::fastrtps::rtps::SerializedPayload_t payload(type.getSerializedSizeProvider(&msg)());
    type.serialize(&msg, &payload);
    return {payload.data, payload.data + payload.length};
}

// Takes only the participant settings from varnel and builds the rest directly on Fast DDS, so
// that the samples bypass the client's own serialiser.
int bad(uint32_t domain, const std::string& topic, const std::string& dest, int readers) {
    auto setup = varnel::participant_setup("probe_bad", 3000, domain);
    auto* factory = fdds::DomainParticipantFactory::get_instance();
    fdds::DomainParticipant* p = factory->create_participant(domain, setup.qos);
    if (p == nullptr) {
        return 1;
    }
    // TypeSupport takes ownership of the released pointer, so it is not deleted here.
    fdds::TypeSupport type(std::make_unique<RawType>().release());
    type.register_type(p);
    fdds::Topic* t = p->create_topic(topic, "varnel::Message", fdds::TOPIC_QOS_DEFAULT);
    fdds::Publisher* pub = p->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
    // Reliable with keep-all history: no sample is replaced by a later one before it is
    // acknowledged, so each bad sample and its valid follower stay in sequence.
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    fdds::DataWriter* w = pub->create_datawriter(t, qos);
    // 3000 rounds of 10 ms make about 30 seconds at most. Unlike the counter in send,
    // current_count is the number matched at this moment.
    for (int i = 0; i < 3000; ++i) {
        fdds::PublicationMatchedStatus st;
        w->get_publication_matched_status(st);
        if (st.current_count >= readers) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto good = valid_message(dest, 0);
    // The lengths are little-endian. In the third sample the string claims 0x7fffffff = 2147483647
    // bytes and one follows; the fifth, read as a message, starts with a string of 42 bytes and
    // then ends.
    const std::vector<std::vector<uint8_t>> bad_samples = {
        {0x00, 0x7f, 0x00, 0x00, 1, 2, 3, 4},                   // unknown encapsulation
        {0x00, 0x01, 0x00, 0x00, 0x05, 0x00},                   // cut inside a string length
        {0x00, 0x01, 0x00, 0x00, 0xff, 0xff, 0xff, 0x7f, 'a'},  // string longer than the sample
        {good.begin(), good.end() - 3},                         // valid start, cut in the payload
        {0x00, 0x01, 0x00, 0x00, 0x2a, 0x00, 0x00, 0x00},       // another layout: one long
        {0x00, 0x01, 0x00, 0x00},                               // a header and nothing else
    };
    uint32_t n = 0;
    for (const auto& b : bad_samples) {
        // write takes a pointer to non-const data, so each sample is copied out of the const list
        // first.
        auto sample = b;
        w->write(&sample, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
        // n is raised before use, so the valid samples carry 1 to 6, each showing that the reader
        // got past the bad one before it.
        auto ok = valid_message(dest, ++n);
        w->write(&ok, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
    }
    // Must come before the entities are deleted, as the writer's history goes with them and
    // unacknowledged samples could no longer be resent. It waits 10 seconds at most.
    w->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(10, 0));
    std::cout << "done " << n << std::endl;
    // A participant that still contains entities cannot be deleted, so these go first.
    p->delete_contained_entities();
    factory->delete_participant(p);
    return 0;
}

// Filled only in static mode. It has static storage so that the client is destroyed after main
// returns, during process exit.
std::unique_ptr<Varnel> kept_until_exit;

}  // namespace

// Exit codes: 0 for success, 1 for a failed run or an exception, such as std::stoul on text that
// is not a number, and 2 for a wrong mode or argument count. argc includes the program name and
// the mode, so the six arguments of send make 8.
int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "send" && argc == 8) {
            return send(std::stoul(argv[2]), argv[3], std::stoul(argv[4]), argv[5], std::stoul(argv[6]),
                        std::stoi(argv[7]));
        }
        if (mode == "static" && argc == 3) {
            kept_until_exit = std::make_unique<Varnel>(std::stoul(argv[2]), 3000, "probe_static", nullptr);
            // An open publisher gives the client an endpoint to close at exit as well.
            kept_until_exit->create_pub("Static");
            std::cout << "done 0" << std::endl;
            return 0;
        }
        if (mode == "bad" && argc == 6) {
            return bad(std::stoul(argv[2]), argv[3], argv[4], std::stoi(argv[5]));
        }
        std::cerr << "usage: varnel_probe send DOMAIN TOPIC COUNT DESTS SIZE READERS | bad DOMAIN TOPIC DEST "
                     "READERS\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "varnel_probe: " << e.what() << std::endl;
        return 1;
    }
}
