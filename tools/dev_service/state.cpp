/*
 * Keeps the service's data in memory: uploads, the chapters made from them, a bounded request log
 * and a revocation flag. An upload is created first, marked stored once its length and hash are
 * known, and can then be found by its public URL and turned into a chapter, which moves to
 * "COMPLETED" as it is polled. One mutex guards everything that changes after construction, while
 * the options and origin are read without it. Lookups hand out copies, so no caller holds a
 * pointer into a vector that another thread may grow or shrink.
 */
#include "state.h"

#include <algorithm>

namespace devservice {

namespace {
constexpr size_t kRequestLogLength = 200;

// The result points into the vector, so it holds only until the vector changes; the methods below
// use it under the lock or on the fixed campaign list.
template <typename Item>
Item *findById(std::vector<Item> &items, const std::string &id) {
    const auto it = std::find_if(items.begin(), items.end(), [&](const Item &item) { return item.id == id; });
    return it == items.end() ? nullptr : &*it;
}

template <typename Item>
const Item *findById(const std::vector<Item> &items, const std::string &id) {
    // The cast selects the overload above, which only searches; the result becomes const again on
    // return.
    return findById(const_cast<std::vector<Item> &>(items), id);
}
} // namespace

ServiceState::ServiceState(Options options, std::string origin)
    : m_options(std::move(options))
    , m_origin(std::move(origin)) {}

// The whole header value must match, including the "Bearer " prefix and its case. After revoke()
// even the right token is refused.
bool ServiceState::acceptsAuthorization(const std::string &headerValue) const {
    std::lock_guard lock(m_mutex);
    return !m_revoked && headerValue == "Bearer " + m_options.token;
}

void ServiceState::revoke() {
    std::lock_guard lock(m_mutex);
    m_revoked = true;
}

// Takes no lock because the campaign list does not change after construction.
std::optional<Campaign> ServiceState::campaign(const std::string &id) const {
    const Campaign *found = findById(m_options.campaigns, id);
    return found ? std::optional(*found) : std::nullopt;
}

// Must stay free of the lock: stateJson() calls it while holding the mutex, and locking a
// std::mutex twice on one thread is undefined behaviour.
Json ServiceState::campaignsJson() const {
    Json list = Json::array();
    for (const Campaign &campaign : m_options.campaigns)
        list.push_back({{"id", campaign.id}, {"name", campaign.name}});
    return list;
}

Upload ServiceState::createUpload(const std::string &campaignId, const std::string &fileName) {
    std::lock_guard lock(m_mutex);
    Upload upload;
    // Numbering by size gives unique ids because uploads are never removed: with two present, the
    // next is "upload-3".
    upload.id = "upload-" + std::to_string(m_uploads.size() + 1);
    upload.campaignId = campaignId;
    upload.fileName = fileName;
    upload.publicUrl = m_origin + "/media/" + upload.id;
    m_uploads.push_back(upload);
    return upload;
}

std::optional<Upload> ServiceState::upload(const std::string &id) const {
    std::lock_guard lock(m_mutex);
    const Upload *found = findById(m_uploads, id);
    return found ? std::optional(*found) : std::nullopt;
}

// An unknown id is ignored without a sign to the caller.
void ServiceState::markStored(const std::string &id, std::uint64_t byteLength, const std::string &sha256) {
    std::lock_guard lock(m_mutex);
    if (Upload *found = findById(m_uploads, id)) {
        found->stored = true;
        found->byteLength = byteLength;
        found->sha256 = sha256;
    }
}

std::optional<Upload> ServiceState::storedUploadWithPublicUrl(const std::string &publicUrl) const {
    std::lock_guard lock(m_mutex);
    for (const Upload &upload : m_uploads) {
        // An upload that has a URL but whose bytes were not yet marked stored counts as not found.
        if (upload.stored && upload.publicUrl == publicUrl)
            return upload;
    }
    return std::nullopt;
}

namespace {
const Chapter *findByKey(const std::vector<Chapter> &chapters, const std::string &campaignId,
                         const std::string &idempotencyKey) {
    // Chapters made without a key store an empty one; without this check, a second keyless request
    // would get the first one's chapter back.
    if (idempotencyKey.empty())
        return nullptr;
    const auto it = std::find_if(chapters.begin(), chapters.end(), [&](const Chapter &chapter) {
        // Keys are scoped to a campaign, so the same key in two campaigns makes two chapters.
        return chapter.campaignId == campaignId && chapter.idempotencyKey == idempotencyKey;
    });
    return it == chapters.end() ? nullptr : &*it;
}
} // namespace

std::pair<Chapter, bool> ServiceState::createChapter(const Upload &upload,
                                                     const std::string &idempotencyKey) {
    std::lock_guard lock(m_mutex);
    // Looked up again under the lock: two requests with one key that race still make one chapter.
    if (const Chapter *earlier = findByKey(m_chapters, upload.campaignId, idempotencyKey))
        return {*earlier, false};
    Chapter chapter;
    // Uses a counter rather than the vector size, since chapters can be deleted. After making two
    // and deleting "chapter-1", the next is "chapter-3", where size plus one would repeat
    // "chapter-2".
    chapter.id = "chapter-" + std::to_string(++m_chaptersMade);
    chapter.campaignId = upload.campaignId;
    chapter.fileName = upload.fileName;
    chapter.audioUrl = upload.publicUrl;
    chapter.idempotencyKey = idempotencyKey;
    m_chapters.push_back(chapter);
    return {chapter, true};
}

std::optional<Chapter> ServiceState::chapterWithKey(const std::string &campaignId,
                                                    const std::string &idempotencyKey) const {
    std::lock_guard lock(m_mutex);
    const Chapter *found = findByKey(m_chapters, campaignId, idempotencyKey);
    return found ? std::optional(*found) : std::nullopt;
}

// Deleting also frees the idempotency key, so a later request with that key makes a new chapter.
bool ServiceState::deleteChapter(const std::string &id) {
    std::lock_guard lock(m_mutex);
    const auto it = std::find_if(m_chapters.begin(), m_chapters.end(),
                                 [&](const Chapter &chapter) { return chapter.id == id; });
    if (it == m_chapters.end())
        return false;
    m_chapters.erase(it);
    return true;
}

// Unlike pollChapter(), this leaves the poll count and the status as they are.
std::optional<Chapter> ServiceState::chapter(const std::string &id) const {
    std::lock_guard lock(m_mutex);
    const Chapter *found = findById(m_chapters, id);
    return found ? std::optional(*found) : std::nullopt;
}

std::optional<Chapter> ServiceState::pollChapter(const std::string &id) {
    std::lock_guard lock(m_mutex);
    Chapter *found = findById(m_chapters, id);
    if (!found)
        return std::nullopt;
    // The count is compared before it grows, so it holds the number of earlier reads. With
    // processingPolls at 1, the first read sees 0 and keeps the status, and the second sees 1 and
    // completes.
    if (!found->statusPinned && found->polls >= m_options.processingPolls)
        found->status = "COMPLETED";
    ++found->polls;
    return *found;
}

bool ServiceState::setChapterStatus(const std::string &id, const std::string &status) {
    std::lock_guard lock(m_mutex);
    Chapter *found = findById(m_chapters, id);
    if (!found)
        return false;
    found->status = status;
    // Without the pin, a later pollChapter() would overwrite the chosen status with "COMPLETED"
    // once enough reads had happened.
    found->statusPinned = true;
    return true;
}

// Returns a running index that stays valid as a handle while old entries drop off. The 201st
// request pushes out the oldest, the first index becomes 1, and the result is 1 + 200 - 1 = 200.
long ServiceState::logRequest(RecordedRequest request) {
    std::lock_guard lock(m_mutex);
    m_requests.push_back(std::move(request));
    if (m_requests.size() > kRequestLogLength) {
        m_requests.pop_front();
        ++m_firstRequestIndex;
    }
    return m_firstRequestIndex + static_cast<long>(m_requests.size()) - 1;
}

void ServiceState::completeLoggedRequest(long index, std::string body, int status) {
    std::lock_guard lock(m_mutex);
    // Turns the running index into a deque position. It is negative when the entry was dropped or
    // cleared in the meantime, and the late result is then discarded.
    const long position = index - m_firstRequestIndex;
    if (position < 0 || position >= static_cast<long>(m_requests.size()))
        return;
    m_requests[static_cast<size_t>(position)].body = std::move(body);
    m_requests[static_cast<size_t>(position)].status = status;
}

Json ServiceState::requestsJson() const {
    std::lock_guard lock(m_mutex);
    Json list = Json::array();
    for (const RecordedRequest &request : m_requests) {
        // Headers become name and value pairs in an array, which keeps their order and repeated
        // names; an object would hold each name once.
        Json headers = Json::array();
        for (const auto &[name, value] : request.headers)
            headers.push_back(Json::array({name, value}));
        // The status is null until completeLoggedRequest() fills it in.
        list.push_back({{"method", request.method},
                        {"target", request.target},
                        {"headers", headers},
                        {"body", request.body},
                        {"status", request.status ? Json(*request.status) : Json(nullptr)}});
    }
    return list;
}

void ServiceState::clearRequests() {
    std::lock_guard lock(m_mutex);
    // Moves the first index past the cleared entries, so a request still in progress cannot write
    // into a newer one. With three entries from 0, it becomes 3, and a late index 2 gives position
    // -1.
    m_firstRequestIndex += static_cast<long>(m_requests.size());
    m_requests.clear();
}

// Builds the whole snapshot under one lock, so uploads, chapters and the revoked flag belong to
// the same moment.
Json ServiceState::stateJson() const {
    std::lock_guard lock(m_mutex);
    Json uploads = Json::array();
    for (const Upload &upload : m_uploads) {
        uploads.push_back({{"id", upload.id},
                           {"campaignId", upload.campaignId},
                           {"fileName", upload.fileName},
                           {"publicUrl", upload.publicUrl},
                           {"stored", upload.stored},
                           {"byteLength", upload.byteLength},
                           {"sha256", upload.sha256}});
    }
    Json chapters = Json::array();
    for (const Chapter &chapter : m_chapters) {
        chapters.push_back({{"id", chapter.id},
                            {"campaignId", chapter.campaignId},
                            {"fileName", chapter.fileName},
                            {"audioUrl", chapter.audioUrl},
                            {"idempotencyKey", chapter.idempotencyKey},
                            {"status", chapter.status},
                            {"polls", chapter.polls}});
    }
    return {{"apiBaseUrl", apiBaseUrl()},
            {"revoked", m_revoked},
            {"campaigns", campaignsJson()},
            {"uploads", uploads},
            {"chapters", chapters}};
}

} // namespace devservice
