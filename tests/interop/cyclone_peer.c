/* A Cyclone DDS peer built from the same IDL, for the interoperability test.
 *   cyclone_peer pub DOMAIN TOPIC COUNT   waits for a reader, then sends COUNT messages,
 *                                         alternately to "test_Service" and "other_Service",
 *                                         payload = {i, 0xC5}
 *   cyclone_peer sub DOMAIN TOPIC COUNT   prints "ready" once a writer is matched, then "GOT source dest kind
 * correlation note size b0 b1 ..." for each message, exits after COUNT that are not "warmup"
 *   cyclone_peer xcdr2 DOMAIN TOPIC SECONDS  opens a writer that writes XCDR2 only (one Fast DDS 2.9.1
 *                                         cannot read), then a plain XCDR1 one, prints "ready" and stays that
 *                                         long. Discovery announces them in that order: once the bus has matched
 *                                         the second, it has heard of the first.
 * It reaches this host only: the test sets CYCLONEDDS_URI (127.0.0.1, no multicast). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dds/dds.h"
#include "varnel_message.h"

static int fail(const char* what, dds_return_t rc) {
    fprintf(stderr, "cyclone_peer: %s: %s\n", what, dds_strretcode(rc));
    return 1;
}

/* The line the tests wait for before they go on. */
static void say_ready(void) {
    printf("ready\n");
    fflush(stdout);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: cyclone_peer pub|sub|xcdr2|stall DOMAIN TOPIC COUNT\n");
        return 2;
    }
    const int publish = strcmp(argv[1], "pub") == 0;
    const dds_domainid_t domain = (dds_domainid_t)atoi(argv[2]);
    const int count = atoi(argv[4]);

    dds_entity_t participant = dds_create_participant(domain, NULL, NULL);
    if (participant < 0)
        return fail("participant", participant);
    dds_entity_t topic = dds_create_topic(participant, &varnel_Message_desc, argv[3], NULL, NULL);
    if (topic < 0)
        return fail("topic", topic);
    dds_qos_t* qos = dds_create_qos();
    dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
    dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, 0);
    int rc = 0;
    if (strcmp(argv[1], "xcdr2") == 0) {
        dds_data_representation_id_t xcdr2 = DDS_DATA_REPRESENTATION_XCDR2;
        dds_qset_data_representation(qos, 1, &xcdr2);
        dds_entity_t writer = dds_create_writer(participant, topic, qos, NULL);
        if (writer < 0)
            return fail("writer", writer);
        dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
        dds_qset_data_representation(qos, 1, &xcdr1);
        dds_entity_t plain = dds_create_writer(participant, topic, qos, NULL);
        if (plain < 0)
            return fail("plain writer", plain);
        say_ready();
        dds_sleepfor(DDS_SECS(count));
    } else if (strcmp(argv[1], "stall") == 0) {
        dds_qset_resource_limits(qos, 100, DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED);
        dds_entity_t reader = dds_create_reader(participant, topic, qos, NULL);
        if (reader < 0)
            return fail("reader", reader);
        say_ready();
        dds_sleepfor(DDS_SECS(count));
    } else if (publish) {
        dds_entity_t writer = dds_create_writer(participant, topic, qos, NULL);
        if (writer < 0)
            return fail("writer", writer);
        dds_publication_matched_status_t st;
        for (int i = 0; i < 3000; ++i) {
            dds_get_publication_matched_status(writer, &st);
            if (st.current_count > 0)
                break;
            dds_sleepfor(DDS_MSECS(10));
        }
        if (st.current_count == 0) {
            fprintf(stderr, "cyclone_peer: no reader matched\n");
            return 1;
        }
        for (int i = 0; i < count; ++i) {
            uint8_t bytes[2] = {(uint8_t)i, 0xC5};
            varnel_Message m;
            memset(&m, 0, sizeof m);
            m.source = "cyclone_peer";
            m.dest = (i % 2 == 0) ? "test_Service" : "other_Service";
            m.kind = "command";
            m.correlation_id = "c";
            m.note = "from cyclone";
            m.payload._buffer = bytes;
            m.payload._length = 2;
            m.payload._maximum = 2;
            dds_return_t w = dds_write(writer, &m);
            if (w < 0)
                return fail("write", w);
        }
        dds_return_t w = dds_wait_for_acks(writer, DDS_SECS(10));
        if (w < 0)
            rc = fail("wait for acks", w);
        printf("sent %d\n", count);
    } else {
        dds_entity_t reader = dds_create_reader(participant, topic, qos, NULL);
        if (reader < 0)
            return fail("reader", reader);
        say_ready();
        int got = 0;
        void* samples[1] = {NULL};
        dds_sample_info_t info;
        dds_time_t deadline = dds_time() + DDS_SECS(30);
        while (got < count && dds_time() < deadline) {
            dds_return_t n = dds_take(reader, samples, &info, 1, 1);
            if (n > 0 && info.valid_data) {
                const varnel_Message* m = samples[0];
                printf("GOT %s %s %s %s %s %u", m->source, m->dest, m->kind, m->correlation_id, m->note,
                       (unsigned)m->payload._length);
                for (uint32_t i = 0; i < m->payload._length; ++i)
                    printf(" %02X", m->payload._buffer[i]);
                printf("\n");
                fflush(stdout);
                if (strcmp(m->kind, "warmup") != 0)
                    ++got;
            } else if (n <= 0) {
                dds_sleepfor(DDS_MSECS(2));
            }
            if (n > 0)
                dds_return_loan(reader, samples, n);
        }
        if (got < count) {
            fprintf(stderr, "cyclone_peer: got %d of %d\n", got, count);
            rc = 1;
        }
    }
    dds_delete_qos(qos);
    dds_delete(participant);
    return rc;
}
