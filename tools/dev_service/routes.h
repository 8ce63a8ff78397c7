#pragma once

#include "connection.h"
#include "faults.h"
#include "state.h"
#include "storage.h"

#include <atomic>
#include <filesystem>

namespace devservice {

struct Service {
    ServiceState &state;
    FaultRules &faults;
    const UrlSigner &signer;
    std::filesystem::path uploadDirectory;
    const std::atomic<bool> &stopping;
};

// Web pages at the root, the API under /api, presigned storage under /storage, stored audio under
// /media and the test switches under /__dev.
void installRoutes(DevServer &server, Service &service);

} // namespace devservice
