// Random calls of the bus client's API with inputs around and past every limit Fast DDS has
// (filter expressions and parameters, participant and topic names, the texts of a sample).
// Each must either work or throw VarnelError: a process that aborts is the finding.
//   api_input_fuzz --domain D --seed S --rounds N
// Exit status 0 with a summary line; 3 for an exception other than VarnelError.
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#include "Varnel.h"

namespace {

class Inputs {
public:
    explicit Inputs(uint64_t seed) : random_(seed) {}

    uint64_t below(uint64_t n) {
        return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(random_);
    }

    // A length that lands near the limits more often than not.
    size_t length(size_t most) {
        static const size_t edges[] = {0, 1, 250, 251, 252, 255, 256, 257, 65000, 65535, 65536, 70000};
        if (below(3) == 0) {
            return below(most + 1);
        }
        const size_t e = edges[below(sizeof edges / sizeof edges[0])];
        return std::min(most, e + below(3));
    }

    std::string text(size_t size) {
        std::string s(size, 'x');
        if (below(4) == 0) {  // any bytes, quotes and NULs among them
            for (auto& c : s) {
                c = static_cast<char>(below(256));
            }
        }
        return s;
    }

    std::string literal(size_t size) {
        return "'" + std::string(size, 'a' + static_cast<char>(below(26))) + "'";
    }

    // An expression of one of the shapes the SQL filter and the field filter take; mostly
    // valid ones, since only those reach Fast DDS's discovery data.
    std::string filter(size_t parameters) {
        static const char* fields[] = {"dest", "kind", "source", "correlation_id", "note", "nofield"};
        const bool valid = below(4) != 0;
        const size_t terms = below(3) == 0 ? 1 + below(6000) : 1 + below(3);
        std::string f;
        for (size_t i = 0; i < terms && f.size() < 200000; ++i) {
            f += i == 0 ? "" : (below(2) ? " OR " : " AND ");
            f += fields[below(valid ? 5 : 6)];
            f += below(4) ? " = " : " <> ";
            if (parameters > 0 && below(2)) {
                f += "%" + std::to_string(below(valid ? parameters : parameters + 2));
            } else if (terms == 1) {
                f += literal(length(70000));  // the field filter takes literals of any length
            } else {
                f += literal(valid ? below(40) : length(300));  // the SQL filter's end at 255
            }
        }
        if (below(5) == 0) {
            const size_t depth = below(2000);
            f = std::string(depth, '(') + f + std::string(depth, ')');
        }
        return f;
    }

private:
    std::mt19937_64 random_;
};

const auto ignore = [](std::string, std::string, std::string, std::string, std::string,
                       std::vector<uint8_t>&) {};

}  // namespace

int main(int argc, char** argv) {
    uint32_t domain = 0;
    uint64_t seed = 1, rounds = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const uint64_t v = std::stoull(argv[i + 1]);
        if (opt == "--domain") {
            domain = static_cast<uint32_t>(v);
        } else if (opt == "--seed") {
            seed = v;
        } else if (opt == "--rounds") {
            rounds = v;
        } else {
            std::fprintf(stderr, "api_input_fuzz: unknown option '%s'\n", opt.c_str());
            return 2;
        }
    }
    Inputs in(seed);
    std::map<std::string, uint64_t> tally;
    const auto quiet = [](const std::string&) {};
    auto bus = std::make_unique<Varnel>(domain, 3000, "api_fuzz", quiet);
    const std::string topic = "ApiFuzz";
    bus->create_pub(topic);
    const char* step = "";
    try {
        for (uint64_t r = 0; r < rounds; ++r) {
            try {
                switch (in.below(8)) {
                    case 0: {
                        step = "join";
                        Varnel other(domain, 3000, in.text(in.length(70000)), quiet);
                        break;
                    }
                    case 1:
                        step = "create_pub";
                        bus->create_pub(in.text(in.length(70000)));
                        break;
                    case 2:
                    case 3:
                    case 4: {
                        step = "create_sub";
                        std::vector<std::string> params(in.below(3) == 0 ? in.below(150) : in.below(3));
                        for (auto& p : params) {
                            p = in.literal(in.length(400));
                        }
                        bus->create_sub(in.below(4) == 0 ? in.text(in.length(300)) : topic, ignore,
                                        in.filter(params.size()), params);
                        break;
                    }
                    default: {
                        step = "publish";
                        std::vector<std::string> t(5);
                        for (auto& s : t) {
                            s = in.text(in.below(3) == 0 ? in.length(200000) : in.below(20));
                        }
                        const std::string payload = in.text(in.below(1000));
                        bus->publish(topic, t[0], t[1], t[2], payload.data(), payload.size(), t[3], t[4]);
                        break;
                    }
                }
                ++tally[std::string(step) + " worked"];
            } catch (const VarnelError&) {
                ++tally[std::string(step) + " refused"];
            }
        }
    } catch (const std::exception& e) {
        std::printf("api_input_fuzz: seed %llu: %s threw a %s: %s\n", static_cast<unsigned long long>(seed),
                    step, typeid(e).name(), e.what());
        return 3;
    }
    std::string summary;
    for (const auto& [what, n] : tally) {
        summary += (summary.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    }
    std::printf("api_input_fuzz: seed %llu: %llu calls, none aborted: %s\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(rounds),
                summary.c_str());
    return 0;
}
