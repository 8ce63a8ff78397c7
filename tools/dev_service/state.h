#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace devservice {

using Json = nlohmann::ordered_json;

struct Campaign {
    std::string id;
    std::string name;
};

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string dataDir;
    std::string token = "dev-token";
    std::string userId = "dev-user";
    std::string email = "dev@quillmarch.test";
    std::vector<Campaign> campaigns;
    // A chapter answers "TRANSCRIBING" to this many reads, then "COMPLETED".
    int processingPolls = 1;
};

struct Upload {
    std::string id;
    std::string campaignId;
    std::string fileName;
    std::string publicUrl;
    bool stored = false;
    std::uint64_t byteLength = 0;
    std::string sha256;
};

struct Chapter {
    std::string id;
    std::string campaignId;
    std::string fileName;
    std::string audioUrl;
    std::string status = "TRANSCRIBING";
    // The Idempotency-Key of the request that made it; empty when it came without one.
    std::string idempotencyKey;
    // A status set through /__dev/ stays as it is; otherwise reads move the chapter to "COMPLETED".
    bool statusPinned = false;
    int polls = 0;
};

// One request as it reached the service, for tests that check what a client sent.
struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<int> status;
};

// Everything the service knows. Handlers run on several threads, so every member takes the one lock.
class ServiceState {
public:
    ServiceState(Options options, std::string origin);

    const Options &options() const { return m_options; }
    // "http://HOST:PORT", the web app root; the API lives under "/api".
    const std::string &origin() const { return m_origin; }
    std::string apiBaseUrl() const { return m_origin + "/api"; }

    bool acceptsAuthorization(const std::string &headerValue) const;
    void revoke();

    std::optional<Campaign> campaign(const std::string &id) const;
    Json campaignsJson() const;

    Upload createUpload(const std::string &campaignId, const std::string &fileName);
    std::optional<Upload> upload(const std::string &id) const;
    void markStored(const std::string &id, std::uint64_t byteLength, const std::string &sha256);
    std::optional<Upload> storedUploadWithPublicUrl(const std::string &publicUrl) const;

    // A new chapter from the upload, or, when a chapter of the upload's campaign was made with this
    // non-empty idempotency key, that chapter; the flag says whether one was made now.
    std::pair<Chapter, bool> createChapter(const Upload &upload, const std::string &idempotencyKey);
    std::optional<Chapter> chapterWithKey(const std::string &campaignId,
                                          const std::string &idempotencyKey) const;
    bool deleteChapter(const std::string &id);
    std::optional<Chapter> chapter(const std::string &id) const;
    // Counts the read and answers the status as of this read.
    std::optional<Chapter> pollChapter(const std::string &id);
    bool setChapterStatus(const std::string &id, const std::string &status);

    long logRequest(RecordedRequest request);
    void completeLoggedRequest(long index, std::string body, int status);
    Json requestsJson() const;
    void clearRequests();

    Json stateJson() const;

private:
    Options m_options;
    std::string m_origin;
    mutable std::mutex m_mutex;
    bool m_revoked = false;
    std::vector<Upload> m_uploads;
    std::vector<Chapter> m_chapters;
    long m_chaptersMade = 0;
    std::deque<RecordedRequest> m_requests;
    long m_firstRequestIndex = 0;
};

} // namespace devservice
