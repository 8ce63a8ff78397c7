// quillmarch-dev-service: a stand-in for the Quillmarch service on loopback, for tests, benchmarks and
// local runs of the recorder without a network.
//
//   quillmarch-dev-service [--host 127.0.0.1] [--port 0] [--data-dir DIR] [--token dev-token]
//       [--user-id dev-user] [--email dev@quillmarch.test] [--campaign ID=NAME]... [--processing-polls 1]
//
// The first line on standard output is "listening on http://HOST:PORT". SIGINT or SIGTERM stops it
// with exit status 0.

#include "connection.h"
#include "faults.h"
#include "routes.h"
#include "state.h"
#include "storage.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using devservice::Options;

const char kUsage[] =
    "usage: quillmarch-dev-service [--host 127.0.0.1] [--port 0] [--data-dir DIR] [--token dev-token]\n"
    "                              [--user-id dev-user] [--email dev@quillmarch.test] [--campaign "
    "ID=NAME]...\n"
    "                              [--processing-polls 1]\n";

int parseCount(const std::string &text, const std::string &flag, int maximum) {
    size_t used = 0;
    int value = -1;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception &) {
    }
    if (used != text.size() || value < 0 || value > maximum)
        throw std::invalid_argument(flag + " takes a whole number from 0 to " + std::to_string(maximum));
    return value;
}

Options parseArguments(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::cout << kUsage;
            std::exit(0);
        }
        if (i + 1 >= argc)
            throw std::invalid_argument("unknown option or missing value: " + flag);
        const std::string value = argv[++i];
        if (flag == "--host") {
            options.host = value;
        } else if (flag == "--port") {
            options.port = parseCount(value, flag, 65535);
        } else if (flag == "--data-dir") {
            options.dataDir = value;
        } else if (flag == "--token") {
            options.token = value;
        } else if (flag == "--user-id") {
            options.userId = value;
        } else if (flag == "--email") {
            options.email = value;
        } else if (flag == "--campaign") {
            const size_t equals = value.find('=');
            if (equals == std::string::npos || equals == 0)
                throw std::invalid_argument("--campaign takes ID=NAME");
            options.campaigns.push_back({value.substr(0, equals), value.substr(equals + 1)});
        } else if (flag == "--processing-polls") {
            options.processingPolls = parseCount(value, flag, 1'000'000);
        } else {
            throw std::invalid_argument("unknown option: " + flag);
        }
    }
    if (options.campaigns.empty()) {
        options.campaigns = {{"campaign-1", "The Sunken Archive"}, {"campaign-2", "Ashes over Vellmoor"}};
    }
    return options;
}

// Only this machine may reach the stand-in: it has a fixed token and takes test switches unauthenticated.
bool isLoopbackHost(const std::string &host) {
    if (host == "localhost" || host == "::1")
        return true;
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

std::string makeTemporaryDirectory() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillmarch-dev-service-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary data directory");
    return pattern;
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    try {
        options = parseArguments(argc, argv);
    } catch (const std::exception &error) {
        std::cerr << "quillmarch-dev-service: " << error.what() << "\n" << kUsage;
        return 2;
    }
    if (!isLoopbackHost(options.host)) {
        std::cerr
            << "quillmarch-dev-service: --host must be a loopback address (127.0.0.1, ::1 or localhost)\n";
        return 2;
    }

    // Signals are taken by one thread with sigwait; every other thread is started with them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    const bool temporaryData = options.dataDir.empty();
    std::filesystem::path uploadDirectory;
    try {
        if (temporaryData)
            options.dataDir = makeTemporaryDirectory();
        uploadDirectory = std::filesystem::path(options.dataDir) / "uploads";
        std::filesystem::create_directories(uploadDirectory);
    } catch (const std::exception &error) {
        std::cerr << "quillmarch-dev-service: " << error.what() << "\n";
        return 1;
    }

    devservice::DevServer server;
    // The library's default shares the port (SO_REUSEPORT), so a second stand-in would quietly split the
    // requests with the first; a taken port has to be refused instead.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    int port = options.port;
    if (port == 0)
        port = server.bind_to_any_port(options.host);
    else if (!server.bind_to_port(options.host, port))
        port = -1;
    if (port <= 0) {
        std::cerr << "quillmarch-dev-service: cannot listen on " << options.host << ":" << options.port
                  << "\n";
        return 1;
    }

    const std::string hostInUrl =
        options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    const std::string origin = "http://" + hostInUrl + ":" + std::to_string(port);
    devservice::ServiceState state(options, origin);
    devservice::FaultRules faults;
    const devservice::UrlSigner signer;
    std::atomic<bool> stopping{false};
    devservice::Service service{state, faults, signer, uploadDirectory, stopping};
    devservice::installRoutes(server, service);

    std::atomic<bool> listenReturned{false};
    std::thread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stopping = true;
        // stop() does nothing until the accept loop runs, and a caller may signal us the moment it has read
        // the first line: wait for the loop before stopping it.
        while (!server.is_running() && !listenReturned)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server.stop();
    });

    std::printf("listening on %s\n", origin.c_str());
    std::fflush(stdout);
    const bool listened = server.listen_after_bind();
    listenReturned = true;

    if (!stopping)
        pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    if (temporaryData) {
        std::error_code ignored;
        std::filesystem::remove_all(options.dataDir, ignored);
    }
    return listened || stopping ? 0 : 1;
}
