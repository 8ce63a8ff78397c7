#include "routes.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <thread>

namespace devservice {

namespace {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

const std::string kRedirectUri = "quillmarch-recorder://auth/callback";

void sendJson(Response &response, int status, const Json &body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

void sendError(Response &response, int status, const std::string &message) {
    sendJson(response, status, {{"error", message}});
}

// Compares the length as text, so anything but exactly "0" counts as a body. An odd value such as
// "00" therefore costs a closed connection rather than leaving bytes that would be read as the
// next request.
bool carriesBody(const Request &request) {
    return request.has_header("Transfer-Encoding") ||
           (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
}

// An answer given before the request body was read: the connection cannot be reused after it.
void refuse(const Request &request, Response &response, int status, const std::string &message) {
    sendError(response, status, message);
    // Without a body nothing is left unread, so the connection may carry further requests.
    if (carriesBody(request))
        closeAfterResponse(response);
}

// A Content-Length as HTTP defines it: one or more digits and nothing else, within range. A lenient reading
// ("1e3" as 1, "-1" as a huge length) stores the wrong bytes or waits for a body that never comes.
std::optional<std::uint64_t> plainDecimal(const std::string &text) {
    std::uint64_t value = 0;
    const char *end = text.data() + text.size();
    // For an unsigned type from_chars takes no sign, blank or prefix. "1e3" stops at the "e",
    // short of the end; empty text and numbers above 18446744073709551615 return an error. All of
    // these give nullopt.
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

std::string htmlEscape(const std::string &text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

// Percent-encodes each byte outside the unreserved set: "a@b" becomes "a%40b", as "@" is 0x40 and
// gives the digits 4 and 0. The loop variable is unsigned because isalnum() is undefined for
// negative values, and a negative byte shifted right would index before the digits.
std::string queryEncode(const std::string &text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 0x0f];
        }
    }
    return encoded;
}

// The title is escaped here, but the body goes in as markup, so callers must escape each value
// they put into it.
void sendPage(Response &response, int status, const std::string &title, const std::string &body) {
    response.status = status;
    response.set_content("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
                             "</title></head>\n<body>\n<h1>" + htmlEscape(title) + "</h1>\n" + body +
                             "</body></html>\n",
                         "text/html; charset=utf-8");
}

std::optional<Json> jsonBody(const Request &request) {
    // With exceptions turned off, bad JSON comes back as a discarded value. Arrays and plain
    // values are refused too, so textMember() can look up keys in the result.
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::nullopt;
    return body;
}

std::optional<std::string> textMember(const Json &object, const char *key) {
    if (!object.contains(key) || !object[key].is_string())
        return std::nullopt;
    return object[key].get<std::string>();
}

// The request line and header fields of a raw head, in their order and letter case.
RecordedRequest parseHead(const std::string &head) {
    RecordedRequest request;
    size_t lineStart = 0;
    bool firstLine = true;
    while (lineStart < head.size()) {
        const size_t lineEnd = head.find("\r\n", lineStart);
        // The blank line ends the head. A last line without its line break is not recorded.
        if (lineEnd == std::string::npos || lineEnd == lineStart)
            break;
        const std::string line = head.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (firstLine) {
            firstLine = false;
            const size_t methodEnd = line.find(' ');
            // The target lies between the first and the last space, so one that itself holds a
            // space is kept whole: "GET /a b HTTP/1.1" gives "/a b". A line with fewer than two
            // spaces leaves method and target empty, and the headers after it are still read.
            const size_t targetEnd = line.rfind(' ');
            if (methodEnd == std::string::npos || targetEnd <= methodEnd)
                continue;
            request.method = line.substr(0, methodEnd);
            request.target = line.substr(methodEnd + 1, targetEnd - methodEnd - 1);
            continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // Blanks before the value are dropped, those after it are kept. A header with nothing
        // behind its colon is recorded with an empty value.
        const size_t valueStart = line.find_first_not_of(" \t", colon + 1);
        request.headers.emplace_back(
            line.substr(0, colon), valueStart == std::string::npos ? std::string() : line.substr(valueStart));
    }
    return request;
}

bool startsWith(const std::string &text, const std::string &prefix) {
    return text.rfind(prefix, 0) == 0;
}

// Sleeps in short steps so that a stopping service does not wait for a long delay to pass.
void delay(int milliseconds, const std::atomic<bool> &stopping) {
    // The steady clock keeps the wait right when the system time is changed. The wait can overrun
    // by about one 20 ms step, which is also how soon a stop is noticed.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!stopping && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Answers a request in place of the routes when a fault rule says so.
bool applyFault(const FaultRule &rule, const Request &request, Response &response, Service &service) {
    // The wait comes before any action or status, so a rule can combine them. A rule with nothing
    // else falls through to the last return and the request is served as usual. Returning true
    // means the response is complete and routing must be skipped.
    if (rule.delayMs > 0)
        delay(rule.delayMs, service.stopping);
    if (rule.action == "hold") {
        // The body stays unread meanwhile, so a client sending a large one stalls part-way.
        const unsigned held = service.faults.clearCount();
        // Waits for the counter to change, not for the list to be empty, so a rule added after the
        // clear does not keep this request waiting. When the service stops, the wait ends as well.
        while (!service.stopping && service.faults.clearCount() == held)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    }
    if (rule.action == "drop") {
        dropCurrentConnection();
        // The client gets no answer, so this status is only of use on this side, where the
        // post-routing handler passes response.status to the log.
        response.status = 500;
        return true;
    }
    if (rule.action == "garbage") {
        response.status = 200;
        response.set_content("<html>this is not JSON</html>", "text/plain");
        if (carriesBody(request))
            closeAfterResponse(response);
        return true;
    }
    if (rule.status != 0) {
        for (const auto &[name, value] : rule.headers)
            response.set_header(name, value);
        // Without a body of its own the rule answers with the usual JSON error, and refuse() also
        // sees to the connection. A body from the rule needs the same closing step, made below.
        if (!rule.body) {
            refuse(request, response, rule.status, "fault rule answered " + std::to_string(rule.status));
            return true;
        }
        response.status = rule.status;
        response.set_content(*rule.body, rule.contentType);
        if (carriesBody(request))
            closeAfterResponse(response);
        return true;
    }
    return false;
}

HandlerResponse beforeRouting(const Request &request, Response &response, Service &service) {
    // The switches skip the log, the rules and the token check. Otherwise a rule that matches
    // every path would also catch the request meant to clear it, and reading the log would add to
    // it.
    if (startsWith(request.path, "/__dev/"))
        return HandlerResponse::Unhandled;
    Connection &connection = currentConnection();
    connection.logIndex = service.state.logRequest(parseHead(connection.head));
    // At most one rule is taken per request, and taking it uses it up by one. Rules come before
    // the token check, so a rule can answer an API request that carries no valid token.
    if (const auto rule = service.faults.take(request.method, request.path)) {
        // Noted before the rule is applied, because the post-routing handler does this second wait
        // and no longer has the rule.
        connection.answerDelayMs = rule->answerDelayMs;
        if (applyFault(*rule, request, response, service))
            return HandlerResponse::Handled;
    }
    // The slash matters: "/api/campaigns" needs a token, "/apiary" does not. Storage requests pass
    // here without one and are checked by their signature instead.
    const bool api = request.path == "/api" || startsWith(request.path, "/api/");
    if (api && !service.state.acceptsAuthorization(request.get_header_value("Authorization"))) {
        refuse(request, response, 401, "a valid bearer token is required");
        return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
}

void installWebPages(DevServer &server, Service &service) {
    server.Get("/recordings/native-auth", [&service](const Request &request, Response &response) {
        // The comparison is exact, and a missing parameter reads as empty text, so it is refused
        // as well.
        if (request.get_param_value("redirect_uri") != kRedirectUri) {
            sendPage(response, 400, "Sign-in refused",
                     "<p>This sign-in page only returns to " + htmlEscape(kRedirectUri) + ".</p>\n");
            return;
        }
        const Options &options = service.state.options();
        // Each value is encoded twice for two readers: queryEncode() here keeps "&" or "=" inside
        // a value from splitting the query, and htmlEscape() below makes the finished link fit the
        // href attribute. The browser undoes the second, turning "&amp;" back into "&".
        std::string query = "token=" + queryEncode(options.token) + "&userId=" + queryEncode(options.userId) +
                            "&email=" + queryEncode(options.email) +
                            "&baseUrl=" + queryEncode(service.state.apiBaseUrl());
        const std::string campaignId = request.get_param_value("campaignId");
        if (!campaignId.empty())
            query += "&campaignId=" + queryEncode(campaignId);
        sendPage(response, 200, "Sign in to Quillmarch Recorder",
                 "<p>Signed in as " + htmlEscape(options.email) + ".</p>\n<p><a id=\"sign-in\" href=\"" +
                     htmlEscape(kRedirectUri + "?" + query) +
                     "\">Sign in</a></p>\n<p><a id=\"cancel\" href=\"" +
                     htmlEscape(kRedirectUri + "?status=cancelled") + "\">Cancel</a></p>\n");
    });

    server.Get(R"(/campaigns/([^/]+)/chapters/([^/]+))", [&service](const Request &request,
                                                                    Response &response) {
        const auto campaign = service.state.campaign(request.matches[1]);
        const auto chapter = service.state.chapter(request.matches[2]);
        // A chapter that exists under another campaign gets the same 404 as an unknown one, so the
        // page only answers for the pair named in the path.
        if (!campaign || !chapter || chapter->campaignId != campaign->id) {
            sendPage(response, 404, "Chapter not found", "<p>There is no such chapter.</p>\n");
            return;
        }
        sendPage(response, 200, "Chapter " + chapter->id,
                 "<p>Campaign: " + htmlEscape(campaign->name) +
                     "</p>\n<p>File: " + htmlEscape(chapter->fileName) +
                     "</p>\n<p>Status: <span id=\"status\">" + htmlEscape(chapter->status) + "</span></p>\n");
    });
}

// These handlers do not look at the token, since beforeRouting() has already answered 401 without
// a valid one. They can use sendError() instead of refuse() because httplib has read the body
// before it calls a handler of this kind.
void installApi(DevServer &server, Service &service) {
    server.Get("/api/campaigns", [&service](const Request &, Response &response) {
        sendJson(response, 200, service.state.campaignsJson());
    });

    server.Post("/api/chapters/upload-url", [&service](const Request &request, Response &response) {
        const auto campaign = service.state.campaign(request.get_header_value("x-campaign-id"));
        if (!campaign)
            return sendError(response, 403, "x-campaign-id does not name a campaign of this account");
        const auto body = jsonBody(request);
        const auto fileName = body ? textMember(*body, "fileName") : std::nullopt;
        if (!fileName)
            return sendError(response, 400, "the body must be a JSON object with a text \"fileName\"");
        const Upload upload = service.state.createUpload(campaign->id, *fileName);
        // Only the path is signed. The storage route verifies request.path, which comes without
        // the query, so both sides must build the same text. The Content-Type handed out below is
        // likewise the one that route insists on.
        const std::string path = "/storage/" + upload.id;
        sendJson(response, 200,
                 {{"uploadUrl", service.state.origin() + path + "?signature=" + service.signer.sign(path)},
                  {"publicUrl", upload.publicUrl},
                  {"headers", {{"Content-Type", "audio/mp4"}}}});
    });

    server.Post("/api/chapters", [&service](const Request &request, Response &response) {
        const auto campaign = service.state.campaign(request.get_header_value("x-campaign-id"));
        if (!campaign)
            return sendError(response, 403, "x-campaign-id does not name a campaign of this account");
        // A request sent again after its answer was lost gets the chapter the first one made, whatever
        // audio it names now (the client uploads afresh before it asks again).
        const std::string key = request.get_header_value("Idempotency-Key");
        if (const auto earlier = service.state.chapterWithKey(campaign->id, key))
            return sendJson(response, 200, {{"id", earlier->id}, {"status", earlier->status}});
        const auto body = jsonBody(request);
        const auto audioUrl = body ? textMember(*body, "audioUrl") : std::nullopt;
        // Every failed step leaves nullopt for the next, so a broken body, a missing audioUrl, an
        // unknown address and another campaign's upload all end in the same 422.
        const auto upload = audioUrl ? service.state.storedUploadWithPublicUrl(*audioUrl) : std::nullopt;
        if (!upload || upload->campaignId != campaign->id)
            return sendError(response, 422, "audioUrl is not a finished upload of this campaign");
        // The key lookup above and this call are separate steps, and another thread may handle a
        // request with the same key in between. The status therefore follows the made flag: 201
        // for a new chapter, 200 otherwise.
        const auto [chapter, made] = service.state.createChapter(*upload, key);
        sendJson(response, made ? 201 : 200, {{"id", chapter.id}, {"status", chapter.status}});
    });

    server.Get(R"(/api/chapters/(.+))", [&service](const Request &request, Response &response) {
        const auto chapter = service.state.pollChapter(request.matches[1]);
        if (!chapter)
            return sendError(response, 404, "no such chapter");
        sendJson(response, 200, {{"id", chapter->id}, {"status", chapter->status}});
    });
}

void installStorage(DevServer &server, Service &service) {
    // Taking a ContentReader makes httplib call this handler before the body is read. All checks
    // on the head can then turn down a large upload without receiving it, and each goes through
    // refuse() so that the unread bytes end the connection.
    server.Put(R"(/storage/([^/]+))", [&service](const Request &request, Response &response,
                                                 const httplib::ContentReader &reader) {
        // Checked before the upload is looked up, so without a matching signature the answer does
        // not tell whether the id exists.
        if (!service.signer.verify(request.path, request.get_param_value("signature")))
            return refuse(request, response, 403, "the upload URL's signature does not match");
        const auto upload = service.state.upload(request.matches[1]);
        if (!upload)
            return refuse(request, response, 404, "no such upload");
        // Comes before the length checks, as a chunked request usually has no Content-Length and
        // would otherwise get the less helpful 411. The length must be known up front, since
        // receiveToFile() is given it.
        if (request.has_header("Transfer-Encoding"))
            return refuse(request, response, 501, "chunked uploads are not supported");
        if (request.has_header("Authorization"))
            return refuse(request, response, 400, "storage does not take an Authorization header");
        // get_header_value() below returns just one of several values, so a second Content-Length
        // would go unnoticed without this count.
        if (request.get_header_value_count("Content-Length") != 1)
            return refuse(request, response, 411, "exactly one Content-Length header is required");
        if (request.get_header_value("Content-Type") != "audio/mp4")
            return refuse(request, response, 400, "the presigned header Content-Type: audio/mp4 is missing");
        const auto length = plainDecimal(request.get_header_value("Content-Length"));
        if (!length)
            return refuse(request, response, 400, "Content-Length must be a plain decimal number");
        // The file is named after the id in the upload's own record, and the media route builds
        // the same name to find it again.
        const auto stored = receiveToFile(reader, service.uploadDirectory / (upload->id + ".m4a"), *length);
        if (!stored)
            return refuse(request, response, 400, "the body did not arrive whole");
        // Marked only once the body has arrived whole. Until then the media route answers 404 for
        // this upload, and after a broken transfer this line is not reached.
        service.state.markStored(upload->id, stored->byteLength, stored->sha256);
        sendJson(response, 200,
                 {{"id", upload->id}, {"byteLength", stored->byteLength}, {"sha256", stored->sha256}});
    });

    server.Get(R"(/media/([^/]+))", [&service](const Request &request, Response &response) {
        const auto upload = service.state.upload(request.matches[1]);
        if (!upload || !upload->stored)
            return sendError(response, 404, "no such audio");
        serveFile(service.uploadDirectory / (upload->id + ".m4a"), "audio/mp4", response);
    });
}

void installDevSwitches(DevServer &server, Service &service) {
    server.Get("/__dev/state", [&service](const Request &, Response &response) {
        Json state = service.state.stateJson();
        state["faults"] = service.faults.toJson();
        sendJson(response, 200, state);
    });

    server.Post("/__dev/faults", [&service](const Request &request, Response &response) {
        // Json::parse() throws on malformed text and fromJson() on a rule that makes no sense.
        // Both exceptions derive from std::exception, so the test gets the reason as a 400 and the
        // list stays as it was.
        try {
            service.faults.add(FaultRule::fromJson(Json::parse(request.body)));
        } catch (const std::exception &error) {
            return sendError(response, 400, error.what());
        }
        // Returns the whole list, so rules left over from earlier calls show up beside the new
        // one.
        sendJson(response, 200, {{"faults", service.faults.toJson()}});
    });

    server.Delete("/__dev/faults", [&service](const Request &, Response &response) {
        // Also lets held requests go on, because applyFault() waits for the counter that clear()
        // moves.
        service.faults.clear();
        sendJson(response, 200, {{"faults", Json::array()}});
    });

    // The status is passed on as given; this handler only requires it to be text. The id pattern
    // also accepts slashes.
    server.Post(R"(/__dev/chapters/(.+))", [&service](const Request &request, Response &response) {
        const auto body = jsonBody(request);
        const auto status = body ? textMember(*body, "status") : std::nullopt;
        if (!status)
            return sendError(response, 400, "the body must be a JSON object with a text \"status\"");
        if (!service.state.setChapterStatus(request.matches[1], *status))
            return sendError(response, 404, "no such chapter");
        // A regex match derives from std::pair, so str() turns it into text before it goes into
        // the JSON.
        sendJson(response, 200, {{"id", request.matches[1].str()}, {"status", *status}});
    });

    server.Delete(R"(/__dev/chapters/(.+))", [&service](const Request &request, Response &response) {
        if (!service.state.deleteChapter(request.matches[1]))
            return sendError(response, 404, "no such chapter");
        sendJson(response, 200, {{"id", request.matches[1].str()}, {"deleted", true}});
    });

    server.Post("/__dev/revoke", [&service](const Request &, Response &response) {
        service.state.revoke();
        sendJson(response, 200, {{"revoked", true}});
    });

    server.Get("/__dev/requests", [&service](const Request &, Response &response) {
        sendJson(response, 200, service.state.requestsJson());
    });

    server.Delete("/__dev/requests", [&service](const Request &, Response &response) {
        service.state.clearRequests();
        sendJson(response, 200, Json::array());
    });
}

} // namespace

// The handlers keep a reference to the service, so it must outlive the server's last request.
// Within one method httplib takes the first pattern that matches; no two patterns here cover the
// same path, so the order of the four install calls does not matter.
void installRoutes(DevServer &server, Service &service) {
    server.set_pre_routing_handler([&service](const Request &request, Response &response) {
        return beforeRouting(request, response, service);
    });
    // Completed before the response is written, not in the logger: the logger runs after the client
    // already has its answer, so a test that reads /__dev/requests at once could see an empty body.
    server.set_post_routing_handler([&service](const Request &request, Response &response) {
        // The route has done its work by now, so its changes are already visible to other requests
        // while this client still waits. The log entry is completed after the wait.
        if (currentConnection().answerDelayMs > 0)
            delay(currentConnection().answerDelayMs, service.stopping);
        const long index = currentConnection().logIndex;
        // The index starts at -1, which stands for a request that is not logged. For a storage
        // upload request.body is empty, because the handler took the bytes through its reader.
        if (index >= 0)
            service.state.completeLoggedRequest(index, request.body, response.status);
    });
    server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request &, Response &response) {
        // httplib calls this for every status from 400 up. A body set by a handler is kept; an
        // unmatched path arrives with none and gets a JSON error like the other failures.
        if (response.body.empty())
            sendError(response, response.status, "no such resource");
        return HandlerResponse::Handled;
    }));
    installWebPages(server, service);
    installApi(server, service);
    installStorage(server, service);
    installDevSwitches(server, service);
}

} // namespace devservice
