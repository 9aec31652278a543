// A service and its client in one process, with the Participant API (VarnelBus.h): the client
// asks for the sum of some bytes, the service answers to the one who asked, and the program
// exits 0 once the answer came back.
//   varnel-request-reply [DOMAIN]
#include <VarnelBus.h>
#include <VarnelEscape.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    const uint32_t domain = argc > 1 ? static_cast<uint32_t>(std::stoul(argv[1])) : 1;
    const std::string requests = "example_requests_" + std::to_string(getpid());
    const std::string replies = "example_replies_" + std::to_string(getpid());

    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<varnel::Message> answer;
    try {
        varnel::ParticipantOptions options;
        options.lease = 3s;
        varnel::Participant bus(domain, "varnel_example", options);

        // The service: answers every "sum" addressed to it on the replies topic.
        varnel::Publisher reply_out = bus.create_publisher(replies);
        varnel::SubscriptionOptions for_service;
        for_service.filter = "dest = %0 AND kind = 'sum'";
        for_service.parameters = {"'adder'"};
        varnel::Subscription service = bus.create_subscription(
            requests,
            [&reply_out](varnel::Message&& request, const varnel::MessageInfo&) {
                varnel::Message reply;
                reply.source = "adder";
                reply.dest = request.source;
                reply.kind = "sum_result";
                reply.correlation_id = request.correlation_id;
                reply.note =
                    std::to_string(std::accumulate(request.payload.begin(), request.payload.end(), 0u));
                reply_out.publish(reply);
            },
            for_service);

        // The client: keeps the reply addressed to it.
        varnel::SubscriptionOptions for_client;
        for_client.filter = "dest = 'client'";
        varnel::Subscription client = bus.create_subscription(
            replies,
            [&](varnel::Message&& reply, const varnel::MessageInfo&) {
                std::lock_guard<std::mutex> lock(mutex);
                answer = std::move(reply);
                arrived.notify_all();
            },
            for_client);
        varnel::Publisher request_out = bus.create_publisher(requests);

        // Sent before the writers have found the readers, a message would reach nobody.
        if (!request_out.wait_for_subscribers(1, 30s) || !reply_out.wait_for_subscribers(1, 30s)) {
            std::fprintf(stderr, "varnel-request-reply: the writers found no subscriber within 30 s\n");
            return 1;
        }
        varnel::Message request;
        request.source = "client";
        request.dest = "adder";
        request.kind = "sum";
        request.correlation_id = "request-1";
        request.payload = {1, 2, 3, 250};
        request_out.publish(request);

        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, 30s, [&] { return answer.has_value(); })) {
            std::fprintf(stderr, "varnel-request-reply: no reply came back within 30 s\n");
            return 1;
        }
        if (answer->correlation_id != "request-1" || answer->note != "256") {
            std::fprintf(stderr, "varnel-request-reply: wrong reply: %s %s\n",
                         varnel::escape_text(answer->correlation_id).c_str(),
                         varnel::escape_text(answer->note).c_str());
            return 1;
        }
        std::printf("varnel-request-reply: %s answered %s\n", varnel::escape_text(answer->source).c_str(),
                    varnel::escape_text(answer->note).c_str());
        // What the bus cost each end, as counters (VarnelStatus.h): all 0 on a healthy bus.
        const varnel::SubscriptionStatus heard = client.status();
        const varnel::PublisherStatus sent = request_out.status();
        std::printf(
            "varnel-request-reply: the client's subscription dropped %llu and lost %llu; "
            "its publisher gave up on a subscriber %llu times\n",
            static_cast<unsigned long long>(heard.dropped_for_stuck_handler),
            static_cast<unsigned long long>(heard.lost), static_cast<unsigned long long>(sent.give_ups));
        // The handles close here, in reverse order: the service's subscription before the
        // publisher its handler uses; the bus after them all.
    } catch (const varnel::Error& e) {
        std::fprintf(stderr, "varnel-request-reply: %s\n", varnel::escape_text(e.what()).c_str());
        return 1;
    }
    return 0;
}
