#include "GarbageWriter.h"

#include <cstring>
#include <stdexcept>
#include <thread>

#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/SerializedPayload.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>

#include "BytesType.h"
#include "participant/ParticipantSetup.h"

namespace testsupport {

namespace fdds = eprosima::fastdds::dds;

namespace {

struct ParticipantDeleter {
    void operator()(fdds::DomainParticipant* p) const {
        // Topic, publisher and writer go first, because the factory refuses to delete a
        // participant that still contains entities.
        p->delete_contained_entities();
        fdds::DomainParticipantFactory::get_instance()->delete_participant(p);
    }
};

}  // namespace

struct GarbageWriter::Impl {
    std::unique_ptr<fdds::DomainParticipant, ParticipantDeleter> participant;
    fdds::TypeSupport type = bytes_type("varnel::Message");
    // Belongs to the participant and is deleted with it, so it needs no cleanup of its own.
    fdds::DataWriter* writer = nullptr;
};

GarbageWriter::GarbageWriter(uint32_t domain, const std::string& topic) : impl_(std::make_unique<Impl>()) {
    const auto setup = varnel::participant_setup("garbage_writer", 3000, domain);
    impl_->participant.reset(
        fdds::DomainParticipantFactory::get_instance()->create_participant(domain, setup.qos));
    if (!impl_->participant) {
        throw std::runtime_error("garbage writer: Fast DDS refused the participant");
    }
    impl_->type.register_type(impl_->participant.get());
    fdds::Topic* t = impl_->participant->create_topic(topic, "varnel::Message", fdds::TOPIC_QOS_DEFAULT);
    fdds::Publisher* publisher = impl_->participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
    fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
    // Reliable delivery is what gives wait_for_acknowledgments something to wait for, and keeping
    // all history stops a newer sample from replacing one not yet acknowledged.
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    // A null topic or publisher also ends up as a null writer, so the one check below covers all
    // three. On a throw, impl_ still deletes the participant.
    impl_->writer = t && publisher ? publisher->create_datawriter(t, qos) : nullptr;
    if (impl_->writer == nullptr) {
        throw std::runtime_error("garbage writer: Fast DDS refused the topic or writer");
    }
}

// Defined here because unique_ptr needs the complete Impl to delete it.
GarbageWriter::~GarbageWriter() = default;

bool GarbageWriter::wait_for_readers(int readers, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        fdds::PublicationMatchedStatus status;
        impl_->writer->get_publication_matched_status(status);
        // Counts the readers matched now, not all that ever matched. The check comes before the
        // deadline test, so even a zero timeout looks once.
        if (status.current_count >= readers) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void GarbageWriter::write(const std::vector<uint8_t>& bytes) {
    // write takes a pointer to non-const data, hence the copy.
    auto sample = bytes;
    if (impl_->writer->write(&sample, eprosima::fastrtps::rtps::c_InstanceHandle_Unknown) !=
        eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
        throw std::runtime_error("garbage writer: write failed");
    }
}

bool GarbageWriter::wait_for_acknowledgments(std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    // Splits milliseconds into seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
    return impl_->writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(
               static_cast<int32_t>(ms / 1000), static_cast<uint32_t>(ms % 1000) * 1000000u)) ==
           eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK;
}

std::vector<std::vector<uint8_t>> garbage_samples() {
    // Cut by more than the up to 3 bytes of padding that the wire may add back.
    const auto good =
        serialized_message("garbage_writer", "test_Service", "command", std::vector<uint8_t>(16, 7));
    // Each sample brings its own header bytes, which BytesType copies as they are. The first has
    // 0x7F as its second byte, not 0, so serialize labels the payload CDR_LE while the odd header
    // stays in the data.
    return {
        {0x00, 0x7F, 0x00, 0x00, 1, 2, 3, 4},                   // an encapsulation kind that does not exist
        {0x00, 0x01, 0x00, 0x00, 0x05, 0x00},                   // cut inside the first string's length
        {0x00, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 'a'},  // a string far longer than the sample
        {good.begin(), good.end() - 8},                         // a valid start, cut in the payload
        {0x00, 0x01, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00},       // another layout: one long
        {0x00, 0x01, 0x00, 0x00},                               // a header and nothing else
    };
}

}  // namespace testsupport
