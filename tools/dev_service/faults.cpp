/*
 * Reads fault rules from JSON, keeps them in one list under a mutex and hands them out to matching
 * requests. Reading either yields a complete rule or throws, so a rejected object never reaches
 * the list. The list is searched in the order the rules were added, and a rule with a limited
 * number of uses counts down in place until it is removed. Clearing the list also moves a counter,
 * which requests on hold watch to learn that they may go on.
 */
#include "faults.h"

#include <stdexcept>

namespace devservice {

namespace {
std::string optionalText(const Json &json, const char *key) {
    // A const Json has no defined result for operator[] on a missing key, so contains() has to
    // come first. Null counts as absent.
    if (!json.contains(key) || json[key].is_null())
        return {};
    if (!json[key].is_string())
        throw std::invalid_argument(std::string("\"") + key + "\" must be text");
    return json[key].get<std::string>();
}

// {"Name": "value", ...}: header lines to send as they are. A name or value that could end its line early, or
// a name that is no token, is refused.
std::vector<std::pair<std::string, std::string>> optionalHeaders(const Json &json) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!json.contains("headers") || json["headers"].is_null())
        return headers;
    if (!json["headers"].is_object())
        throw std::invalid_argument("\"headers\" must be an object of texts");
    for (const auto &[name, value] : json["headers"].items()) {
        if (!value.is_string())
            throw std::invalid_argument("header \"" + name + "\" must be text");
        const std::string text = value.get<std::string>();
        // A space, tab, line break or colon in the name would change where the name ends, so "X-A:
        // b" is refused as a name. The value may hold spaces and colons but no line break.
        const bool nameIsToken = !name.empty() && name.find_first_of(" \t\r\n:") == std::string::npos;
        if (!nameIsToken || text.find_first_of("\r\n") != std::string::npos)
            throw std::invalid_argument("header \"" + name + "\" cannot be sent as one line");
        headers.emplace_back(name, text);
    }
    return headers;
}

int optionalCount(const Json &json, const char *key) {
    if (!json.contains(key) || json[key].is_null())
        return 0;
    // The type test comes first, so get() is not reached for text or fractions: 2.5 is refused,
    // not cut to 2. The upper bound keeps the value within int and a delay within 1000 seconds.
    if (!json[key].is_number_integer() || json[key].get<long long>() < 0 ||
        json[key].get<long long>() > 1'000'000)
        throw std::invalid_argument(std::string("\"") + key + "\" must be a whole number from 0 to 1000000");
    return json[key].get<int>();
}
} // namespace

FaultRule FaultRule::fromJson(const Json &json) {
    if (!json.is_object())
        throw std::invalid_argument("a fault rule is a JSON object");
    FaultRule rule;
    rule.method = optionalText(json, "method");
    rule.pathPrefix = optionalText(json, "path");
    rule.status = optionalCount(json, "status");
    // Null must leave the body unset. Passed through optionalText it would become an empty but
    // present body, and a rule without a status would then be refused below.
    if (json.contains("body") && !json["body"].is_null())
        rule.body = optionalText(json, "body");
    // Absent or null keeps the default type, which optionalText would overwrite with empty text.
    if (json.contains("contentType") && !json["contentType"].is_null())
        rule.contentType = optionalText(json, "contentType");
    rule.headers = optionalHeaders(json);
    rule.action = optionalText(json, "action");
    rule.delayMs = optionalCount(json, "delayMs");
    rule.answerDelayMs = optionalCount(json, "answerDelayMs");
    rule.times = optionalCount(json, "times");
    // 0 means no status was given, so it passes here; 99 and 600 do not.
    if (rule.status != 0 && (rule.status < 100 || rule.status > 599))
        throw std::invalid_argument("\"status\" must be an HTTP status from 100 to 599");
    if (!rule.action.empty() && rule.action != "drop" && rule.action != "garbage" && rule.action != "hold")
        throw std::invalid_argument("\"action\" must be \"drop\", \"garbage\" or \"hold\"");
    if (rule.status != 0 && !rule.action.empty())
        throw std::invalid_argument("give either \"status\" or \"action\", not both");
    if (rule.body && rule.status == 0)
        throw std::invalid_argument("\"body\" goes with \"status\"");
    if (!rule.headers.empty() && rule.status == 0)
        throw std::invalid_argument("\"headers\" go with \"status\"");
    if (rule.status == 0 && rule.action.empty() && rule.delayMs == 0 && rule.answerDelayMs == 0)
        throw std::invalid_argument("give \"status\", \"action\", \"delayMs\" or \"answerDelayMs\"");
    return rule;
}

Json FaultRule::toJson() const {
    Json json = {{"method", method}, {"path", pathPrefix}};
    if (status != 0)
        json["status"] = status;
    if (body) {
        json["body"] = *body;
        json["contentType"] = contentType;
    }
    if (!headers.empty()) {
        Json named = Json::object();
        for (const auto &[name, value] : headers)
            named[name] = value;
        json["headers"] = named;
    }
    if (!action.empty())
        json["action"] = action;
    if (delayMs != 0)
        json["delayMs"] = delayMs;
    if (answerDelayMs != 0)
        json["answerDelayMs"] = answerDelayMs;
    // Written even when 0. For a limited rule this is the number of uses left, since take() lowers
    // the stored count.
    json["times"] = times;
    return json;
}

void FaultRules::add(FaultRule rule) {
    std::lock_guard lock(m_mutex);
    m_rules.push_back(std::move(rule));
}

void FaultRules::clear() {
    std::lock_guard lock(m_mutex);
    m_rules.clear();
    // Counted even if the list is already empty: a "hold" rule with times 1 leaves the list when
    // it is taken, while its request still waits for this counter.
    ++m_clears;
}

std::optional<FaultRule> FaultRules::take(const std::string &method, const std::string &path) {
    std::lock_guard lock(m_mutex);
    for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
        // An empty prefix is found at position 0 of any path, so a rule without "path" matches
        // them all.
        if ((!it->method.empty() && it->method != method) || path.rfind(it->pathPrefix, 0) != 0)
            continue;
        // Copied before the countdown because erase() destroys the element. With times 2 the first
        // take leaves 1 and the second reaches 0 and removes the rule; times 0 skips the countdown
        // and stays.
        FaultRule rule = *it;
        if (it->times > 0 && --it->times == 0)
            m_rules.erase(it);
        return rule;
    }
    return std::nullopt;
}

Json FaultRules::toJson() const {
    std::lock_guard lock(m_mutex);
    Json list = Json::array();
    for (const FaultRule &rule : m_rules)
        list.push_back(rule.toJson());
    return list;
}

} // namespace devservice
