#pragma once

#include "state.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devservice {

// A rule that makes matching requests misbehave, set by tests through POST /__dev/faults.
struct FaultRule {
    std::string method; // empty: any method
    std::string pathPrefix;
    int status = 0; // answer with this status instead of serving the request
    // With "status": the answer's body and content type (default a JSON error object).
    std::optional<std::string> body;
    std::string contentType = "application/json";
    // With "status": headers the answer carries besides (a Retry-After, say), in the order given.
    std::vector<std::pair<std::string, std::string>> headers;
    // "drop": close without answering; "garbage": 200 with a body that is not JSON; "hold": keep the request
    // waiting, its body unread, until the faults are cleared, then serve it as usual
    std::string action;
    int delayMs = 0;       // wait this long first (alone: then serve the request as usual)
    int answerDelayMs = 0; // serve the request, then wait this long before the answer goes out
    int times = 0;         // how many requests it applies to; 0: until the faults are cleared

    // Reads {"method", "path", "status" (with optional "body", "contentType" and "headers") | "action" |
    // "delayMs" | "answerDelayMs", "times"}; throws std::invalid_argument.
    static FaultRule fromJson(const Json &json);
    Json toJson() const;
};

class FaultRules {
public:
    void add(FaultRule rule);
    void clear();
    // The first rule that matches, counted as used once.
    std::optional<FaultRule> take(const std::string &method, const std::string &path);
    Json toJson() const;
    // Counts the clears: a held request waits until this moves on.
    unsigned clearCount() const { return m_clears; }

private:
    mutable std::mutex m_mutex;
    std::vector<FaultRule> m_rules;
    std::atomic<unsigned> m_clears = 0;
};

} // namespace devservice
