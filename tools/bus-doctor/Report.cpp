#include "Report.h"

#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "Format.h"
#include "VarnelVersion.h"

namespace bus_doctor {

namespace {

std::string padded(const std::string& s, size_t width) {
    const size_t w = tools::display_width(s);
    return w >= width ? s : s + std::string(width - w, ' ');
}

std::map<Status, size_t> counts(const std::vector<Check>& checks) {
    std::map<Status, size_t> n{
        {Status::Ok, 0}, {Status::Warning, 0}, {Status::Fail, 0}, {Status::NotChecked, 0}};
    for (const auto& c : checks) {
        ++n[c.status];
    }
    return n;
}

std::string plural(size_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::vector<std::string> text_report(const std::vector<Check>& checks, const RunInfo& run) {
    std::vector<std::string> lines;
    for (const auto& c : checks) {
        std::string line =
            padded(status_text(c.status), 12) + padded(c.group, 10) + c.subject + ": " + c.detail;
        if (!c.fix.empty()) {
            line += "  → fix: " + c.fix;
        }
        lines.push_back(line);
    }
    const auto n = counts(checks);
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f s", run.seconds);
    lines.push_back("bus-doctor: domain " + std::to_string(run.domain) + ", scope " + run.scope +
                    ", watched " + secs + ": " + plural(n.at(Status::Ok), "ok", "ok") + ", " +
                    plural(n.at(Status::Warning), "warning", "warnings") + ", " +
                    plural(n.at(Status::Fail), "failure", "failures") + ", " +
                    std::to_string(n.at(Status::NotChecked)) + " not checked");
    return lines;
}

std::string json_report(const std::vector<Check>& checks, const RunInfo& run) {
    nlohmann::ordered_json out;
    out["tool"] = "bus-doctor";
    out["version"] = varnel::kVersion;
    out["domain"] = run.domain;
    out["seconds"] = run.seconds;
    out["scope"] = run.scope;
    out["status"] = exit_status(checks);
    const auto n = counts(checks);
    out["counts"] = {{"ok", n.at(Status::Ok)},
                     {"warning", n.at(Status::Warning)},
                     {"fail", n.at(Status::Fail)},
                     {"not_checked", n.at(Status::NotChecked)}};
    out["checks"] = nlohmann::ordered_json::array();
    for (const auto& c : checks) {
        nlohmann::ordered_json j;
        j["group"] = c.group;
        j["subject"] = c.subject;
        j["status"] = status_text(c.status);
        j["problem"] = c.problem;
        j["detail"] = c.detail;
        j["fix"] = c.fix;
        for (const auto& [k, v] : c.where) {
            j[k] = v;
        }
        out["checks"].push_back(std::move(j));
    }
    // Everything in it went through tools::printable; the handler only keeps a stray byte
    // from making the whole report fail.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace bus_doctor
