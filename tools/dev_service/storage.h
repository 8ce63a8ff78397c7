#pragma once

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace devservice {

// Signs storage paths with a secret made fresh for every run, so an upload URL works only as issued.
class UrlSigner {
public:
    UrlSigner();
    std::string sign(const std::string &path) const;
    bool verify(const std::string &path, const std::string &signature) const;

private:
    unsigned char m_secret[32];
};

struct StoredFile {
    std::uint64_t byteLength = 0;
    std::string sha256;
};

// Writes a request body to `path` as it arrives and hashes it on the way; no more than one chunk is held
// in memory. Answers nothing, and leaves no file, when the body did not arrive whole.
std::optional<StoredFile> receiveToFile(const httplib::ContentReader &reader,
                                        const std::filesystem::path &path, std::uint64_t expectedLength);

// Streams a stored file as the answer.
void serveFile(const std::filesystem::path &path, const std::string &contentType,
               httplib::Response &response);

} // namespace devservice
