#pragma once

#include <httplib.h>

#include <string>

namespace devservice {

// The connection a request arrived on, as the route handlers may see and change it. Handlers run on the
// thread that reads their connection, so "current" is simply this thread's connection.
struct Connection {
    int fd = -1;
    // Request line and headers of the current request, byte for byte as received.
    std::string head;
    bool headComplete = false;
    // Set when a response leaves part of the request body unread: the connection cannot carry another
    // request, so it is closed after the answer.
    bool closeAfterResponse = false;
    bool dropped = false;
    // Index of the current request in the request log, if it is logged.
    long logIndex = -1;
    // A fault rule's wait between serving the current request and writing its answer.
    int answerDelayMs = 0;
};

Connection &currentConnection();

// Answers nothing: the connection is closed under the request.
void dropCurrentConnection();

// Ends the connection after the answer that is being prepared (see Connection::closeAfterResponse).
void closeAfterResponse(httplib::Response &response);

// httplib's server with a connection loop of its own, so the handlers can see the raw header block (to
// report headers in their original order and letter case) and can drop a connection on purpose.
class DevServer : public httplib::Server {
private:
    bool process_and_close_socket(socket_t sock) override;
};

} // namespace devservice
