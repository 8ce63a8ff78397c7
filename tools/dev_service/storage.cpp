/*
 * Handles the bytes behind uploads: it signs and checks storage paths, receives a request body
 * into a file while hashing it, and streams a file back. A received body goes to a ".part" file
 * first and takes its final name only after its length and digest are settled, so the final path
 * does not show a half-written body. Signatures depend on a secret drawn per UrlSigner, so only
 * the same object can verify what it signed.
 */
#include "storage.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace devservice {

namespace {
// Writes two lowercase digits per byte, high half first: 200 is 0xc8 and gives "c8".
std::string toHex(const unsigned char *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
} // namespace

UrlSigner::UrlSigner() {
    if (RAND_bytes(m_secret, sizeof(m_secret)) != 1)
        throw std::runtime_error("cannot draw a signing secret");
}

// HMAC-SHA256 over the path yields 32 bytes, so the text is 64 hex digits.
std::string UrlSigner::sign(const std::string &path) const {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), m_secret, sizeof(m_secret), reinterpret_cast<const unsigned char *>(path.data()),
         path.size(), mac, &length);
    return toHex(mac, length);
}

bool UrlSigner::verify(const std::string &path, const std::string &signature) const {
    const std::string expected = sign(path);
    // The sizes are compared first because CRYPTO_memcmp reads the given length from both sides.
    // Its running time does not depend on where the texts differ.
    return signature.size() == expected.size() &&
           CRYPTO_memcmp(signature.data(), expected.data(), expected.size()) == 0;
}

std::optional<StoredFile> receiveToFile(const httplib::ContentReader &reader,
                                        const std::filesystem::path &path, std::uint64_t expectedLength) {
    std::filesystem::path partial = path;
    partial += ".part";
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(partial.c_str(), "wb"));
    std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
    if (!file || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        return std::nullopt;
    // The stream uses this buffer until it is closed, so file.reset() below comes before the
    // vector is released.
    std::vector<char> buffer(1 << 20);
    std::setvbuf(file.get(), buffer.data(), _IOFBF, buffer.size());

    StoredFile stored;
    const bool received = reader([&](const char *data, size_t length) {
        stored.byteLength += length;
        // Returning false on a short write or a failed digest update stops the reader, which then
        // reports failure.
        return std::fwrite(data, 1, length, file.get()) == length &&
               EVP_DigestUpdate(digest.get(), data, length) == 1;
    });
    // Buffered bytes may reach the disk only here, so a full disk can first show up in this flush.
    const bool written = std::fflush(file.get()) == 0;
    file.reset();

    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int hashLength = 0;
    // A body shorter or longer than announced is rejected too: 90 bytes where 100 were expected
    // removes the partial file.
    if (!received || !written || stored.byteLength != expectedLength ||
        EVP_DigestFinal_ex(digest.get(), hash, &hashLength) != 1) {
        std::filesystem::remove(partial);
        return std::nullopt;
    }
    std::filesystem::rename(partial, path);
    stored.sha256 = toHex(hash, hashLength);
    return stored;
}

void serveFile(const std::filesystem::path &path, const std::string &contentType,
               httplib::Response &response) {
    std::error_code error;
    // The error_code overload turns a missing file into a 404 instead of an exception.
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        response.status = 404;
        return;
    }
    // The provider runs after this function has returned, so its captured shared_ptr keeps the
    // file open until the last copy is gone.
    auto file = std::shared_ptr<std::FILE>(std::fopen(path.c_str(), "rb"), FileCloser{});
    if (!file) {
        response.status = 404;
        return;
    }
    response.set_content_provider(static_cast<size_t>(size), contentType,
                                  [file](size_t offset, size_t length, httplib::DataSink &sink) {
                                      // Sends at most 65536 bytes per call, and the library calls
                                      // again with a later offset. A file of 100000 bytes goes out
                                      // as 65536 and then 34464.
                                      std::vector<char> chunk(std::min<size_t>(length, 1 << 16));
                                      if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0)
                                          return false;
                                      const size_t count =
                                          std::fread(chunk.data(), 1, chunk.size(), file.get());
                                      // Reading nothing, as when the file has shrunk since its
                                      // size was taken, ends the transfer as failed.
                                      return count > 0 && sink.write(chunk.data(), count);
                                  });
}

} // namespace devservice
